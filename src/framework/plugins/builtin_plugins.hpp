#pragma once
// The plugins the framework provides (event, menu, store) and the permission check, all
// registered here with the framework's plugin registry. Each plugin keeps its own resources.
#include "framework/permissions.hpp"

namespace pellix {

class PluginRegistry;

// "event": listen and unlisten, through which the bridge registers its listeners.
void register_event_plugin(PluginRegistry& plugins);

// "store": the key-value store through which the interface keeps its settings file. Until it
// is registered every "plugin:store|..." call answers "Command {} not found".
void register_store_plugin(PluginRegistry& plugins);

// "menu": the "plugin:menu|..." commands that build the menu bar of the main window.
void register_menu_plugin(PluginRegistry& plugins);

// Checks every plugin command against the table for the calling window and its page.
void install_permission_check(PluginRegistry& plugins, CommandPermissions permissions);

}  // namespace pellix
