#pragma once

// Whether an outside page may be shown in a frame of the application's web view, judged from its
// framing headers, and what the page calls itself: the pure steps of GET /webview-can-embed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace td::control::ui {

// The most of a page's text the title search looks at.
inline constexpr std::size_t kTitleScanBytes = 200'000;

// The first directive of a Content-Security-Policy that begins with "frame-ancestors", trimmed;
// none when the policy has none.
std::optional<std::string> frame_ancestors_directive(std::string_view policy);
// Whether that directive keeps the page out of other sites' frames: a source list that is not
// empty and holds no "*".
bool frame_ancestors_restricts(std::string_view directive);

struct EmbedVerdict {
  bool embeddable = true;
  std::string reason;
};
// From the lower-cased x-frame-options and content-security-policy values.
EmbedVerdict judge_embedding(std::string_view frame_options, std::string_view policy);

// The page's title: the text between the first "<title...>" and the following "</title>" (tags
// found without regard to case), character references decoded once, white space collapsed, at
// most 120 characters. Empty when there is none.
std::string page_title(std::string_view page);

// The page text the title search reads: the first kTitleScanBytes bytes, carried on to the end
// of a character cut there.
std::string_view title_scan_window(std::string_view page);

}  // namespace td::control::ui
