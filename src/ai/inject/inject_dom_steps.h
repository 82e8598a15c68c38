#pragma once

// What the inject by DOM asks of the editor, behind one seam so that a test can script the
// census, the focus request and every page answer; and the waits it makes, shortened by tests.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "base/slot.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {

struct InjectDomSteps {
  // The stored census when it is no older than the age.
  std::function<std::optional<nlohmann::json>(std::chrono::nanoseconds max_age)> cached_census;
  std::function<void(const nlohmann::json& census)> store_census;
  std::function<boost::asio::awaitable<nlohmann::json>(CensusContext context)> census;
  // Brings the tab to the front; every outcome is an object with `ok`.
  std::function<boost::asio::awaitable<nlohmann::json>(std::string tid, webview::GateContext gate)> focus;
  // One page script in the chat web view: the answer whose `marker` is the boolean true, or nothing.
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>(webview::GateContext gate, std::string webview_id,
                                                                      std::string script, std::string marker)>
      eval;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};
base::Slot<InjectDomSteps>& inject_dom_steps();

struct InjectDomTiming {
  std::chrono::milliseconds cache_age{10000};      // a census this young is reused
  std::chrono::milliseconds census_limit{12000};   // the census read without a location
  std::chrono::milliseconds mount_pass{250};       // between the censuses of the mount wait
  int mount_passes = 12;
  std::chrono::milliseconds trusted_pass{25};      // between the read-backs after a trusted insert
  int trusted_passes = 60;
  std::chrono::milliseconds check_wait{1500};      // before each delivery check
};
base::Slot<InjectDomTiming>& inject_dom_timing();

// The delivery-check needle: the prompt's words joined by single spaces, its first 60 characters
// (Unicode scalar values).
std::string inject_needle(std::string_view prompt);

// The location a census row gives the thread `tid`; nothing when no row carries that tid.
std::optional<ComposerLocation> census_location(const nlohmann::json& census, const std::string& tid);

}  // namespace td::ai
