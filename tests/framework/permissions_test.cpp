/*
 * Checks the table that decides which plugin commands a window may call, first call by call with
 * the exact refusal text, then as a whole by counts per plugin. Those tests share one resolved
 * table and only read it, so their order does not matter. A separate test compares the capability
 * file, found through the PELLIX_SOURCE_DIR environment variable, with the expected windows and
 * groups, and the last one tries the window patterns alone.
 */
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "framework/permissions.hpp"

using pellix::CommandPermissions;
using pellix::PageOrigin;

namespace {

// Resolved on the first call and kept until the program ends, so a test may hold a reference into
// it, as the count test does with `allowed`.
const CommandPermissions& table() {
  static const CommandPermissions permissions = CommandPermissions::resolve();
  return permissions;
}

}  // namespace

TEST(CommandPermissions, ChecksEachCallByKeyWindowAndOrigin) {
  struct Case {
    const char* name;
    const char* command;
    const char* window;
    PageOrigin origin;
    const char* refusal;  // nullptr: allowed
  };
  // Rows differ in one input where they can: store load in "output" passes from a local page and
  // is refused from a remote one, so the origin alone decides. "main2" shows that a label must
  // match whole, not by its start.
  const Case cases[] = {
      {"store load from main", "plugin:store|load", "main", PageOrigin::Local, nullptr},
      {"menu set_as_app_menu from main", "plugin:menu|set_as_app_menu", "main", PageOrigin::Local, nullptr},
      {"event listen from main", "plugin:event|listen", "main", PageOrigin::Local, nullptr},
      {"store load from a local page in output", "plugin:store|load", "output", PageOrigin::Local, nullptr},
      {"store load from a remote page in output", "plugin:store|load", "output", PageOrigin::Remote,
       "Command plugin:store|load not allowed by ACL"},
      {"window set_title", "plugin:window|set_title", "main", PageOrigin::Local,
       "Command plugin:window|set_title not allowed by ACL"},
      {"window close", "plugin:window|close", "output", PageOrigin::Local,
       "Command plugin:window|close not allowed by ACL"},
      {"window start_dragging", "plugin:window|start_dragging", "main", PageOrigin::Local,
       "Command plugin:window|start_dragging not allowed by ACL"},
      {"unknown window label", "plugin:store|load", "settings", PageOrigin::Local,
       "Command plugin:store|load not allowed by ACL"},
      {"a label that only starts like one", "plugin:store|load", "main2", PageOrigin::Local,
       "Command plugin:store|load not allowed by ACL"},
      {"unknown plugin command", "plugin:store|explode", "main", PageOrigin::Local,
       "Command plugin:store|explode not allowed by ACL"},
      {"shell open passes the check", "plugin:shell|open", "main", PageOrigin::Local, nullptr},
      {"own command is not checked", "send_osc", "main", PageOrigin::Local, nullptr},
      {"own command from a remote page is not checked here", "send_osc", "output", PageOrigin::Remote, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = table().check(c.command, c.window, c.window, c.origin);
    if (c.refusal == nullptr) {
      // The streamed error is evaluated only if the expectation fails, so error() is not called on
      // a success.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
}

TEST(CommandPermissions, AllowsExactly103PluginCommandsPerWindow) {
  const auto& allowed = table().allowed;
  EXPECT_EQ(allowed.size(), 103u);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, rules] : allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ASSERT_EQ(rules.size(), 1u) << key;
    // 7 is the length of "plugin:". In "plugin:menu|new" the bar is at 11, so 11 - 7 = 4
    // characters are taken, "menu".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    for (const char* window : {"main", "output"}) {
      EXPECT_TRUE(table().check(key, window, window, PageOrigin::Local).has_value()) << key << " " << window;
    }
  }
  // These counts add up to the 103 above; a change to one plugin's commands must change both.
  const std::map<std::string, int> expected = {{"app", 7},   {"event", 4},     {"image", 5}, {"menu", 22},
                                               {"path", 8},  {"resources", 1}, {"shell", 1}, {"store", 14},
                                               {"tray", 11}, {"webview", 4},   {"window", 26}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_TRUE(table().denied.empty());
  EXPECT_FALSE(table().own_commands_checked);
}

TEST(CommandPermissions, CapabilityFileNamesBothWindowsAndTheThreeGroups) {
  std::ifstream file(std::string(std::getenv("PELLIX_SOURCE_DIR")) + "/capabilities/default.json");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  auto capability = boost::json::parse(text.str()).as_object();
  // Compared as serialized text, so the order of the names counts too.
  EXPECT_EQ(boost::json::serialize(capability.at("windows")), R"(["main","output"])");
  EXPECT_EQ(boost::json::serialize(capability.at("permissions")), R"(["core:default","shell:default","store:default"])");
  EXPECT_TRUE(capability.at("local").as_bool());
}

TEST(GlobMatch, MatchesWindowPatterns) {
  EXPECT_TRUE(pellix::glob_match("main", "main"));
  EXPECT_FALSE(pellix::glob_match("main", "Main"));
  EXPECT_TRUE(pellix::glob_match("out*", "output"));
  EXPECT_TRUE(pellix::glob_match("?ain", "main"));
  // A question mark stands for exactly one character, while the star below also matches none.
  EXPECT_FALSE(pellix::glob_match("?ain", "ain"));
  EXPECT_TRUE(pellix::glob_match("*", ""));
}
