#pragma once
// What the pages of a window may do beyond showing themselves. A window of the program's own
// pages stays on them; a window that shows an outside page never reaches the program's scheme
// (which would give it the bridge), opens no windows and is granted no permission.
typedef struct _WebKitWebView WebKitWebView;

namespace pellix {

enum class PageKind { Program, Outside };

void install_page_policy(WebKitWebView* view, PageKind kind);

}  // namespace pellix
