#pragma once
// The settings every web view of the program is made with.
typedef struct _WebKitSettings WebKitSettings;

namespace pellix {

// A new settings object (the caller owns it): scripts on or off as the window asks, drawn
// without compositing where the machine has only a software renderer, and its scripts' garbage
// collected as they allocate, so a page that draws all the time still gets its old garbage back.
WebKitSettings* new_web_view_settings(bool scripts_enabled);

}  // namespace pellix
