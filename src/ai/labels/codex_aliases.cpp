/*
 * Sends the Codex names found in the thread-name store to Codex, one after another, and removes
 * each one that is confirmed. The candidates come from a single reading of the store before the
 * first request. A refusal or an unconfirmed answer leaves the entry stored and the loop goes on
 * with the next.
 */
#include "ai/labels/codex_aliases.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "ai/labels/label_routes.h"
#include "ai/sessions/codex_native_thread.h"
#include "core/ai/thread_stores.h"
#include "base/log.h"
#include "base/text.h"

namespace td::ai {
namespace {

using nlohmann::json;

// Confirmed only by an answer that says ok and echoes the very name sent.
bool confirmed(const json& answer, const std::string& name) {
  // The comparison is by JSON type as well as value: an ok of 1 or "true" does not confirm, nor
  // does a missing member, which reads as null.
  return answer.is_object() && answer.value("ok", json()) == json(true) && answer.value("name", json()) == json(name);
}

std::string error_of(const json& answer) {
  const json error = answer.is_object() ? answer.value("error", json()) : json();
  return error.is_string() ? error.get<std::string>() : std::string("?");
}

}  // namespace

boost::asio::awaitable<void> codex_legacy_aliases_migrate(SessionScriptRunner scripts) {
  const json names = ai_threads_names();
  // Gathered from the copy in `names`, so a name stored while the requests run is not part of this
  // pass.
  std::vector<std::pair<std::string, std::string>> aliases;  // (id, name), in key order
  if (names.is_object()) {
    for (const auto& [key, value] : names.items()) {
      if (!key.starts_with("codex:") || !value.is_string()) continue;
      // The trimmed name is both what is sent and what the echo is compared with. A blank one is
      // neither sent nor counted. The prefix has six characters, so "codex:abc" leaves the id
      // "abc".
      std::string name(base::trim_white_space(value.get<std::string>()));
      if (!name.empty()) aliases.emplace_back(key.substr(6), std::move(name));
    }
  }
  int moved = 0, kept = 0;
  for (const auto& [id, name] : aliases) {
    const std::expected<json, Refusal> answer = co_await codex_native_thread(scripts, codex_rename_request(id, name));
    if (answer && confirmed(*answer, name)) {
      // Removed only after the confirmation: if the process stops between the two, the alias is
      // still stored and is merely sent again.
      ai_threads_name_set("codex:" + id, std::nullopt);
      ++moved;
      continue;
    }
    ++kept;
    base::log("[codex-names] kept the Tessaren name for {} (Codex did not confirm): {}", id,
              answer ? error_of(*answer) : answer.error().error);
  }
  base::log("[codex-names] legacy aliases: {} moved into Codex, {} kept for a later retry", moved, kept);
}

}  // namespace td::ai
