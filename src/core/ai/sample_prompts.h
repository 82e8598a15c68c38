#pragma once

// The sample prompts' files in the configuration folder: "sample-prompts-remote.json" (the cached
// remote list, written only by its refresh) and "sample-prompts.json" (edited by hand), each a JSON
// array of {id, label, blurb, prompt} records. The local file's records lie over the remote ones by
// id. Every call reads the files anew and keeps nothing in memory.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace td::ai {

inline constexpr std::string_view kRemotePromptsFile = "sample-prompts-remote.json";
inline constexpr std::string_view kLocalPromptsFile = "sample-prompts.json";

struct PromptEntry {
  std::string id;      // trimmed, never blank
  std::string label;   // as written; the id when absent
  std::string blurb;   // empty when absent
  std::string prompt;  // empty when absent
  bool operator==(const PromptEntry&) const = default;
};

// One built-in sample of the menu. `prompt` is what the set-up step's sample action types when the
// prompt files give none; the menu's list and sample_prompt_body never read it.
struct BuiltinSample {
  std::string_view id;      // "thread-<topic>", also the set-up action's id
  std::string_view label;   // the menu's title, and the new thread's name
  std::string_view blurb;   // one sentence on what the sample shows
  std::string_view prompt;
};
// The fourteen built-in samples, in menu order.
std::span<const BuiltinSample> builtin_sample_prompts();

// One row of the menu's list.
struct SamplePromptRow {
  std::string id;
  std::string label;
  std::string blurb;
  bool operator==(const SamplePromptRow&) const = default;
};

// The records of one file of the configuration folder, in order (duplicate ids kept). A missing,
// unreadable or non-UTF-8 file, and a document that is not an array, give none silently; text
// that is not JSON gives none and one log line.
std::vector<PromptEntry> read_prompt_file(std::string_view file_name);

// The remote cache's records with the local file's laid over them: a local record replaces the
// first record of the same id in place, or is appended.
std::vector<PromptEntry> sample_prompt_overlay();

// The built-in samples with the overlay laid over them: an overlay record rewords the label and
// blurb of the first row of its id, or is appended as a new row. Always holds the built-in ids.
std::vector<SamplePromptRow> sample_prompts_effective();

// The prompt of the first overlay record with this id (byte for byte) whose prompt is not blank;
// none otherwise, so that a record without a prompt never silences a built-in one.
std::optional<std::string> sample_prompt_body(std::string_view id);

}  // namespace td::ai
