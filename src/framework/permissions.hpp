#pragma once
// Which framework plugin commands ("plugin:{plugin}|{command}") a window's page may call.
// The table is resolved when the program is built from the capability in capabilities/ and
// the plugins' default permission groups; the program's own commands are not checked.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pellix {

enum class PageOrigin { Local, Remote };

struct CommandRule {
  // A local rule matches only pages served from the program's own assets.
  PageOrigin context = PageOrigin::Local;
  std::string remote_url_pattern;  // used by remote rules only
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct CommandPermissions {
  // Ordered by key (byte order).
  std::map<std::string, std::vector<CommandRule>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandRule>, std::less<>> denied;
  bool own_commands_checked = false;

  // The program's resolved table: 103 keys for local pages of "main" and "output".
  static CommandPermissions resolve();

  // True when the command goes on to its handler: the program's own commands always do; a
  // plugin command needs a matching rule. The refusal text is "Command {} not allowed by ACL".
  Status check(std::string_view command, std::string_view window_label, std::string_view webview_label,
               PageOrigin origin) const;
};

// Glob match with '*' (any run) and '?' (one character), as window patterns use.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace pellix
