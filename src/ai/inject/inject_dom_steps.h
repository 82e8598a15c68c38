#pragma once

// The inject by DOM's waits, which tests shorten and put on a clock of their own, and its two
// readings: the census row of a thread and the delivery-check needle.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/ai/composer_location.h"
#include "base/slot.h"

namespace td::ai {

struct InjectDomTiming {
  std::chrono::milliseconds cache_age{10000};      // a census this young is reused
  std::chrono::milliseconds census_limit{12000};   // the census read without a location
  std::chrono::milliseconds mount_pass{250};       // between the censuses of the mount wait
  int mount_passes = 12;
  std::chrono::milliseconds trusted_pass{25};      // between the read-backs after a trusted insert
  int trusted_passes = 60;
  std::chrono::milliseconds check_wait{1500};      // before each delivery check
  // The clock of every pause above; empty: really sleeps.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};
base::Slot<InjectDomTiming>& inject_dom_timing();

// The delivery-check needle: the prompt's words joined by single spaces, its first 60 characters
// (Unicode scalar values).
std::string inject_needle(std::string_view prompt);

// The location a census row gives the thread `tid`; nothing when no row carries that tid.
std::optional<ComposerLocation> census_location(const nlohmann::json& census, const std::string& tid);

}  // namespace td::ai
