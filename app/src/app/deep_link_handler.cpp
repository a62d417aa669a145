/*
 * Connects the deep-link facility to the account side: registration subscribes first and then
 * replays the start links, so both kinds pass through one function that logs them and hands on the
 * whole batch.
 */
#include "app/deep_link_handler.h"

#include "account/sign_in_wiring.h"

#include "app/app_commands.h"
#include "app/deep_links.h"
#include "base/util/log.h"

namespace quillmoth {

Status register_deep_link_handler(AppHandle& app) {
  auto facility = app.states().deep_links.get();
  if (!facility) return fail("the deep-link facility is not registered");
  if (auto st = facility->registration(); !st)
    log::warn(kAppLogTarget, "deep link scheme registration failed", {{"error", st.error()}});
  // The listener keeps a reference to app and cannot be unsubscribed, so app must outlive the
  // facility's last delivery.
  facility->listen([&app](const std::vector<std::string>& urls) { handle_community_deep_link(app, urls); });
  if (auto start = facility->current(); !start.empty()) handle_community_deep_link(app, start);
  return {};
}

void handle_community_deep_link(AppHandle& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    LinkOrigin origin = link_origin(url);
    log::info(kAppLogTarget, "deep link received", {{"scheme", origin.scheme}, {"host", origin.host}});
  }
  account::deliver_site_links(app, urls);
}

}  // namespace quillmoth
