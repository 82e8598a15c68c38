/*
 * Finds the Kimi session behind a tab title. The live panels are asked first over the extension's
 * HTTP port, and only if they give nothing does a workspace script list the stored sessions for a
 * looser match on prompt and title. The cached form wraps this search and remembers hits and
 * misses by title, each for its own time. The cache is guarded by a mutex that is not held during
 * the search.
 */
#include "ai/sessions/kimi_sessions.h"

#include <map>
#include <mutex>

#include "ai/sessions/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "base/utf8.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"

namespace td::ai {

namespace {

using nlohmann::json;

// The title without the blanks, full stops and ellipses a tab strip leaves where it cut it.
std::string_view without_cut_marks(std::string_view text) {
  // Characters are taken off the end one at a time. The inner loop steps back to the start of the
  // last one, since an ellipsis takes three bytes in UTF-8. "Fix the bug. …" becomes "Fix the
  // bug", and a title made only of such marks becomes empty.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && !base::is_utf8_boundary(text, start)) --start;
    const char32_t last = base::decode_utf8(text, start).value;
    if (last != U'.' && last != U'\u2026' && !base::is_white_space(last)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string text_member(const json& object, const char* key) { return base::json_text_or(object, key, ""); }

// A matching record without a text id gives none, and the callers return that at once without
// trying later records.
std::optional<KimiSid> decided_by(const json& record, std::string_view source) {
  const auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return std::nullopt;
  return KimiSid{id->get<std::string>(), std::string(source)};
}

std::optional<KimiSid> panel_match(const KimiPanelReach& panels, const std::string& title,
                                   std::chrono::milliseconds limit) {
  workspace::ExtensionExchange exchange;
  exchange.port = panels.port();
  exchange.path = "/ai/panels";
  exchange.total_limit = limit;
  const auto peers = panels.peers();
  const auto answer = workspace::extension_exchange(*peers, exchange);
  if (!answer) return std::nullopt;
  const json body = json::parse(answer->body, nullptr, false);
  if (!body.is_object() || !body.contains("panels") || !body["panels"].is_array()) return std::nullopt;
  // The title should not be blank here, because a panel without a title reads as empty text and
  // would match it.
  const std::string_view wanted = base::trim_white_space(title);
  for (const auto& panel : body["panels"]) {
    // Only the outer blanks are ignored: letter case counts and a shortened title does not match.
    // Such titles are left to the index search.
    if (base::trim_white_space(text_member(panel, "title")) != wanted) continue;
    const auto session = panel.find("session");
    // The first panel with the title decides. If it has no session yet, the answer is none and
    // ai_threads_kimi_sid_for goes on to the index.
    if (session == panel.end() || !session->is_string()) return std::nullopt;
    return KimiSid{session->get<std::string>(), std::string(kKimiFromPanel)};
  }
  return std::nullopt;
}

}  // namespace

std::string_view kimi_index_script() { return kimi_index_script_source(); }

// Lowers the case and turns each run of white space into one space, with none at either end: "
// Fix\n THE  bug " becomes "fix the bug".
std::string kimi_normalised(std::string_view text) {
  const std::string lowered = base::unicode_lower(text);
  std::string out;
  bool blank = false;
  for (std::size_t at = 0; at < lowered.size();) {
    const auto c = base::decode_utf8(lowered, at);
    if (base::is_white_space(c.value)) {
      // A blank is only noted here and written before the next visible character, which drops
      // leading and trailing ones.
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(lowered, at, c.length);
    }
    at += c.length;
  }
  return out;
}

std::optional<KimiSid> kimi_sid_from_index(std::string_view tab_title, const json& records) {
  if (!records.is_array()) return std::nullopt;
  const std::string wanted = kimi_normalised(without_cut_marks(tab_title));
  // An empty text is a prefix of everything and would match the first record that has a prompt.
  if (wanted.empty()) return std::nullopt;
  for (const auto& record : records) {
    const std::string prompt = kimi_normalised(text_member(record, "prompt"));
    // Either text may be the shorter one: a tab cut to "fix the lo" matches the prompt "fix the
    // login", and a stored prompt "fix the" matches the tab "fix the login".
    if (!prompt.empty() && (prompt.starts_with(wanted) || wanted.starts_with(prompt))) {
      return decided_by(record, kKimiFromPrompt);
    }
  }
  // Titles get a pass of their own after all prompts, so a prompt match in the last record beats a
  // title match in the first. Here only the tab's text may be the shortened one.
  for (const auto& record : records) {
    const std::string title = kimi_normalised(text_member(record, "title"));
    if (!title.empty() && title.starts_with(wanted)) return decided_by(record, kKimiFromTitle);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<KimiSid>> kimi_sid_from_panels(KimiPanelReach panels, std::string title,
                                                                    KimiLookupLimits limits) {
  // The blocking job holds its own copy of whom it asks: the caller's may go while it runs.
  auto ask = [panels = std::move(panels), title = std::move(title), limit = limits.panels] {
    return panel_match(panels, title, limit);
  };
  co_return co_await base::post_blocking("kimi panels", std::move(ask));
}

boost::asio::awaitable<std::optional<KimiSid>> ai_threads_kimi_sid_for(const SessionScriptRunner& scripts,
                                                                       const KimiPanelReach& panels, std::string title,
                                                                       KimiLookupLimits limits) {
  if (base::trim_white_space(title).empty()) co_return std::nullopt;
  if (auto found = co_await kimi_sid_from_panels(panels, title, limits)) co_return found;
  const auto output = co_await run_session_script(scripts, "kimi index", python_heredoc_command(kimi_index_script()),
                                                  limits.index);
  if (!output || !*output) co_return std::nullopt;
  const auto records = last_line_json_list(**output);
  if (!records) co_return std::nullopt;
  // The list keeps its members in written order, a different JSON type from the one the matcher
  // takes; writing it out and parsing it again converts it.
  co_return kimi_sid_from_index(title, json::parse(records->dump()));
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_kimi_sid_cached(const base::Clock& clock, KimiSidReach reach,
                                                                              std::string title,
                                                                              KimiLookupLimits limits) {
  // The key ignores case and outer blanks only, so two tabs that differ in inner spacing or cut
  // marks have separate entries. The search itself gets the title as given.
  const std::string key = base::unicode_lower(base::trim_white_space(title));
  if (key.empty()) co_return std::nullopt;
  auto& cache = reach.cache;
  {
    // The lock ends with this block, before the search suspends the coroutine. Two callers with
    // the same title may therefore both search, and the one that finishes last sets the entry.
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.value.find(key); it != cache.value.end()) {
      const auto age = clock.now() - it->second.at;
      // A remembered miss is an answer too: while it is younger than `miss_ttl` it returns none
      // without a new search.
      if (age < (it->second.sid ? limits.hit_ttl : limits.miss_ttl)) co_return it->second.sid;
    }
  }
  const auto found = co_await ai_threads_kimi_sid_for(reach.scripts, reach.panels, std::move(title), limits);
  std::optional<std::string> sid;
  if (found) sid = found->first;
  std::lock_guard lock(cache.mutex);
  // The age counts from the end of the search, not its start. A miss also replaces an expired hit.
  cache.value[key] = {sid, clock.now()};
  co_return sid;
}

base::Guarded<KimiSidCache>& process_kimi_sids() {
  static base::Guarded<KimiSidCache> cache;  // a process-wide cache of the one workspace's Kimi sessions by title
  return cache;
}

}  // namespace td::ai
