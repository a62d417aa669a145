// What the display tests and benches reach in the GTK shell past its production
// interface: how its large replies went, and a foreign page loaded into one of its views.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/page_reply_transport.h"

namespace quillmoth::testing {

inline platform::gtk::BodyHandOverCounts body_hand_over_counts(const platform::gtk::GtkShell& shell) {
  // GtkShell::create makes no other kind.
  return static_cast<const platform::gtk::GtkShellImpl&>(shell).body_hand_over_counts();
}

// Loads `url` into `view` past the navigation rule of `shell`, its shell: the rule is held
// back until the next navigation (this one) is allowed, then judges every later one again.
inline void load_past_navigation_rule(platform::gtk::GtkShell& shell, WebKitWebView* view, const std::string& url) {
  struct Pass {
    guint signal;
    gpointer shell;
    gulong handler = 0;
  };
  constexpr auto kMatch = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // The shell's handlers carry the shell itself as their data.
  gpointer data = static_cast<platform::gtk::GtkShellImpl*>(&shell);
  g_signal_handlers_block_matched(view, kMatch, signal, 0, nullptr, nullptr, data);
  auto* pass = new Pass{signal, data};
  pass->handler = g_signal_connect_data(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        webkit_policy_decision_use(decision);
        auto* p = static_cast<Pass*>(data);
        const Pass held = *p;
        g_signal_handler_disconnect(v, p->handler);  // `p` goes once this call returns
        g_signal_handlers_unblock_matched(v, kMatch, held.signal, 0, nullptr, nullptr, held.shell);
        return TRUE;
      }),
      pass, [](gpointer data, GClosure*) { delete static_cast<Pass*>(data); }, GConnectFlags(0));
  webkit_web_view_load_uri(view, url.c_str());
}

}  // namespace quillmoth::testing
