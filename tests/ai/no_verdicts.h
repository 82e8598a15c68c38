#pragma once

// What a delivery or a new-thread owner is handed where its test shows none: the sign-in verdicts
// of a program whose agent harness has none yet (the picker's default is the settings' own), and
// the resume of a build without the history.

#include <optional>
#include <string>
#include <vector>

#include "ai/inject/delivery.h"
#include "ai/threads/new_tab_keybinding.h"
#include "base/module_info.h"

namespace td::ai::testing {

inline SignedInAisSource no_signed_in_ais() {
  return SignedInAisSource{.read = [] { return std::optional<std::vector<std::string>>(); }};
}

inline const ResumeConversation& no_resume() {
  // A constant made once: it answers every resume the same way.
  static const ResumeConversation resume = [](std::string, std::string)
      -> boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> {
    co_return std::unexpected(Refusal{RefusalCode::resume_unavailable, std::string(base::kNotAvailable)});
  };
  return resume;
}

}  // namespace td::ai::testing
