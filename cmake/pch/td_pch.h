// Precompiled into every C++ library and program of the build (cmake/BuildCost.cmake): the
// headers nearly every source reads, whose parsing and template set-up dominated compile times.
// Only headers that change nothing by being read: a source still includes what it uses.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

// The GUI and web engine only where the target builds against them (their include folders are
// on its path).
#if __has_include(<gtk/gtk.h>)
#include <gtk/gtk.h>
#endif
#if __has_include(<webkit2/webkit2.h>)
#include <webkit2/webkit2.h>
#endif
