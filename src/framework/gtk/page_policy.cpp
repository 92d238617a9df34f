/*
 * Ties WebKit signals to handlers that refuse what a page may not do. The page kind travels inside
 * the signal's data pointer, so on_decide_policy reads it back without any allocation to own or
 * free. A handler that returns TRUE has settled the request itself, while FALSE leaves it to
 * WebKit's default handling. Downloads are refused on the context, so one connection covers the
 * views that share it.
 */
#include "framework/gtk/page_policy.hpp"

#include <string_view>

#include <webkit2/webkit2.h>

namespace pellix {

namespace {

constexpr std::string_view program_pages = "app://localhost/";

bool allowed_target(PageKind kind, std::string_view uri) {
  if (kind == PageKind::Program) return uri.starts_with(program_pages) || uri == "about:blank";
  // Any scheme the web view itself loads, but never the program's own: its pages carry the
  // bridge, and an outside page must not reach it.
  return !uri.starts_with("app:");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto kind = static_cast<PageKind>(GPOINTER_TO_INT(data));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Response decisions leave here, because the cast below holds only for navigation decisions.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // The null test comes first, since a string_view cannot be built from a null pointer.
  if (uri == nullptr || !allowed_target(kind, uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void install_page_policy(WebKitWebView* view, PageKind kind) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), GINT_TO_POINTER(static_cast<int>(kind)));
  if (kind == PageKind::Outside) g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}  // namespace pellix
