/*
 * Reads the sample prompt files, lays the local records over the remote ones and looks up a prompt
 * by id. Lookups go through the overlay, which reads both files through the same tolerant reader,
 * so one bad record or file does not hide the rest. The refresh of the remote list goes through a
 * process-wide slot and runs as a blocking job.
 */
#include "ai/sample_prompts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/ai.h"

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {

namespace {

// The fallback stands in for a missing member or one of another type; an empty string counts as
// written and is kept.
std::string text_member_or(const nlohmann::json& record, const char* name, const std::string& fallback) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::vector<PromptEntry> read_prompt_file(std::string_view file_name) {
  auto text = base::read_text_file(base::dirs_path(file_name));
  if (!text || !base::is_valid_utf8(*text)) return {};
  std::string_view body = *text;
  // A UTF-8 byte order mark is three bytes long, so a shorter text cannot hold one.
  if (body.size() > 2) body = base::strip_bom(body);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    base::log("[control] {} is not valid JSON ({}), ignoring it", file_name, e.what());
    return {};
  }
  std::vector<PromptEntry> entries;
  if (!doc.is_array()) return entries;
  for (const auto& record : doc) {
    if (!record.is_object()) continue;
    const auto id_member = record.find("id");
    if (id_member == record.end() || !id_member->is_string()) continue;
    // Ids are compared after trimming, so " review " in one file and "review" in the other name
    // the same prompt.
    const std::string id(base::trim_white_space(id_member->get_ref<const std::string&>()));
    if (id.empty()) continue;
    entries.push_back(PromptEntry{.id = id,
                                  .label = text_member_or(record, "label", id),
                                  .blurb = text_member_or(record, "blurb", {}),
                                  .prompt = text_member_or(record, "prompt", {})});
  }
  return entries;
}

std::vector<PromptEntry> sample_prompt_overlay() {
  std::vector<PromptEntry> merged = read_prompt_file(kRemotePromptsFile);
  for (auto& local : read_prompt_file(kLocalPromptsFile)) {
    // The search covers local records already merged, so when the local file repeats an id, its
    // last record stands. If the remote file repeats one, only the first of them is replaced.
    auto same = std::find_if(merged.begin(), merged.end(), [&](const PromptEntry& e) { return e.id == local.id; });
    if (same != merged.end()) {
      *same = std::move(local);
    } else {
      merged.push_back(std::move(local));
    }
  }
  return merged;
}

std::optional<std::string> sample_prompt_body(std::string_view id) {
  for (auto& entry : sample_prompt_overlay()) {
    // Trimming serves only the blank test. A blank record does not end the search, so a later
    // duplicate of the id can still answer.
    if (entry.id == id && !base::trim_white_space(entry.prompt).empty()) return std::move(entry.prompt);
  }
  return std::nullopt;
}

base::Slot<RemotePromptRefresh>& remote_prompt_refresh() {
  static base::Slot<RemotePromptRefresh> slot;
  return slot;
}

boost::asio::awaitable<RemotePromptList> refresh_remote_sample_prompts(std::uint64_t min_interval_seconds) {
  auto refresh = remote_prompt_refresh().get();
  // The job keeps the handle fetched above, so the slot is read once, before the job is posted.
  auto call = [refresh, min_interval_seconds] { return refresh->refresh(min_interval_seconds); };
  co_return co_await base::post_blocking("sample-prompts-refresh", std::move(call));
}

}  // namespace td::ai
