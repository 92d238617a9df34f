#pragma once
// Opening a URL in the user's default browser. The URL is handed over as one argument and
// never passes through a shell, so nothing inside it (a service-supplied id, say) can run a
// command.
#include <string>

#include "platform/result.hpp"

namespace pellix {

// When the environment variable BROWSER names a program, that program is started with the
// URL as its only argument; otherwise the desktop's default handler for the URL's scheme is
// launched. Fails with the launcher's description when nothing could be started; the
// browser itself is not waited for.
Status open_url_in_browser(const std::string& url);

}  // namespace pellix
