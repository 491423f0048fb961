/*
 * Turns a refused URL into the notice script and puts it into a window's page. Also builds the
 * context through which the navigation filters reach an App's windows for that notice.
 */
#include "windows/notice.h"

#include "common/url.h"
#include "pages/pages.h"

namespace windows {

std::optional<std::string> blocked_link_notice_script(std::string_view url, std::string_view embed_text,
                                                      std::string_view link_text) {
  const auto parsed = common::parse_url(url);
  // An absent or empty host leaves the page without a notice, since the notice names the host.
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return pages::fill_blocked_link_notice(*parsed->host, embed_text, link_text);
}

void varsle_blokkert_lenke_med_tekst(platform::App& app, const std::string& label, const std::string& url,
                                     std::string_view embed_text, std::string_view link_text) {
  if (!app.has_window(label)) return;
  const auto script = blocked_link_notice_script(url, embed_text, link_text);
  if (!script) return;
  (void)app.eval(label, *script);
}

NavigationContext navigation_context(platform::App& app, std::function<bool()> fokus_running) {
  NavigationContext ctx;
  // The callback holds app by reference, so the App must outlive every copy of the returned
  // context; log keeps its default sink.
  ctx.notice = [&app](const std::string& label, const std::string& url, const NoticeTexts& texts) {
    varsle_blokkert_lenke_med_tekst(app, label, url, texts.embed, texts.link);
  };
  ctx.fokus_running = std::move(fokus_running);
  return ctx;
}

}  // namespace windows
