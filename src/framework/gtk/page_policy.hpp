#pragma once
// What the pages of a window may do beyond showing themselves. A window of the program's own
// pages stays on them; a window that shows an outside page never reaches the program's scheme
// (which would give it the bridge), opens no windows and is granted no permission.
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace pellix {

enum class PageKind { Program, Outside };

void install_page_policy(WebKitWebView* view, PageKind kind);

// No page of any window writes to the user's disk: every download (a response sent as an
// attachment, a link with "download", one started by script) is cancelled as it starts,
// before a destination is chosen.
void refuse_downloads(WebKitWebContext* context);

}  // namespace pellix
