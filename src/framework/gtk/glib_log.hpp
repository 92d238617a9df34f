#pragma once
// GLib's, GTK's and WebKit's own messages (warnings and criticals on the main loop) go out
// through the program's line writer instead of a blocking write to standard error, so that a
// terminal nobody reads cannot stop the main loop with them either.

namespace pellix {

// Call once, before GTK starts.
void route_glib_messages_to_line_writer();

}  // namespace pellix
