#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"

// The web-view origins store: the local web servers that agents started and asked the
// application to show, by port. One small JSON file, read and written whole. Its `restart`
// member is only data for the pages: nothing here runs it.

namespace td::proxy {

// "webview-origins.json" in the configuration directory; creates nothing.
std::filesystem::path webview_origins_path();

// The store as an object: empty when the file is missing, unreadable, damaged or not an object.
nlohmann::json read_webview_origins();

// Replaces the store file with `store` (two-space indentation, members in byte order of their
// names) in one step, so a crash mid-write leaves the old file or the new one.
std::expected<void, std::string> write_webview_origins(const nlohmann::json& store);

// Reads, sets the entry under the port's decimal name and writes back, as one step against
// other recordings of this process. A damaged store file is kept aside as ".bad" first.
std::expected<void, std::string> record_webview_origin_entry(std::uint16_t port, const nlohmann::json& entry);

// The entry of one local server as the page described it (texts trimmed and cut to their limits),
// stamped with the clock's wall time.
nlohmann::json webview_origin_entry(const nlohmann::json& body, std::uint16_t port, const base::Clock& clock);

// GET /api/webview-origins: {"ok": true, "origins": {...}}.
boost::asio::awaitable<ProxyResponse> list_webview_origins(net::Request& request);
// POST /api/webview-origins: records one local server, stamped on `clock`.
boost::asio::awaitable<ProxyResponse> record_webview_origin(net::Request& request, const base::Clock& clock);

}  // namespace td::proxy
