#pragma once
// Registration of the store and menu plugins' commands and of the permission check with the
// framework's plugin registry. Each plugin keeps its own resources.
#include "permissions.hpp"

namespace pellix {

class PluginRegistry;

// Every "plugin:store|..." command of the key-value store.
void add_store_commands(PluginRegistry& plugins);

// The "plugin:menu|..." commands that build the menu bar of the main window.
void register_menu_plugin(PluginRegistry& plugins);

// Checks every plugin command against the table for the calling window and its page.
void install_permission_check(PluginRegistry& plugins, CommandPermissions permissions);

}  // namespace pellix
