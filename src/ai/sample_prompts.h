#pragma once

// The sample prompts' files in the configuration folder: "sample-prompts-remote.json" (the cached
// remote list, written only by its refresh) and "sample-prompts.json" (edited by hand), each a JSON
// array of {id, label, blurb, prompt} records. The local file's records lie over the remote ones by
// id. Every call reads the files anew and keeps nothing in memory.

#include <optional>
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

// The records of one file of the configuration folder, in order (duplicate ids kept). A missing,
// unreadable or non-UTF-8 file, and a document that is not an array, give none silently; text
// that is not JSON gives none and one log line.
std::vector<PromptEntry> read_prompt_file(std::string_view file_name);

// The remote cache's records with the local file's laid over them: a local record replaces the
// first record of the same id in place, or is appended.
std::vector<PromptEntry> sample_prompt_overlay();

// The prompt of the first overlay record with this id (byte for byte) whose prompt is not blank;
// none otherwise, so that a record without a prompt never silences a built-in one.
std::optional<std::string> sample_prompt_body(std::string_view id);

}  // namespace td::ai
