// The shell's built-in pages (served on the "ostrelin" scheme) and the page-bridge
// script for the main window: constant texts carried in the binary, and the pure
// choice of which page answers a request.
#pragma once

#include <string>
#include <string_view>

namespace pages {

enum class Page { Offline, Klokke, Oppdaterer, Flytter };

// The one header every built-in page is served with.
inline constexpr std::string_view kContentType = "text/html; charset=utf-8";

// The page's UTF-8 text; the offline screen already holds the deployment origins.
// The view stays valid for the whole run and is followed by a zero byte.
std::string_view text(Page page);

// Which page answers a request URI: the name is the path without query or
// fragment, slashes stripped at both ends, or the authority's host when that is
// empty. "klokke", "oppdaterer" and "flytter" (exact case) name their pages; any
// other name, and a URI with neither name nor authority, gets the offline screen.
Page body_for_request(std::string_view uri);

// The page-bridge script with its placeholders still in place.
std::string_view bridge_template();

// The resource window's cover script, run at the start of every page load there.
std::string_view cover_script();

// The bridge with every placeholder replaced, in the order environment label,
// version, build commit, platform. The values stand inside JavaScript string
// literals, so quotes, backslashes and line breaks in them are escaped.
std::string fill_bridge(std::string_view env_label, std::string_view version, std::string_view sha,
                        std::string_view platform);

// The blocked-link notice script with its three places for the refused host, the
// embed text and the link text still open.
std::string_view blocked_link_notice_template();

// The notice script with each value put in as a JSON string literal (also safe for
// U+2028, U+2029 and "</script>"; invalid UTF-8 becomes U+FFFD), in one pass.
std::string fill_blocked_link_notice(std::string_view host, std::string_view embed_text, std::string_view link_text);

}  // namespace pages
