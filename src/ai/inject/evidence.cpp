/*
 * Finds out which conversation really received a prompt by looking in the transcripts rather than
 * trusting the typing. A snapshot is taken under a fresh token before the prompt is sent, and
 * later scans pass that token with a short needle cut from the prompt to learn which transcript
 * files gained it. Both scans run as Python scripts through one runner and take turns on the lock
 * in PromptScans. The poll turns the gained paths into records with titles, from which the session
 * ids are read. The verdict functions weigh such ids against the intended targets and word the
 * result.
 */
#include "ai/inject/evidence.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "ai/inject/scripts.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::size_t kNeedleChars = 60;
constexpr std::size_t kFirstSegmentEnough = 16;

// JSON has to escape control characters, quotes and backslashes inside a string, so text holding
// one is spelled differently in a JSON transcript. A needle cut at them avoids that difference.
bool cuts_segment(char32_t value) { return value < 32 || value == U'"' || value == U'\\'; }

// Joins several lambdas into one visitor for std::visit. With no catch-all lambda among them, a
// new verdict alternative fails to compile until it gets its own case.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// Splits the prompt at the characters that cuts_segment names, trims each piece and caps it at 60
// characters. The first piece wins if it has at least 16 characters, otherwise the longest does.
// For example, Fix "a.cpp" now please gives pieces of 3, 5 and 10 characters, so the needle is:
// now please.
std::string prompt_needle(std::string_view prompt) {
  std::vector<std::string_view> segments;
  auto keep_segment = [&segments](std::string_view segment) {
    segment = base::utf8_prefix(base::trim_white_space(segment), kNeedleChars);
    if (!segment.empty()) segments.push_back(segment);
  };
  std::size_t begin = 0;
  for (std::size_t at = 0; at < prompt.size();) {
    const base::Utf8Char c = base::decode_utf8(prompt, at);
    if (cuts_segment(c.value)) {
      keep_segment(prompt.substr(begin, at - begin));
      begin = at + c.length;
    }
    at += c.length;
  }
  keep_segment(prompt.substr(begin));
  // Reached when the prompt is empty or holds nothing but white space and cut characters; the
  // needle is then the raw start of the prompt, which may itself be empty.
  if (segments.empty()) return std::string(base::utf8_prefix(prompt, kNeedleChars));
  if (base::utf8_length(segments.front()) >= kFirstSegmentEnough) return std::string(segments.front());
  std::string_view longest;
  std::size_t longest_chars = 0;
  for (std::string_view segment : segments) {
    const std::size_t chars = base::utf8_length(segment);
    // With >= the later of two equally long pieces wins.
    if (chars >= longest_chars) {
      longest = segment;
      longest_chars = chars;
    }
  }
  return std::string(longest);
}

// The time is in hex and the sequence in decimal, so 255 and 3 give ff-3. The sequence keeps two
// tokens apart when the clock reads the same for both.
std::string prompt_snapshot_token(std::uint64_t unix_nanos, std::uint64_t sequence) {
  return fmt::format("{:x}-{}", unix_nanos, sequence);
}

std::string prompt_scan_command(std::string_view script, const nlohmann::json& args, int kill_secs) {
  // The arguments are one base64 word (nothing a shell reads specially), the program a quoted
  // here-document: neither is ever read as shell text.
  const std::string word =
      args.is_null() ? std::string() : " " + base::base64_encode(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The lone dash makes python3 read its program from standard input, which leaves the base64 word
  // as its first argument. The script must not contain a line that is just TDPYEOF, since that
  // would end the here-document early.
  const std::string wrapped =
      fmt::format("timeout -s KILL {} python3 -{} <<'TDPYEOF'\n{}\nTDPYEOF", kill_secs, word, script);
  return bash_pipe_command(wrapped);
}

// One entry that is not a string discards the whole list. A failed scan and a scan that found
// nothing both come back empty, so callers cannot tell them apart.
std::vector<std::string> gained_paths_from(std::optional<std::string> last_line) {
  if (!last_line) return {};
  const auto list = nlohmann::json::parse(*last_line, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return {};
  std::vector<std::string> paths;
  for (const auto& path : list) {
    if (!path.is_string()) return {};
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

boost::asio::awaitable<std::optional<std::string>> prompt_scan_exec(PromptScans& scans,
                                                                   const SessionScriptRunner& scripts, std::string script,
                                                                   nlohmann::json args, PromptScanLimits limits) {
  // The guard lives until the coroutine ends, so the next scan starts only after this one's output
  // is taken. Time spent waiting here does not count against limits.limit, which is passed to the
  // run alone.
  base::AsyncMutex::Guard guard = co_await scans.lock.lock();
  const auto ran = co_await run_session_script(scripts, "prompt scan",
                                               prompt_scan_command(script, args, limits.kill_secs), limits.limit);
  if (!ran || !*ran) co_return std::nullopt;
  std::string line = last_output_line(**ran);
  if (line.empty()) co_return std::nullopt;
  co_return line;
}

boost::asio::awaitable<PromptSnapshot> ai_threads_prompt_snapshot(PromptScans& scans, const base::Clock& clock,
                                                                  const SessionScriptRunner& scripts) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t sequence = scans.seq.fetch_add(1);
  std::string token = prompt_snapshot_token(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, sequence);
  nlohmann::json args{{"token", token}};
  const std::optional<std::string> answer =
      co_await prompt_scan_exec(scans, scripts, std::string(prompt_snapshot_script_source()), std::move(args));
  // Any other answer, or none, yields an empty snapshot, and ai_threads_prompt_gained then returns
  // no paths without running a scan.
  if (answer != "ok") co_return PromptSnapshot{};
  co_return PromptSnapshot{std::move(token)};
}

boost::asio::awaitable<std::vector<std::string>> ai_threads_prompt_gained(PromptScans& scans,
                                                                          const SessionScriptRunner& scripts,
                                                                          std::string prompt, PromptSnapshot snapshot) {
  if (snapshot.is_empty()) co_return std::vector<std::string>{};
  // Base64 carries the needle's exact bytes through the JSON dump, which would replace invalid
  // UTF-8.
  nlohmann::json args{{"token", *snapshot.token}, {"needle", base::base64_encode(prompt_needle(prompt))}};
  co_return gained_paths_from(
      co_await prompt_scan_exec(scans, scripts, std::string(prompt_gained_script_source()), std::move(args)));
}

// Returns null when the check does not apply and an empty array when it ran and found nothing. The
// pause comes before each scan, so the default 4 tries at 1500 ms wait 6 s in all, plus the scans'
// own time. The first scan with a gain ends the poll, so transcripts that gain the prompt later
// are not reported.
boost::asio::awaitable<json> delivery_evidence_poll(Delivery& delivery, std::string prompt, PromptSnapshot snapshot,
                                                    bool applicable) {
  if (!applicable) co_return json(nullptr);
  const EvidenceOptions& timing = delivery.options().evidence;
  for (int attempt = 0; attempt < timing.tries; ++attempt) {
    co_await delivery.clock().sleep_for(timing.gap);
    const std::vector<std::string> gained = co_await ai_threads_prompt_gained(delivery.prompt_scans(), delivery.scripts(), prompt, snapshot);
    if (gained.empty()) continue;
    const ConversationRecords records = co_await ai_threads_disk_sessions(delivery.disk_sessions(), delivery.scripts());
    std::vector<json> sessions;
    if (records.is_array()) {
      // The trip through text rebuilds each record as the plain json type that hits_with_titles
      // takes.
      for (const auto& record : records) sessions.push_back(json::parse(record.dump(), nullptr, false));
    }
    co_return json(hits_with_titles(gained, sessions));
  }
  co_return json::array();
}

bool delivered_to_titled(const json& delivered_to) {
  if (!delivered_to.is_array()) return false;
  for (const json& entry : delivered_to) {
    if (entry.is_object() && base::json_nonempty_text(entry, "title")) return true;
  }
  return false;
}

// Keeps the order of the paths and gives one hit for each, with a null title when no session
// matches. The first session with the same path decides, even if it has no title.
std::vector<json> hits_with_titles(const std::vector<std::string>& paths, const std::vector<json>& sessions) {
  std::vector<json> hits;
  hits.reserve(paths.size());
  for (const std::string& path : paths) {
    json title = nullptr;
    for (const json& session : sessions) {
      if (base::json_text(session, "jsonl") != path) continue;
      if (const auto found = session.find("title"); found != session.end()) title = *found;
      break;
    }
    hits.push_back(json{{"jsonl", path}, {"title", std::move(title)}});
  }
  return hits;
}

// One gained id equal to a target, ignoring case, is enough for delivered, even when other
// conversations gained the prompt too. Gains count only if the prompt was both typed and
// submitted; otherwise the flags alone decide.
SidDeliveryVerdict gate_sid_delivery_verdict(const std::vector<std::string>& targets,
                                             const std::vector<std::string>& gained, bool typed, bool submitted) {
  if (typed && submitted && !gained.empty()) {
    const bool ours = std::ranges::any_of(gained, [&](const std::string& id) {
      return std::ranges::any_of(targets, [&](const std::string& target) { return base::iequals(id, target); });
    });
    if (ours) return SidDelivered{};
    return SidMisrouted{gained};
  }
  if (!typed) return SidNotTyped{};
  if (submitted) return SidUnconfirmed{};
  return SidPrefilled{};
}

// Both a confirmed delivery and a prefilled box end as "delivered"; the fields confirmed: true and
// submitted: false tell them apart.
SidVerdictEnd sid_verdict_end(const SidDeliveryVerdict& verdict, const std::string& sid) {
  return std::visit(
      Overload{
          [](const SidDelivered&) {
            return SidVerdictEnd{"delivered",
                                 {{"confirmed", true},
                                  {"_hints", {{"note", "Confirmed: the prompt is in this conversation's own transcript."}}}}};
          },
          [&](const SidMisrouted& m) {
            std::string joined;
            for (const std::string& id : m.gained) joined += (joined.empty() ? "" : ", ") + id;
            return SidVerdictEnd{
                "misrouted",
                {{"misrouted", true},
                 {"error", fmt::format("the prompt appeared in {} instead of {}", joined, sid)},
                 {"_hints",
                  {{"note", "Do not resend blindly: delivered_to names the conversation that received it. Tell that "
                            "thread to ignore it, then retry."}}}}};
          },
          [&](const SidUnconfirmed&) {
            // The 6 s in the message is fixed text that equals the default tries times gap in
            // EvidenceOptions; it does not follow changes to those options.
            return SidVerdictEnd{
                "submit_unconfirmed",
                {{"typed", true},
                 {"submitted", true},
                 {"error",
                  fmt::format("sent from {}'s own chat box, but its transcript did not show the prompt within 6 s", sid)},
                 {"_hints",
                  {{"note", "A busy thread can take the prompt late. Before resending, search that conversation's "
                            "transcript for the text; a blind resend can deliver it twice."}}}}};
          },
          [](const SidPrefilled&) {
            return SidVerdictEnd{
                "delivered",
                {{"submitted", false},
                 {"_hints",
                  {{"note",
                    "Left in this conversation's own chat box (submit:false), read back there before returning."}}}}};
          },
          [](const SidNotTyped&) {
            return SidVerdictEnd{
                "failed",
                {{"error", "the conversation's own chat box did not take the text: nothing was sent"},
                 {"_hints",
                  {{"note", "Nothing was sent anywhere else either. inject shows what the chat box held. If the "
                            "editor was busy, the text may sit unsent in another tab's chat box; check before "
                            "retrying."}}}}};
          },
      },
      verdict);
}

// Takes the file name without its extension as the session id, so /p/abc.jsonl gives abc. Null
// gains and records without a text path are skipped.
std::vector<std::string> delivered_to_sids(const json& gains) {
  std::vector<std::string> out;
  if (!gains.is_array()) return out;
  for (const json& record : gains) {
    // The contains test must come before the indexing, because operator[] on a const json requires
    // the key to exist.
    if (!record.is_object() || !record.contains("jsonl") || !record["jsonl"].is_string()) continue;
    const std::string& path = record["jsonl"].get_ref<const std::string&>();
    const std::size_t cut = path.find_last_of("/\\");
    const std::string segment = cut == std::string::npos ? path : path.substr(cut + 1);
    if (segment.size() >= 6 && segment.ends_with(".jsonl")) out.push_back(segment.substr(0, segment.size() - 6));
  }
  return out;
}

}  // namespace td::ai
