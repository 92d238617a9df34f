#pragma once
// The native menu plugin's model: menus, submenus, items and check items that the page builds
// by calls and sets as the main window's menu bar. The GTK layer draws the menu bar from this
// model and reports a chosen item back through activate_menu_item().
//
// Calls ("plugin:menu|{command}"); an item is referred to by its rid, or by [rid, kind] as the
// answers give it; kind is one of "Menu", "Submenu", "MenuItem", "Check", "Predefined":
//   new             {kind, options?: {id?, text?, enabled?, checked?, items?: [item...],
//                    item?: predefined name}}                         -> [rid, id]
//   create_default  {}                                                -> [rid, id] of a new menu
//                                                                        with File, Edit, View, Window
//   get             {rid, id}         -> [rid, kind] of the direct item with that id, or null
//   items           {rid}             -> [[rid, kind]...]
//   append, prepend {rid, items}      -> null;  insert {rid, items, position} -> null
//   remove          {rid, item}       -> boolean: whether it was there
//   remove_at       {rid, position}   -> [rid, kind] of the removed item, or null
//   text, set_text  {rid[, text]}     -> text / null
//   is_checked, set_checked {rid[, checked]}, is_enabled, set_enabled {rid[, enabled]}
//   set_as_app_menu {rid}             -> [rid, kind] of the menu it replaces, or null
// Choosing an item of the menu bar emits the event "menu-event" with the item's id as payload;
// a check item has toggled its mark before that.
// Predefined items are "Separator", "Undo", "Redo", "Cut", "Copy", "Paste", "SelectAll",
// "Minimize", "Maximize", "Fullscreen", "CloseWindow" and "Quit"; the framework carries them out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc_call.hpp"
#include "framework/plugins/resources.hpp"
#include "platform/async/events.hpp"

namespace pellix {

class WindowHost;

enum class MenuKind { Menu, Submenu, MenuItem, Check, Predefined };

std::string_view menu_kind_name(MenuKind kind);

struct MenuNode : Resource {
  MenuKind kind = MenuKind::MenuItem;
  std::uint64_t rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string predefined;  // Predefined items: which one
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
};

// A user's choice of an item in the menu bar: a check item toggles, then the page hears of it.
// A disabled item does nothing.
void activate_menu_item(MenuNode& item, EventEmitter& events);

class MenuPlugin {
 public:
  explicit MenuPlugin(std::shared_ptr<ResourceTable> resources) : resources_(std::move(resources)) {}

  static const std::vector<std::string_view>& commands();

  // Answers one call of the menu plugin; the window host shows the application menu.
  Answer call(std::string_view command, const IpcCall& call, WindowHost& windows);

  std::shared_ptr<MenuNode> app_menu() const { return app_menu_; }

 private:
  Result<std::shared_ptr<MenuNode>> make(MenuKind kind, std::string id, std::string text);
  Result<std::shared_ptr<MenuNode>> node(const IpcCall& call, std::string_view key);
  Result<std::shared_ptr<MenuNode>> container(const IpcCall& call);
  Result<std::shared_ptr<MenuNode>> item_ref(const boost::json::value& ref, std::string_view key, const IpcCall& call);
  Result<std::vector<std::shared_ptr<MenuNode>>> item_refs(const boost::json::value& refs, std::string_view key,
                                                           const IpcCall& call, const MenuNode& parent);
  Answer create(const IpcCall& call);
  Answer create_default();
  Answer add_items(const IpcCall& call, std::string_view command);
  bool shown(const MenuNode& node) const;

  std::shared_ptr<ResourceTable> resources_;
  std::shared_ptr<MenuNode> app_menu_;
};

}  // namespace pellix
