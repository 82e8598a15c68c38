#pragma once

// The editor's extension gallery, served under "/gallery/" of the control API: a pass-through to
// the public extension registry's gallery interface that keeps versions the maker has held back
// from an editor installing or updating through it. The latest-version answer of a held-back
// version becomes a 404, and extension queries lose held-back versions and the one extension that
// is always hidden. The held-back list comes from a document on the maker's wiki service, kept for
// an hour.

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "control/dispatch.h"
#include "net/http_message.h"

namespace td::cloud::gallery {

// The CORS headers every answer of the gallery carries. The allowed origin is the server's to
// name (the one rule of the control API), so only methods, headers and max-age are added here.
void cors(net::Response& answer);

// Whether a request header goes upstream: the gallery's own protocol headers, nothing that could
// carry the user's identity (cookies, authorization) to the registry.
bool forwards_request_header(std::string_view name);

// "publisher.name" of an extension entry, lower-cased.
std::string extension_identifier(const nlohmann::json& entry);

bool latest_is_held_back(const nlohmann::json& entry, const std::vector<std::string>& held_back);

// Removes held-back entries from a query answer in place; the number removed.
std::size_t filter_query_response(nlohmann::json& document, const std::vector<std::string>& held_back);

class Gallery {
 public:
  struct Options {
    std::chrono::milliseconds upstream{30'000};
    std::chrono::milliseconds held_back_fetch{8'000};
    std::chrono::seconds held_back_life{3600};
  };
  struct Boundaries {
    base::Clock& clock;
  };
  explicit Gallery(Boundaries boundaries) : Gallery(boundaries, Options{}) {}
  Gallery(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {}

  // The whole answer of one proxied request; never an error. Waits on the blocking pool for the
  // upstream.
  boost::asio::awaitable<control::DispatchResult> handle(std::string method, std::string path, std::string query,
                                                         net::Request request);
  // The held-back version list, from the cache while it is under an hour old; failures give the
  // empty list (cached like any other).
  boost::asio::awaitable<std::vector<std::string>> bad_versions();

 private:
  Boundaries boundaries_;
  Options options_;
  base::Guarded<std::optional<std::pair<base::TimePoint, std::vector<std::string>>>> held_back_;
};

// Puts the gallery behind the control API's "/gallery/" (whose proxy takes a plain function).
void install_gallery_proxy(Gallery& gallery);

}  // namespace td::cloud::gallery
