// The native side of the page bridge: reading a call message, and where each call goes
// (plugin, dispatcher, refusal) depending on its name and the page it comes from.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "framework/app_handle.hpp"
#include "framework/ipc.hpp"
#include "framework/managed_state.hpp"
#include "framework/permissions.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "platform/async/runtime.hpp"
#include "shell/app_context.hpp"
#include "shell/command_table.hpp"

namespace pellix {
namespace {

namespace json = boost::json;

// Checks the two steps a page's call goes through: its JSON text becomes a message with id, name
// and args, and the named call is then sent to a plugin, to the invoke handler or to a refusal.
// The steps are tested apart, so the routing tests build their calls by hand and never parse a
// message. The Routing fixture holds what the router needs, and its route helper turns each answer
// into a string that tests compare whole. The handle below discards events, since these tests look
// only at answers. A last test covers the store that keeps one shared value per type.
struct NoEvents final : AppHandle {
  void emit(std::string_view, json::value) override {}
};

// Each row is one message text with either the start of its expected error or the fields expected
// after reading. Missing and null args both have to come out as an empty object, while an array or
// a string is refused.
TEST(IpcMessage, ReadsOrRefusesEachShape) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<const char*> error;  // none: accepted
    // Rows that expect an error leave this and the next two fields at their defaults, because the
    // loop moves on before it compares them.
    std::uint64_t id = 0;
    const char* cmd = "";
    const char* args = "{}";
  };
  const Case cases[] = {
      {"full", R"({"id":7,"cmd":"send_osc","args":{"address":"/a"}})", std::nullopt, 7, "send_osc",
       R"({"address":"/a"})"},
      {"args left out", R"({"id":1,"cmd":"ws_get_state"})", std::nullopt, 1, "ws_get_state", "{}"},
      {"args null", R"({"id":1,"cmd":"x","args":null})", std::nullopt, 1, "x", "{}"},
      {"largest id", R"({"id":18446744073709551615,"cmd":"x"})", std::nullopt, 18446744073709551615ull, "x", "{}"},
      {"name kept byte for byte", R"({"id":2,"cmd":"send_osc "})", std::nullopt, 2, "send_osc ", "{}"},
      {"not JSON", "{\"id\":1,", "invalid IPC message: "},
      {"not an object", "[1,\"x\"]", "invalid IPC message: expected an object"},
      {"id missing", R"({"cmd":"x"})", "invalid IPC message: \"id\" must be a non-negative integer"},
      {"id negative", R"({"id":-1,"cmd":"x"})", "invalid IPC message: \"id\" must be a non-negative integer"},
      {"id fraction", R"({"id":1.5,"cmd":"x"})", "invalid IPC message: \"id\" must be a non-negative integer"},
      {"id text", R"({"id":"1","cmd":"x"})", "invalid IPC message: \"id\" must be a non-negative integer"},
      {"cmd missing", R"({"id":1})", "invalid IPC message: \"cmd\" must be a string"},
      {"cmd number", R"({"id":1,"cmd":3})", "invalid IPC message: \"cmd\" must be a string"},
      {"args array", R"({"id":1,"cmd":"x","args":[1]})", "invalid IPC message: \"args\" must be an object"},
      {"args text", R"({"id":1,"cmd":"x","args":"a"})", "invalid IPC message: \"args\" must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = parse_ipc_message(c.text);
    if (c.error) {
      ASSERT_FALSE(message);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test. It lets the row for broken JSON fix just the leading words and leave the rest of the
      // text open.
      EXPECT_EQ(message.error().rfind(*c.error, 0), 0u) << message.error();
      continue;
    }
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->id, c.id);
    EXPECT_EQ(message->name, c.cmd);
    // Args are compared as compact JSON text, so the expected strings must have no spaces between
    // tokens.
    EXPECT_EQ(json::serialize(message->args), c.args);
  }
}

// The message object, its args and 126 arrays inside make the 128 levels every JSON reader
// of the program takes; one more is refused.
TEST(IpcMessage, NestingUpTo128LevelsIsRead) {
  const auto message = [](int arrays) {
    return R"({"id":1,"cmd":"x","args":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  auto deepest = parse_ipc_message(message(126));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(json::serialize(deepest->args), R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}");
  // 127 arrays plus the two objects around them make 129 levels, the first depth past the limit.
  auto too_deep = parse_ipc_message(message(127));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().rfind("invalid IPC message: ", 0), 0u) << too_deep.error();
}

// One router over an invoke handler that knows one command, the framework's own plugins, a store plugin with
// one command and a permission check that refuses one key.
class Routing : public ::testing::Test {
 protected:
  // The environment is built from four members declared above it, which therefore exist by then.
  // The plugin registry is declared after it, but is ready before this body starts to fill it.
  Routing() : env_{app_, runtime_, config_, data_dir_} {
    register_event_plugin(plugins_);
    register_store_plugin(plugins_);
    // Noting the window label shows afterwards which calls really reached the plugin, something
    // the answer text alone would not prove.
    plugins_.add("store", "load", [this](IpcCall& call, const CallOrigin& origin, PluginEnv&) {
      plugin_origins_.push_back(origin.window_label);
      call.respond(json::value(1));
    });
    // An empty status lets the call pass. All but one pairing of command and window passes here,
    // so names without an owner get as far as the "not found" answers.
    plugins_.set_permission_check([](std::string_view command, const CallOrigin& origin) -> Status {
      if (command == "plugin:store|load" && origin.window_label == "other") return fail(command_not_allowed(command));
      return {};
    });
  }

  // The answers the call got, as "ok:<json>" or "err:<text>".
  std::vector<std::string> route(std::string name, std::string args, const CallOrigin& origin) {
    std::vector<std::string> answers;
    IpcCall call;
    call.name = std::move(name);
    call.args = json::parse(args).as_object();
    call.window_label = origin.window_label;
    // The list is captured by reference and lives only in this function, so a call routed here
    // must be answered before the function returns. Keeping a list, not one value, makes a missing
    // or a second answer visible.
    call.respond = [&answers](Answer answer) {
      answers.push_back(answer ? "ok:" + json::serialize(*answer) : "err:" + answer.error());
    };
    // The invoke handler knows one command, as the dispatcher would.
    route_ipc_call(std::move(call), origin, plugins_, env_, [this](IpcCall& c) {
      // Returning false without answering tells the router that the name is unknown, and the
      // router then gives the "not found" answer itself.
      if (c.name != "ws_get_state") return false;
      ++own_runs_;
      c.respond(json::value("disconnected"));
      return true;
    });
    return answers;
  }

  // Members are initialized in the order they stand here, so the app handle, runtime, config and
  // data directory must stay above the environment built from them.
  NoEvents app_;
  Runtime runtime_{1};
  AppConfig config_;
  std::string data_dir_ = "/nonexistent";
  PluginEnv env_;
  PluginRegistry plugins_;
  // The test framework makes a new fixture for each test, so this count and the list of origins
  // start empty every time.
  int own_runs_ = 0;
  std::vector<std::string> plugin_origins_;
};

TEST_F(Routing, EachCallIsAnsweredOnceByWhoeverOwnsItsName) {
  const CallOrigin main{"main", "main", true, "app://localhost/"};
  const CallOrigin other{"other", "other", true, "app://localhost/"};
  struct Case {
    const char* name;
    const char* cmd;
    const char* args;
    // A reference, so both origins have to be declared before the table and outlive it.
    const CallOrigin& origin;
    const char* answer;
  };
  const Case cases[] = {
      {"own command", "ws_get_state", "{}", main, "ok:\"disconnected\""},
      {"own command, other case", "Ws_get_state", "{}", main, "err:Command Ws_get_state not found"},
      {"own command, trailing blank", "ws_get_state ", "{}", main, "err:Command ws_get_state  not found"},
      {"unknown own command", "ws_server_broadcast", "{}", main, "err:Command ws_server_broadcast not found"},
      {"plugin command", "plugin:store|load", "{}", main, "ok:1"},
      {"plugin command refused by the check", "plugin:store|load", "{}", other,
       "err:Command plugin:store|load not allowed by ACL"},
      {"unknown command of a present plugin", "plugin:store|no_such_command", "{}", main,
       "err:Command plugin:store|no_such_command not found"},
      {"absent plugin", "plugin:shell|open", "{}", main, "err:Command plugin:shell|open not found"},
      {"plugin name without command", "plugin:store", "{}", main, "err:Command plugin:store not found"},
      {"plugin prefix is not a dispatcher name", "plugin:ws_get_state", "{}", main,
       "err:Command plugin:ws_get_state not found"},
      {"event listen", "plugin:event|listen", R"({"event":"incoming-osc","handler":4})", main, "ok:4"},
      {"event listen without handler", "plugin:event|listen", R"({"event":"incoming-osc"})", main,
       "err:invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing "
       "required key handler"},
      {"event unlisten", "plugin:event|unlisten", R"({"event":"incoming-osc","eventId":4})", main, "ok:null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with a list of exactly one string fails on no answer and on two, as well as on a
    // wrong one.
    EXPECT_EQ(route(c.cmd, c.args, c.origin), std::vector<std::string>{c.answer});
  }
  // Only the exact name may run the handler's command; the rows with another case or a trailing
  // blank would raise this to 2 or 3.
  EXPECT_EQ(own_runs_, 1);
  // The same plugin command is also called from the other window, so a single "main" shows that
  // the check refused that call before the plugin ran.
  EXPECT_EQ(plugin_origins_, std::vector<std::string>{"main"});
}

TEST_F(Routing, APageNotServedByTheProgramIsRefusedEverything) {
  const CallOrigin remote{"output", "output", false, "https://layout.norvu.invalid/output"};
  // One name of each kind, including one that nobody owns: the refusal reads the same for all, so
  // the answer does not tell the page which commands exist.
  for (const char* cmd : {"ws_get_state", "plugin:store|load", "plugin:event|listen", "no_such_command"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(route(cmd, "{}", remote), std::vector<std::string>{std::string("err:Command ") + cmd +
                                                                  " not allowed by ACL"});
  }
  // The right error text is not enough: these two checks show that nothing ran before the refusal.
  EXPECT_EQ(own_runs_, 0);
  EXPECT_TRUE(plugin_origins_.empty());
}

// With the program's own table, a plugin name that is no key of it is refused by the ACL
// before the name is taken apart, whatever its shape; only an allowed key reaches a plugin.
TEST_F(Routing, WithTheProgramsTableANameOutsideItIsNotAllowed) {
  install_permission_check(plugins_, CommandPermissions::resolve());
  const CallOrigin main{"main", "main", true, "app://localhost/"};
  struct Case {
    const char* cmd;
    const char* answer;
  };
  // The last two rows are keys the table allows. The first reaches the fixture's store plugin; the
  // second passes the check too, but no such plugin is registered here, so it ends as "not found"
  // and not as "not allowed".
  const Case cases[] = {
      {"plugin:store", "err:Command plugin:store not allowed by ACL"},
      {"plugin:", "err:Command plugin: not allowed by ACL"},
      {"plugin:store|", "err:Command plugin:store| not allowed by ACL"},
      {"plugin:|load", "err:Command plugin:|load not allowed by ACL"},
      {"plugin:store|no_such_command", "err:Command plugin:store|no_such_command not allowed by ACL"},
      {"plugin:window|close", "err:Command plugin:window|close not allowed by ACL"},
      {"plugin:store|load", "ok:1"},
      {"plugin:shell|open", "err:Command plugin:shell|open not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(route(c.cmd, "{}", main), std::vector<std::string>{c.answer});
  }
}

TEST(ManagedState, KeepsOneValuePerType) {
  ManagedState state;
  EXPECT_EQ(state.get<int>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_shared<int>(1)));
  // A second value of a type already held is turned down and the first stays, which is why the
  // read below gives 1 and not 2. A string is another type and is accepted.
  EXPECT_FALSE(state.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(state.manage(std::make_shared<std::string>("x")));
  // Stops the test on a null pointer, which the next line would otherwise dereference.
  ASSERT_NE(state.get<int>(), nullptr);
  EXPECT_EQ(*state.get<int>(), 1);
  EXPECT_EQ(*state.get<std::string>(), "x");
}

}  // namespace
}  // namespace pellix
