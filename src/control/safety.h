#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Risk tiers of control routes. AI agents call the control API on the user's live machine;
// some routes wipe the workspace, reboot the computer, spend a real chat turn or pop windows
// over the user's work. The front door refuses blind catastrophic calls and tells the caller of
// every risky route what it just did.

namespace td::control::safety {

enum class SafetyTier { Catastrophic, Destructive, Disruptive };

std::string_view label(SafetyTier tier);

struct Classification {
  SafetyTier tier;
  std::string_view consequence;  // a phrase without subject or final full stop
  bool operator==(const Classification&) const = default;
};

// By the method's upper-case name (or an extension method's text) and the exact path (no
// query, case-sensitive, no trailing-slash folding). GET is never catastrophic or destructive.
std::optional<Classification> classify_str(std::string_view method, std::string_view path);
inline std::optional<Classification> classify(std::string_view method, std::string_view path) {
  return classify_str(method, path);
}

// The 409 body for a blind catastrophic call.
nlohmann::json gate_refusal(std::string_view consequence, std::string_view method, std::string_view path);

// The `_safety` note added to a classified route's JSON answer.
nlohmann::json hint(const Classification& classification);

}  // namespace td::control::safety
