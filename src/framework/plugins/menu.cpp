/*
 * Keeps the menus that pages build as trees of nodes and carries out the menu commands on them.
 * Each node is entered in the resource table under a rid, the number by which pages name it, and a
 * container shares ownership of its children. MenuPlugin::call() picks the branch for a command,
 * which looks the node up, checks its kind where that matters and reads or changes it. After a
 * successful change the menu chosen with set_as_app_menu goes to the window host to be drawn
 * again. In the other direction, activate_menu_item() turns an activated item into an event.
 */
#include "framework/plugins/menu.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "framework/call_args.hpp"
#include "framework/window_host.hpp"
#include "platform/json/json_reader.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

struct Predefined {
  std::string_view name;
  std::string_view text;
};

// The size must follow the rows: a larger one would leave entries with an empty name, which
// find_predefined() would return for a page that names no item.
constexpr std::array<Predefined, 12> predefined_items = {{
    {"Separator", ""},
    {"Undo", "Undo"},
    {"Redo", "Redo"},
    {"Cut", "Cut"},
    {"Copy", "Copy"},
    {"Paste", "Paste"},
    {"SelectAll", "Select All"},
    {"Minimize", "Minimize"},
    {"Maximize", "Maximize"},
    {"Fullscreen", "Toggle Full Screen"},
    {"CloseWindow", "Close Window"},
    {"Quit", "Quit"},
}};

const Predefined* find_predefined(std::string_view name) {
  for (const auto& item : predefined_items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

// Compares with menu_kind_name(), so both directions share one spelling. A new kind must be added
// to this list as well as to that switch, or pages cannot create it.
std::optional<MenuKind> kind_from(std::string_view name) {
  for (MenuKind kind : {MenuKind::Menu, MenuKind::Submenu, MenuKind::MenuItem, MenuKind::Check, MenuKind::Predefined})
    if (menu_kind_name(kind) == name) return kind;
  return std::nullopt;
}

bool is_container(const MenuNode& node) { return node.kind == MenuKind::Menu || node.kind == MenuKind::Submenu; }

// Whether `needle` is `root` or lies anywhere below it.
bool contains(const MenuNode& root, const MenuNode* needle) {
  if (&root == needle) return true;
  return std::any_of(root.items.begin(), root.items.end(),
                     [needle](const auto& child) { return contains(*child, needle); });
}

// The pair [rid, kind] by which a page learns of a node; item_ref() accepts the same form back.
json::value reference(const MenuNode& node) { return json::array{node.rid, menu_kind_name(node.kind)}; }

Answer null_answer() { return json::value(nullptr); }

}  // namespace

// Pages send and receive these spellings, so changing one changes what they must use. The return
// after the switch serves only a value outside the enumeration.
std::string_view menu_kind_name(MenuKind kind) {
  switch (kind) {
    case MenuKind::Menu: return "Menu";
    case MenuKind::Submenu: return "Submenu";
    case MenuKind::MenuItem: return "MenuItem";
    case MenuKind::Check: return "Check";
    case MenuKind::Predefined: return "Predefined";
  }
  return "MenuItem";
}

// A disabled item does nothing, not even send an event. A check item is flipped before the event
// goes out, so a page that responds by asking is_checked gets the new state; the event carries
// only the id.
void activate_menu_item(MenuNode& item, EventEmitter& events) {
  if (!item.enabled) return;
  if (item.kind == MenuKind::Check) item.checked = !item.checked;
  events.emit("menu-event", json::value(item.id));
}

// register_menu_plugin() registers each of these names, and its handlers keep the views, so they
// must point at text that lasts, as literals do. Each name needs a branch in call().
const std::vector<std::string_view>& MenuPlugin::commands() {
  static const std::vector<std::string_view> names = {
      "append", "create_default", "get",       "insert",      "is_checked",  "is_enabled",
      "items",  "new",            "prepend",   "remove",      "remove_at",   "set_as_app_menu",
      "set_checked", "set_enabled", "set_text", "text"};
  return names;
}

// The node enters the resource table first, because its rid there also becomes its id when none is
// given: rid 7 gets the id "7".
Result<std::shared_ptr<MenuNode>> MenuPlugin::make(MenuKind kind, std::string id, std::string text) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->rid = resources_->add(node);
  node->id = id.empty() ? fmt::format("{}", node->rid) : std::move(id);
  node->text = std::move(text);
  return node;
}

Result<std::shared_ptr<MenuNode>> MenuPlugin::node(const IpcCall& call, std::string_view key) {
  auto rid = args::u64(call, key);
  if (!rid) return fail(rid.error());
  return resources_->get<MenuNode>(*rid);
}

Result<std::shared_ptr<MenuNode>> MenuPlugin::container(const IpcCall& call) {
  auto menu = node(call, "rid");
  if (!menu) return menu;
  if (!is_container(**menu)) return fail(fmt::format("menu item {} has no items", (*menu)->rid));
  return menu;
}

// An item as the page names it: its rid, or [rid, kind].
Result<std::shared_ptr<MenuNode>> MenuPlugin::item_ref(const json::value& ref, std::string_view key,
                                                       const IpcCall& call) {
  // Both 7 and [7, "Submenu"] name rid 7; the kind in the pair is not read, since the node knows
  // its own.
  const json::value* rid = &ref;
  if (ref.is_array() && !ref.get_array().empty()) rid = &ref.get_array()[0];
  auto number = args::read_u64(*rid);
  if (!number) return fail(args::invalid_args(key, call.name, number.error()));
  return resources_->get<MenuNode>(*number);
}

// All or nothing: the nodes are gathered in a separate list, and the first bad reference fails the
// call before the parent has changed. If submenu A holds B, adding A to B is refused because
// contains() finds B below A.
Result<std::vector<std::shared_ptr<MenuNode>>> MenuPlugin::item_refs(const json::value& refs, std::string_view key,
                                                                     const IpcCall& call, const MenuNode& parent) {
  if (!refs.is_array())
    return fail(args::invalid_args(key, call.name, invalid_type(refs, "a sequence")));
  std::vector<std::shared_ptr<MenuNode>> items;
  for (const json::value& ref : refs.get_array()) {
    auto item = item_ref(ref, key, call);
    if (!item) return fail(item.error());
    if ((*item)->kind == MenuKind::Menu) return fail("a menu cannot be an item of another menu");
    // A submenu that holds its new parent would make the menu endless.
    if (contains(**item, &parent)) return fail("a submenu cannot hold itself");
    items.push_back(std::move(*item));
  }
  return items;
}

// The other options are checked before the node is made, so that a bad one leaves nothing in the
// resource table. Only "items" must wait, as item_refs() needs the new node as the parent.
Answer MenuPlugin::create(const IpcCall& call) {
  auto kind_text = args::text(call, "kind");
  if (!kind_text) return fail(kind_text.error());
  auto kind = kind_from(*kind_text);
  if (!kind) return fail(fmt::format("unknown menu item kind {}", *kind_text));

  const json::object empty;
  const json::object* options = &empty;
  if (const json::value* o = call.args.if_contains("options"); o != nullptr && !o->is_null()) {
    if (!o->is_object())
      return fail(args::invalid_args("options", call.name, invalid_type(*o, "a map")));
    options = &o->get_object();
  }
  auto text_option = [&](std::string_view key) -> Result<std::string> {
    const json::value* v = options->if_contains(key);
    if (v == nullptr || v->is_null()) return std::string();
    auto text = args::read_text(*v);
    if (!text) return fail(args::invalid_args(key, call.name, text.error()));
    return text;
  };
  auto flag_option = [&](std::string_view key, bool fallback) -> Result<bool> {
    const json::value* v = options->if_contains(key);
    if (v == nullptr || v->is_null()) return fallback;
    auto flag = args::read_flag(*v);
    if (!flag) return fail(args::invalid_args(key, call.name, flag.error()));
    return flag;
  };

  auto id = text_option("id");
  if (!id) return fail(id.error());
  auto text = text_option("text");
  if (!text) return fail(text.error());
  auto enabled = flag_option("enabled", true);
  if (!enabled) return fail(enabled.error());
  auto checked = flag_option("checked", false);
  if (!checked) return fail(checked.error());

  const Predefined* predefined = nullptr;
  if (*kind == MenuKind::Predefined) {
    auto name = text_option("item");
    if (!name) return fail(name.error());
    predefined = find_predefined(*name);
    if (predefined == nullptr) return fail(fmt::format("unknown predefined menu item {}", *name));
    // The page's own text wins over the one in the table.
    if (text->empty()) *text = std::string(predefined->text);
  }

  auto made = make(*kind, std::move(*id), std::move(*text));
  if (!made) return fail(made.error());
  MenuNode& item = **made;
  item.enabled = *enabled;
  // On any other kind a "checked" option is accepted but has no effect.
  item.checked = *kind == MenuKind::Check && *checked;
  if (predefined != nullptr) item.predefined = std::string(predefined->name);
  if (const json::value* refs = options->if_contains("items"); refs != nullptr && !refs->is_null()) {
    if (!is_container(item)) {
      // Withdraws the node entered by make(), so that a failed call leaves no rid behind.
      resources_->close(item.rid);
      return fail(fmt::format("a {} has no items", *kind_text));
    }
    auto items = item_refs(*refs, "items", call, item);
    if (!items) {
      resources_->close(item.rid);
      return fail(items.error());
    }
    item.items = std::move(*items);
  }
  return json::value(json::array{item.rid, item.id});
}

// Only builds the tree: it becomes the application menu once a page passes its rid to
// set_as_app_menu.
Answer MenuPlugin::create_default() {
  struct Entry {
    std::string_view text;
    std::vector<std::string_view> items;
  };
  const Entry entries[] = {
      {"File", {"CloseWindow", "Quit"}},
      {"Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator", "SelectAll"}},
      {"View", {"Fullscreen"}},
      {"Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}},
  };
  auto menu = make(MenuKind::Menu, "", "");
  for (const Entry& entry : entries) {
    auto submenu = make(MenuKind::Submenu, "", std::string(entry.text));
    for (std::string_view name : entry.items) {
      // The result is used without a null check, so each name in entries must also stand in
      // predefined_items.
      const Predefined* predefined = find_predefined(name);
      auto item = make(MenuKind::Predefined, "", std::string(predefined->text));
      (*item)->predefined = std::string(name);
      (*submenu)->items.push_back(std::move(*item));
    }
    (*menu)->items.push_back(std::move(*submenu));
  }
  return json::value(json::array{(*menu)->rid, (*menu)->id});
}

// The new items keep the order in which they were sent: prepending [a, b] to [c] gives [a, b, c].
Answer MenuPlugin::add_items(const IpcCall& call, std::string_view command) {
  auto menu = container(call);
  if (!menu) return fail(menu.error());
  auto refs = args::required(call, "items");
  if (!refs) return fail(refs.error());
  auto items = item_refs(**refs, "items", call, **menu);
  if (!items) return fail(items.error());
  auto& list = (*menu)->items;
  std::size_t position = command == "append" ? list.size() : 0;
  if (command == "insert") {
    auto at = args::u64(call, "position");
    if (!at) return fail(at.error());
    // A position past the end means the end: 10 in a list of 3 becomes 3. The minimum is taken in
    // 64 bits, before the cast could cut the number.
    position = static_cast<std::size_t>(std::min<std::uint64_t>(*at, list.size()));
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), items->begin(), items->end());
  return null_answer();
}

Answer MenuPlugin::call(std::string_view command, const IpcCall& call, WindowHost& windows) {
  // A node just made cannot be part of the application menu yet, so these two commands skip the
  // redraw.
  if (command == "new") return create(call);
  if (command == "create_default") return create_default();

  // The branches return from this lambda and not from call(), so that each of them reaches the
  // redraw check at the end.
  Answer answer = [&]() -> Answer {
    if (command == "append" || command == "prepend" || command == "insert") return add_items(call, command);
    if (command == "set_as_app_menu") {
      auto menu = node(call, "rid");
      if (!menu) return fail(menu.error());
      if ((*menu)->kind != MenuKind::Menu) return fail("only a menu can be the application menu");
      // Taken before app_menu_ is overwritten; null when no application menu was set.
      json::value previous = app_menu_ ? reference(*app_menu_) : json::value(nullptr);
      app_menu_ = *menu;
      return previous;
    }
    if (command == "get" || command == "items" || command == "remove" || command == "remove_at") {
      auto menu = container(call);
      if (!menu) return fail(menu.error());
      auto& list = (*menu)->items;
      if (command == "items") {
        json::array refs;
        for (const auto& item : list) refs.push_back(reference(*item));
        return json::value(std::move(refs));
      }
      if (command == "get") {
        auto id = args::text(call, "id");
        if (!id) return fail(id.error());
        // Searches direct children only, so an item inside a submenu is not found; of equal ids
        // the first wins.
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item->id == *id; });
        return it == list.end() ? null_answer() : reference(**it);
      }
      if (command == "remove") {
        auto ref = args::required(call, "item");
        if (!ref) return fail(ref.error());
        auto item = item_ref(**ref, "item", call);
        if (!item) return fail(item.error());
        // Compares nodes, not ids, and finds the first place where the node stands. The node keeps
        // its entry in the resource table, so the page can add it again.
        auto it = std::find(list.begin(), list.end(), *item);
        if (it == list.end()) return json::value(false);
        list.erase(it);
        return json::value(true);
      }
      auto position = args::u64(call, "position");
      if (!position) return fail(position.error());
      if (*position >= list.size()) return null_answer();
      auto it = list.begin() + static_cast<std::ptrdiff_t>(*position);
      // Built before the erase, which invalidates the iterator.
      json::value removed = reference(**it);
      list.erase(it);
      return removed;
    }

    auto item = node(call, "rid");
    if (!item) return fail(item.error());
    MenuNode& target = **item;
    if (command == "text") {
      if (target.kind == MenuKind::Menu) return fail("a menu has no text");
      return json::value(target.text);
    }
    if (command == "set_text") {
      auto text = args::text(call, "text");
      if (!text) return fail(text.error());
      if (target.kind == MenuKind::Menu) return fail("a menu has no text");
      target.text = std::move(*text);
      return null_answer();
    }
    if (command == "is_enabled") return json::value(target.enabled);
    if (command == "set_enabled") {
      auto enabled = args::flag(call, "enabled");
      if (!enabled) return fail(enabled.error());
      target.enabled = *enabled;
      return null_answer();
    }
    // From here on the target is a check item, which the two commands below rely on.
    if (target.kind != MenuKind::Check) return fail(fmt::format("menu item {} is not a check item", target.rid));
    if (command == "is_checked") return json::value(target.checked);
    if (command == "set_checked") {
      auto checked = args::flag(call, "checked");
      if (!checked) return fail(checked.error());
      target.checked = *checked;
      return null_answer();
    }
    return fail(command_not_found(call.name));
  }();

  // Every change is drawn again from the model; the host coalesces the redraws.
  const bool reads_only = command == "get" || command == "items" || command == "text" || command == "is_checked" ||
                          command == "is_enabled";
  // A failed call draws nothing. Whether the changed node lies in the application menu is not
  // looked into, so a change to another menu redraws it too.
  if (answer && app_menu_ && !reads_only) windows.show_app_menu(app_menu_);
  return answer;
}

}  // namespace pellix
