#pragma once

// What the editor-page jobs reach outside themselves, for tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

struct PageJobsSeams {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // The script's value in the editor's workbench page, or the evaluation's error.
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(std::string script,
                                                                                    bool await_promise)>
      eval;
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(std::string path,
                                                                                    nlohmann::json body,
                                                                                    std::uint64_t limit_secs)>
      post;
  std::function<void(std::string_view topic, std::string_view message)> note;
};
base::Slot<PageJobsSeams>& page_jobs_seams();

}  // namespace td::ai
