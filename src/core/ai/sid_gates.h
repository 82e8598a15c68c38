#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The two decisions every operation on an existing conversation makes over one census snapshot
// before it acts: which one tab (and chat web view) a prompt for a session id may be typed into,
// and which one tab a close request names. Each names exactly one tab or refuses with the reason;
// nothing is typed or closed after a refusal. Both are pure: no lock, no clock, no page.

namespace td::ai {

// The tab a sid is bound to, copied from its census row; the last three from the row's `dom`.
struct SidBinding {
  std::string tid;
  std::string type;  // "claude" when the row names none
  std::string sid;   // the row's own letter case
  std::string label;
  std::string webview_id;
  std::string composer;
  std::string submit;

  bool operator==(const SidBinding&) const = default;
};

struct SidNotOpen {
  bool operator==(const SidNotOpen&) const = default;
};
struct SidContested {
  std::vector<std::string> claimants;
  bool operator==(const SidContested&) const = default;
};
struct SidSharedWebview {
  std::string wid;
  std::vector<std::string> others;
  bool operator==(const SidSharedWebview&) const = default;
};
struct SidGuessedWebview {
  std::uint64_t visible_composers = 0;
  bool operator==(const SidGuessedWebview&) const = default;
};
// Set by the caller when the bound tab never showed a chat box of its own; never by the gate.
struct SidNoWebview {
  bool operator==(const SidNoWebview&) const = default;
};
using SidRefusal = std::variant<SidNotOpen, SidContested, SidSharedWebview, SidGuessedWebview, SidNoWebview>;

// The refusal for log lines: the case name, then its data, e.g.
// `SharedWebview { wid: "w1", others: ["a"] }`.
std::string debug_text(const SidRefusal& refusal);

using SidGate = std::variant<SidBinding, SidRefusal>;

// Binds one of `ids` (the requested sid first, then its aliases; ASCII case ignored) to exactly
// one chat tab whose web view is its own and was matched by more than position.
SidGate gate_sid_binding(const nlohmann::json& census, const std::vector<std::string>& ids);

// The one tab a close request names.
struct CloseTarget {
  std::string tid;
  std::string sid;
  std::string label;
  std::string res;  // the resource name to close by
  std::string type;
  std::string by;  // "sid" or "tid"
  bool tui = false;

  bool operator==(const CloseTarget&) const = default;
};

struct CloseMissing {
  bool operator==(const CloseMissing&) const = default;
};
struct CloseNoCensus {
  std::string error;
  bool operator==(const CloseNoCensus&) const = default;
};
struct CloseNotFound {
  std::string text;
  bool operator==(const CloseNotFound&) const = default;
};
struct CloseContested {
  std::vector<std::string> claimants;
  bool operator==(const CloseContested&) const = default;
};
struct CloseMismatch {
  std::string tid;
  std::string wanted;
  std::string found;
  std::string field;  // "label" or "res"
  bool operator==(const CloseMismatch&) const = default;
};
struct CloseNoIdentity {
  std::string tid;
  std::string label;
  bool operator==(const CloseNoIdentity&) const = default;
};
using CloseRefusal =
    std::variant<CloseMissing, CloseNoCensus, CloseNotFound, CloseContested, CloseMismatch, CloseNoIdentity>;
using CloseGate = std::variant<CloseTarget, CloseRefusal>;

// By sid when `ids` is not empty (then tid and label are not looked at), else by tid with the
// remembered label checked; a remembered res is checked either way. The tab must carry a resource
// name that identifies it alone.
CloseGate gate_close_target(const nlohmann::json& census, const std::vector<std::string>& ids,
                            const std::optional<std::string>& tid, const std::optional<std::string>& label,
                            const std::optional<std::string>& res);

// A remembered label against a row's name members, either side possibly shortened.
bool close_label_matches(std::string_view wanted, const nlohmann::json& row);
// Trimmed, trailing ellipses ("…" or "...") removed, trimmed again, lower-cased (Unicode).
std::string norm(std::string_view text);

// A Codex conversation or a Codex tab opened with a nonce: a resource that names one tab alone.
bool codex_exact_resource(std::string_view res);

}  // namespace td::ai
