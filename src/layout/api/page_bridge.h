#pragma once

// The layout API's routes that send events to the editor page or wait for its answer (screenshots,
// recording, audio, captions, notifications, sharing, navigation), and the shared-workspace apply.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "layout/api/api_answers.h"

namespace td::layout {

boost::asio::awaitable<ApiAnswer> page_bridge_route(RouteContext& context);
boost::asio::awaitable<ApiAnswer> apply_route(RouteContext& context);

// "root", any number of ".first" or ".second", then ".tabs[<index>]" (decimal digits, one
// optional "+", fitting 64 bits): the keys of the apply request's "tabs" and "placeholders".
bool is_tab_path(std::string_view key);

}  // namespace td::layout
