/*
 * Drives the menu plugin through its JSON commands and compares the answers, mostly as text, along
 * with the menus it hands to the window host. Ids returned by earlier answers are pasted into the
 * arguments of later calls, so the order of calls within a test matters: items are made, placed in
 * a menu, and drawn once that menu becomes the application menu. The nodes sit in a resource table
 * that the test and the plugin share, which lets a test click a node directly and then ask the
 * plugin for its state.
 */
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "framework/plugins/menu.hpp"
#include "framework/window_host.hpp"
#include "platform/json/json_writer.hpp"

using namespace pellix;
namespace json = boost::json;

namespace {

// Records what the menu plugin asks the windows to draw.
struct MenuBarHost : WindowHost {
  // One entry per draw, so its size counts the draws. The pointers lead to the plugin's own nodes,
  // and later changes show through earlier entries.
  std::vector<std::shared_ptr<const MenuNode>> drawn;
  // The overrides that do not concern the menu bar give empty or successful answers and record
  // nothing.
  Result<std::vector<MonitorRecord>> list_monitors() override { return std::vector<MonitorRecord>{}; }
  bool has_window(std::string_view) override { return false; }
  Status close_window(std::string_view) override { return {}; }
  void destroy_window(std::string_view) override {}
  Status build_window(const ExternalWindowSpec&, std::function<void()>) override { return {}; }
  Status set_window_position(std::string_view, std::int32_t, std::int32_t) override { return {}; }
  Status set_fullscreen(std::string_view, bool) override { return {}; }
  void show_app_menu(std::shared_ptr<const MenuNode> menu) override { drawn.push_back(std::move(menu)); }
};

// Joins the event name and its payload as JSON into one line, so a text payload keeps its quotes.
struct RecordingEvents : EventEmitter {
  std::vector<std::string> seen;
  void emit(std::string_view event, json::value payload) override {
    seen.push_back(std::string(event) + " " + json_write(payload));
  }
};

struct MenuFixture : testing::Test {
  // Declared before the plugin because members are initialized in this order and the plugin is
  // built from it.
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  MenuPlugin plugin{resources};
  MenuBarHost host;

  // The plugin gets the bare command, while call.name carries the full "plugin:menu|" form that
  // argument errors quote. The arguments must be a JSON object.
  Answer call(std::string_view command, const std::string& args_json) {
    IpcCall call;
    call.name = "plugin:menu|" + std::string(command);
    call.args = json::parse(args_json).as_object();
    return plugin.call(command, call, host);
  }
  // Folds success and failure into one string, so a single comparison covers both. A text answer
  // keeps its JSON quotes and cannot be mistaken for an error.
  std::string text(std::string_view command, const std::string& args_json) {
    Answer answer = call(command, args_json);
    return answer ? json_write(*answer) : "error: " + answer.error();
  }
  // For calls that must succeed: a failure is recorded against the test and null is returned in
  // place of the answer.
  json::value ok(std::string_view command, const std::string& args_json) {
    Answer answer = call(command, args_json);
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    return answer ? *answer : json::value(nullptr);
  }
  // A reference is an array with the id first, so [5,"Menu"] gives "5", ready to be joined into
  // the next call's arguments.
  static std::string rid_of(const json::value& reference) { return json_write(reference.as_array()[0]); }
};

}  // namespace

// The interface's View menu: four check items appended to the View submenu of the default
// menu, which becomes the menu bar; a click toggles and reports, set_checked redraws.
TEST_F(MenuFixture, BuildsTheViewMenuOfTheDefaultMenu) {
  const char* items[][2] = {{"osc-server", "Enable OSC Server"},
                            {"ws-server", "Enable WebSocket Server"},
                            {"http-poller", "Enable HTTP Poller"},
                            {"rate-limiter", "Enable Rate Limiter"}};
  std::vector<std::string> checks;
  for (const auto& [id, label] : items) {
    // The JSON is joined without escaping, so ids and labels here must hold no quotes or
    // backslashes.
    json::value made = ok("new", std::string(R"({"kind":"Check","options":{"id":")") + id + R"(","text":")" + label +
                                     R"(","checked":false}})");
    EXPECT_EQ(json_write(made.as_array()[1]), std::string("\"") + id + "\"");
    checks.push_back(rid_of(made));
  }
  const std::string menu = rid_of(ok("create_default", "{}"));
  // The default View submenu does not answer to the id "view", which is why the search below goes
  // by text.
  EXPECT_EQ(text("get", R"({"rid":)" + menu + R"(,"kind":"Menu","id":"view"})"), "null");

  // The page finds the submenu by its text.
  std::string view;
  const json::value top = ok("items", R"({"rid":)" + menu + R"(,"kind":"Menu"})");
  for (const auto& ref : top.as_array()) {
    const std::string kind(ref.as_array()[1].as_string());
    if (kind == "Submenu" && text("text", R"({"rid":)" + rid_of(ref) + "}") == R"("View")") view = rid_of(ref);
  }
  // Stops here if no View submenu was found, since an empty id would make the next arguments
  // malformed JSON.
  ASSERT_FALSE(view.empty());
  std::string refs = "[";
  // The comma is left out while refs holds just the opening bracket. Ids 1 and 2 would give
  // [[1,"Check"],[2,"Check"]].
  for (const auto& rid : checks) refs += (refs.size() > 1 ? ",[" : "[") + rid + R"(,"Check"])";
  refs += "]";
  EXPECT_EQ(text("append", R"({"rid":)" + view + R"(,"kind":"Submenu","items":)" + refs + "}"), "null");
  EXPECT_TRUE(host.drawn.empty());  // nothing is shown before it is the application menu

  EXPECT_EQ(text("set_as_app_menu", R"({"rid":)" + menu + "}"), "null");
  ASSERT_EQ(host.drawn.size(), 1u);
  // Refers to the node itself, not to the vector's element, so it stays valid when a later draw
  // grows `drawn`.
  const MenuNode& bar = *host.drawn.back();
  std::vector<std::string> titles;
  for (const auto& submenu : bar.items) titles.push_back(submenu->text);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window"}));
  const MenuNode& view_menu = *bar.items[2];
  // One default item comes first, then the four appended ones at 1 to 4, so checks[n] is
  // view_menu.items[n + 1].
  ASSERT_EQ(view_menu.items.size(), 5u);
  EXPECT_EQ(view_menu.items[1]->text, "Enable OSC Server");
  EXPECT_EQ(view_menu.items[4]->id, "rate-limiter");

  // A click: the mark toggles before the page hears of it.
  RecordingEvents events;
  activate_menu_item(*view_menu.items[2], events);
  EXPECT_EQ(events.seen, std::vector<std::string>{R"(menu-event "ws-server")"});
  EXPECT_EQ(text("is_checked", R"({"rid":)" + checks[1] + "}"), "true");

  EXPECT_EQ(text("set_checked", R"({"rid":)" + checks[0] + R"(,"checked":true})"), "null");
  // The second draw comes from set_checked; the click before it added none.
  EXPECT_EQ(host.drawn.size(), 2u);
  EXPECT_TRUE(view_menu.items[1]->checked);
  EXPECT_EQ(text("is_checked", R"({"rid":)" + checks[0] + "}"), "true");
  EXPECT_EQ(host.drawn.size(), 2u);  // reads draw nothing

  // A second default menu replaces the first as the menu bar.
  const std::string second = rid_of(ok("create_default", "{}"));
  // The answer names the menu that was replaced; the first call had none to name and answered
  // null.
  EXPECT_EQ(text("set_as_app_menu", R"({"rid":)" + second + "}"), "[" + menu + R"(,"Menu"])");
}

TEST_F(MenuFixture, ItemsOfSubmenusAndTheirOrder) {
  const std::string a = rid_of(ok("new", R"({"kind":"MenuItem","options":{"id":"a","text":"A"}})"));
  const std::string b = rid_of(ok("new", R"({"kind":"Check","options":{"id":"b","text":"B","checked":true}})"));
  const std::string sep = rid_of(ok("new", R"({"kind":"Predefined","options":{"item":"Separator"}})"));
  // Items are given here as bare ids, without the [id, kind] pairs used for the View menu.
  const std::string sub = rid_of(ok("new", R"({"kind":"Submenu","options":{"id":"s","text":"S","items":[)" + a + "]}}"));
  EXPECT_EQ(text("append", R"({"rid":)" + sub + R"(,"items":[)" + b + "]}"), "null");
  EXPECT_EQ(text("prepend", R"({"rid":)" + sub + R"(,"items":[)" + sep + "]}"), "null");
  // The submenu goes from [a] to [a, b], then [sep, a, b], and now [sep, b, a, b]: the same item
  // may stand in it twice.
  EXPECT_EQ(text("insert", R"({"rid":)" + sub + R"(,"items":[)" + b + R"(],"position":1})"), "null");
  EXPECT_EQ(text("items", R"({"rid":)" + sub + "}"),
            "[[" + sep + R"(,"Predefined"],[)" + b + R"(,"Check"],[)" + a + R"(,"MenuItem"],[)" + b + R"(,"Check"]])");
  EXPECT_EQ(text("get", R"({"rid":)" + sub + R"(,"id":"b"})"), "[" + b + R"(,"Check"])");
  // Takes out the first b only, leaving [sep, a, b]. Removing position 0 then leaves [a, b], and
  // position 7 is past the end, so it answers null and changes nothing.
  EXPECT_EQ(text("remove", R"({"rid":)" + sub + R"(,"item":[)" + b + R"(,"Check"]})"), "true");
  EXPECT_EQ(text("remove_at", R"({"rid":)" + sub + R"(,"position":0})"), "[" + sep + R"(,"Predefined"])");
  EXPECT_EQ(text("remove_at", R"({"rid":)" + sub + R"(,"position":7})"), "null");
  EXPECT_EQ(text("items", R"({"rid":)" + sub + "}"), "[[" + a + R"(,"MenuItem"],[)" + b + R"(,"Check"]])");
  // The mark belongs to the item, not to its place in a submenu, so removing one occurrence leaves
  // it set.
  EXPECT_EQ(text("is_checked", R"({"rid":)" + b + "}"), "true");
  EXPECT_EQ(text("set_text", R"({"rid":)" + a + R"(,"text":"Renamed"})"), "null");
  EXPECT_EQ(text("text", R"({"rid":)" + a + "}"), R"("Renamed")");
  EXPECT_EQ(text("text", R"({"rid":)" + sep + "}"), R"("")");

  // A disabled item reports nothing and keeps its mark.
  EXPECT_EQ(text("set_enabled", R"({"rid":)" + b + R"(,"enabled":false})"), "null");
  RecordingEvents events;
  // Ids are kept as text for building JSON, so this one is turned back into a number to fetch the
  // node from the table.
  activate_menu_item(*resources->get<MenuNode>(std::stoull(b)).value(), events);
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(text("is_checked", R"({"rid":)" + b + "}"), "true");
  EXPECT_EQ(text("is_enabled", R"({"rid":)" + b + "}"), "false");
}

TEST_F(MenuFixture, RefusedCalls) {
  const std::string menu = rid_of(ok("new", R"({"kind":"Menu"})"));
  const std::string item = rid_of(ok("new", R"({"kind":"MenuItem","options":{"text":"I"}})"));
  const std::string outer = rid_of(ok("new", R"({"kind":"Submenu","options":{"text":"O"}})"));
  const std::string inner = rid_of(ok("new", R"({"kind":"Submenu","options":{"text":"In"}})"));
  // The case of a submenu inside itself depends on this nesting: with inner already in outer,
  // appending outer to inner would close a loop.
  ASSERT_EQ(text("append", R"({"rid":)" + outer + R"(,"items":[)" + inner + "]}"), "null");
  struct Case {
    const char* name;
    const char* command;
    // Owned strings, because some rows build their arguments and errors from ids known only at run
    // time.
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"unknown kind", "new", R"({"kind":"Icon"})", "unknown menu item kind Icon"},
      {"unknown predefined", "new", R"({"kind":"Predefined","options":{"item":"Explode"}})",
       "unknown predefined menu item Explode"},
      {"items on a plain item", "new", R"({"kind":"MenuItem","options":{"items":[]}})", "a MenuItem has no items"},
      {"text not text", "new", R"({"kind":"MenuItem","options":{"text":3}})",
       "invalid args `text` for command `plugin:menu|new`: invalid type: integer `3`, expected a string"},
      {"no kind", "new", "{}",
       "invalid args `kind` for command `plugin:menu|new`: command plugin:menu|new missing required key kind"},
      {"unknown rid", "items", R"({"rid":999})", "resource id 999 is invalid"},
      {"check state of a plain item", "is_checked", R"({"rid":)" + item + "}", "menu item " + item + " is not a check item"},
      {"items of a plain item", "items", R"({"rid":)" + item + "}", "menu item " + item + " has no items"},
      {"a menu inside a menu", "append", R"({"rid":)" + outer + R"(,"items":[)" + menu + "]}",
       "a menu cannot be an item of another menu"},
      {"a submenu inside itself", "append", R"({"rid":)" + inner + R"(,"items":[)" + outer + "]}",
       "a submenu cannot hold itself"},
      {"a plain item as menu bar", "set_as_app_menu", R"({"rid":)" + item + "}", "only a menu can be the application menu"},
      {"text of a menu", "text", R"({"rid":)" + menu + "}", "a menu has no text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.command, c.args), "error: " + c.error);
  }
  // The refused append left inner empty, and the refused set_as_app_menu drew nothing.
  EXPECT_EQ(text("items", R"({"rid":)" + inner + "}"), "[]");
  EXPECT_TRUE(host.drawn.empty());
}
