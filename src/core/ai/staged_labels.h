#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "core/ai/thread_stores.h"

// A name and tags asked for a conversation that has no session id yet: kept in a process-wide
// list, bound to the tab the call opened, and decided by each census: written under the thread
// key once the tab's conversation is known, kept waiting, or given up with a reason. Nothing is
// kept across runs.

namespace td::ai {

struct StagedLabel {
  std::string key;  // a random UUID naming the label, not a thread key
  std::string ai;   // agent kind of the tab the call opened
  std::string name;  // already trimmed; empty when only tags are staged
  std::vector<std::string> tags;  // as the caller gave them; the tag setter checks them
  std::optional<std::string> res;  // the opened tab's resource, once bound
  std::uint64_t created_ms = 0;
};

// What one census saw of a label's tab.
struct StagedTabView {
  struct Present {
    std::string ai;  // may be empty
    std::string sid;  // may be empty
    std::uint64_t born_ms = 0;  // the session's start, 0 when unknown
    bool contested = false;
  };
  struct Gone {};
  struct Unidentified {};
  std::variant<Present, Gone, Unidentified> view;
};

struct LabelStep {
  struct Write {
    std::string sid;
  };
  struct Wait {};
  struct GiveUp {
    std::string reason;
  };
  std::variant<Write, Wait, GiveUp> step;
};

inline constexpr std::uint64_t kStagedLabelMaxAgeMs = 14'400'000;
inline constexpr std::uint64_t kStagedTabGraceMs = 120'000;
inline constexpr std::uint64_t kStagedBornSlackMs = 5'000;
inline constexpr std::size_t kStagedResChars = 80;

// Adds a label at the end of the list.
void staged_label_stage(StagedLabel label);
// Sets the resource of the first label with that key; false when there is none.
bool staged_label_bind(const std::string& key, const std::string& res);
// Removes every label with that key.
void staged_label_drop(const std::string& key);
// A copy of the list in staging order, for the census to decide on.
std::vector<StagedLabel> staged_labels();
// Removes the labels the census decided; labels staged or bound since its copy stay.
void staged_labels_remove(const std::vector<std::string>& keys);

// How many staged labels carry tags, and how many a name.
struct StagedCounts {
  std::size_t with_tags = 0;
  std::size_t with_name = 0;
};
StagedCounts staged_label_counts();

// True when two tab resources name the same tab: neither empty nor "new", and equal on their
// first 80 characters.
bool staged_res_matches(const std::string& a, const std::string& b);

LabelStep gate_staged_label_step(const StagedLabel& label, const StagedTabView& view, std::uint64_t now_ms);
LabelStep gate_job_label_step(const std::string& state, const std::optional<std::string>& sid);

// Where the process keeps its one list, which every function above reads and changes.
base::Guarded<std::vector<StagedLabel>>& process_staged_labels();
// One census's pass over the staged labels of `list`: for each label (on a copy of the list) the
// view of its tab among the census's thread rows (`groups[].threads[]`) and the disk sessions
// (records with `session_id` and `born` in whole seconds), the gate's step, the name and tags
// written under "<ai>:<sid>" in `files`' folder or the label given up (each logged), and the
// decided labels removed. Answers the decided labels' keys with their steps.
std::vector<std::pair<std::string, LabelStep>> decide_staged_labels(base::Guarded<std::vector<StagedLabel>>& list,
                                                                    const ThreadStoreFiles& files,
                                                                    const nlohmann::json& census,
                                                                    const std::vector<nlohmann::json>& disk_sessions,
                                                                    std::uint64_t now_ms);

}  // namespace td::ai
