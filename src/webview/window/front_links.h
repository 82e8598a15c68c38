#pragma once

// Opening links and starting programs in front: the desktop gives the focus to a program launched
// with an activation token from the display's launch context, so the browser's window does not
// open behind ours. The GTK operations behind base/front_hooks.h.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app_shell.h"

namespace td::webview {

// Runs op on the main thread and waits at most `limit` for its value; none when it came late.
// Never on the main thread itself (it answers none there at once: the op could not run while it
// waited).
std::optional<std::string> on_main_text(const std::function<std::optional<std::string>()>& op,
                                        std::chrono::milliseconds limit = std::chrono::seconds(3));

// Opens the URL with the desktop's default handler through the display's launch context; logs
// "[open] opened|could not open <first 80 characters> (GTK launch context, in front)". Waits for
// the main thread at most 3 s: for blocking code.
bool open_url_in_front(std::string_view url);
// The same from a coroutine, which awaits the main thread without holding one of its own.
boost::asio::awaitable<bool> open_url_in_front_async(std::string url);

// A startup-notification id for launching the default web browser, or none.
std::optional<std::string> browser_activation_token();

}  // namespace td::webview
