#pragma once
// Plugins the framework itself provides and the key-value store plugin's registration.
namespace pellix {

class PluginRegistry;

// "event": listen and unlisten, through which the bridge registers its listeners.
void register_event_plugin(PluginRegistry& plugins);

// "store": the key-value store through which the interface keeps its settings file. Its
// commands are added here with the store itself; until then the plugin is present and
// every "plugin:store|..." call answers "Command {} not found".
void register_store_plugin(PluginRegistry& plugins);

}  // namespace pellix
