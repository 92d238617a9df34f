/*
 * Decides whether a page may call a command, from a fixed table of plugin commands held in the
 * code. resolve() turns that table into rules keyed by the full command name, and check() looks a
 * command up, first among the denied rules and then among the allowed ones. A rule applies when
 * its context equals the page's origin and glob_match() accepts one of its label patterns. A
 * plugin command without a matching allowed rule is refused.
 */
#include "framework/permissions.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace pellix {

namespace {

struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The commands allowed by the default groups of the core plugins, of "shell" and of "store".
// The window and webview plugins allow only what reads state (and the maximize toggle).
const std::vector<PluginCommands>& allowed_commands() {
  // Built once, on the first call. Allowing a command does not provide it: the menu row names
  // popup, which MenuPlugin::commands() does not list.
  static const std::vector<PluginCommands> table = {
      {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                 "reset", "save", "set", "values"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "theme", "title"}},
  };
  return table;
}

// The patterns are alternatives, so one match of either kind is enough, and a rule without
// patterns matches nothing. With webview_patterns empty, as resolve() leaves them, the window
// label alone decides.
bool rule_matches(const CommandRule& rule, std::string_view window_label, std::string_view webview_label,
                  PageOrigin origin) {
  if (rule.context != origin) return false;
  // Remote rules would also match the page's address against remote_url_pattern; the program
  // declares none.
  if (origin == PageOrigin::Remote) return false;
  for (const auto& pattern : rule.webview_patterns) {
    if (glob_match(pattern, webview_label)) return true;
  }
  for (const auto& pattern : rule.window_patterns) {
    if (glob_match(pattern, window_label)) return true;
  }
  return false;
}

bool any_rule_matches(const std::vector<CommandRule>& rules, std::string_view window_label,
                      std::string_view webview_label, PageOrigin origin) {
  for (const auto& rule : rules) {
    if (rule_matches(rule, window_label, webview_label, origin)) return true;
  }
  return false;
}

}  // namespace

// On a mismatch this goes back only to the latest '*', which then takes one more character. With
// "a*c" on "abcc" the star grows from nothing to "b"; the first "c" matches but text is left over,
// so the star grows to "bc" and the last "c" completes the match.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Notes the star's place and the text position, and first tries the star as an empty run.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up only stars may remain: "main*" matches "main", "main?" does not.
  return p == pattern.size();
}

// Gives each command one local rule for the two window labels, which hold no wildcard and so match
// exactly. Nothing is put in denied.
CommandPermissions CommandPermissions::resolve() {
  CommandPermissions permissions;
  for (const auto& group : allowed_commands()) {
    for (std::string_view command : group.commands) {
      CommandRule rule;
      rule.context = PageOrigin::Local;
      rule.window_patterns = {"main", "output"};
      permissions.allowed.emplace(fmt::format("plugin:{}|{}", group.plugin, command), std::vector{std::move(rule)});
    }
  }
  return permissions;
}

Status CommandPermissions::check(std::string_view command, std::string_view window_label,
                                 std::string_view webview_label, PageOrigin origin) const {
  constexpr std::string_view prefix = "plugin:";
  // With own_commands_checked set, the program's own commands would need an allowed rule too.
  if (!command.starts_with(prefix) && !own_commands_checked) return {};
  auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
  // Tried first, so that a matching denied rule wins over an allowed one for the same command.
  if (auto it = denied.find(command); it != denied.end() &&
                                      any_rule_matches(it->second, window_label, webview_label, origin))
    return refused();
  auto it = allowed.find(command);
  if (it == allowed.end() || !any_rule_matches(it->second, window_label, webview_label, origin)) return refused();
  return {};
}

}  // namespace pellix
