#pragma once

// A picture of one element of a page (by default the editor frame inside the shell page), cut
// out of a screenshot taken over the page-debugging endpoint on the `cdp` port. WebKitGTK serves
// no such endpoint, so here the capture normally ends at once with "CDP not available: ...".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace td::webview {

// "1420" stands for the shell's own pages: their HTTP page host or the development server
// "localhost:1420"; any other filter is a plain substring of the URL (empty matches every URL).
bool cdp_url_matches_filter(std::string_view url, std::string_view filter);

// The target of a page-debugging target list that the capture would picture: the first "page"
// matching the filter, else the first target of any type matching it (never a "Dev Toolbar");
// otherwise "No CDP page target matching '<filter>'. ..." or "CDP target has no
// webSocketDebuggerUrl". On success, that target's socket address.
std::expected<std::string, std::string> choose_clip_target(const nlohmann::json& targets, std::string_view filter);

struct ClipSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The element named by the selector (empty: the editor frame) of the page matching the filter,
// written as PNG at the path; its size in pixels, or the failure text.
boost::asio::awaitable<std::expected<ClipSize, std::string>> capture_clip_png(std::string filter, std::string selector,
                                                                              std::filesystem::path path);

}  // namespace td::webview
