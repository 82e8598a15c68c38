/*
 * Finds the one chat frame that shows a given thread and types the prompt there, taking text from
 * the conversation on disk as proof that the frame is the right one. With a tid, typing through
 * the thread's web view is tried first, and the rest runs only if that gives nothing. Then the tab
 * is looked up and focused, fingerprints are cut from the matching conversation, and a probe is
 * repeated until exactly one frame qualifies. The probe's tag and web-view id carry that choice to
 * the typing script. Without fingerprints, the focused chat box is chosen instead.
 */
#include "ai/inject/inject_targeted.h"

#include <algorithm>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/inject/chat_box.h"
#include "ai/inject/inject_dom.h"
#include "ai/inject/scripts.h"
#include "ai/pages/census_script.h"
#include "ai/pages/chat_contexts.h"
#include "ai/sessions/claude_sessions.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/tab_focus.h"
#include "core/ai/thread_probes.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::size_t kFingerprintChars = 80;
// Counted in bytes after the cut to 80 characters: "ok, go" has 6 and is dropped, since so short a
// text could occur in many conversations.
constexpr std::size_t kFingerprintMinBytes = 8;

// The Claude conversations on disk as plain JSON, the form the fingerprints read.
boost::asio::awaitable<json> disk_sessions(const Delivery& delivery) {
  const ConversationRecords records = co_await ai_threads_disk_sessions(delivery.disk_sessions(), delivery.scripts());
  // Parsing without exceptions yields a discarded value on bad text. That is not an array, so the
  // caller treats it like an empty list and reads once more.
  co_return json::parse(records.dump(), nullptr, false);
}

std::string text_of(const json& value, const char* key) { return base::json_text_or(value, key, ""); }

// A missing or non-integer time counts as 0, which puts the session behind those with a real,
// later time.
std::int64_t mtime_of(const json& session) {
  const auto it = session.find("mtime");
  return it != session.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The frame the probe chose: its tag and its web-view id.
struct Chosen {
  std::string tag;
  // Serves only to find a direct route to the frame; without it the typing script is walked over
  // all contexts.
  std::optional<std::string> webview_id;
};

}  // namespace

// The form is one or more "g", then only digits and "t", with at least one "t": "g1t2" and
// "gg12t3" pass, "g12" has no "t" and "get" has a foreign letter. Such a key is an id that no
// conversation title would match, so the caller swaps it for the tab's label.
bool has_tab_id_form(std::string_view key) {
  if (!key.starts_with('g') || key.find('t') == std::string_view::npos) return false;
  std::size_t at = 0;
  while (at < key.size() && key[at] == 'g') ++at;
  for (; at < key.size(); ++at) {
    if (key[at] == 't') continue;
    if (key[at] < '0' || key[at] > '9') return false;
  }
  return true;
}

std::vector<std::string> inject_fingerprints(std::string_view key, const json& sessions) {
  // These point into `sessions`, which must stay unchanged while they are in use.
  std::vector<const json*> kept;
  if (sessions.is_array()) {
    for (const json& session : sessions) {
      if (!session.is_object()) continue;
      const auto title = session.find("title");
      if (title != session.end() && title->is_string() && ai_threads_title_prefix(key, title->get<std::string>())) {
        kept.push_back(&session);
      }
    }
  }
  // Newest first, with equal times kept in their given order: times 5, 9, 5 give 9, the first 5,
  // the second 5. This sets the order of the fingerprints, not which ones are made.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const json* a, const json* b) { return mtime_of(*a) > mtime_of(*b); });
  std::vector<std::string> titles;
  for (const json* session : kept) {
    std::string title = session->at("title").get<std::string>();
    // Conversations sharing a title count once: two called "Fix build" still yield fingerprints,
    // taken from the texts of both, while "Fix build" and "Fix build 2" make two titles and yield
    // none.
    if (std::find(titles.begin(), titles.end(), title) == titles.end()) titles.push_back(std::move(title));
  }
  // Also returned empty when no title matches, as for a new thread; the caller then goes by focus.
  std::vector<std::string> fingerprints;
  // Two conversations of different titles both match the key: their texts would not tell the
  // thread's frame from the other's.
  if (titles.size() != 1) return fingerprints;
  for (const json* session : kept) {
    const auto texts = session->find("texts");
    if (texts == session->end() || !texts->is_array()) continue;
    for (const json& text : *texts) {
      if (!text.is_string()) continue;
      std::string snippet(base::utf8_prefix(text.get_ref<const std::string&>(), kFingerprintChars));
      if (snippet.size() < kFingerprintMinBytes) continue;
      if (std::find(fingerprints.begin(), fingerprints.end(), snippet) == fingerprints.end()) {
        fingerprints.push_back(std::move(snippet));
      }
    }
  }
  return fingerprints;
}

std::string inject_probe_js(const std::vector<std::string>& fingerprints) {
  // The list is written as pure ASCII, and invalid UTF-8 is replaced rather than throwing, so odd
  // bytes in a transcript cannot stop the probe from being built.
  return script_body_call(inject_probe_script_source(),
                          {json(fingerprints).dump(-1, ' ', true, json::error_handler_t::replace)});
}

std::string inject_act_js(std::string_view tag, std::string_view prompt, bool submit) {
  // Every line feed is typed as a space.
  std::string flat(prompt);
  // Each line feed becomes its own space, so "a\n\nb" turns into "a", two spaces, "b". Carriage
  // returns stay.
  std::ranges::replace(flat, '\n', ' ');
  return script_body_call(inject_act_script_source(),
                          {js_text_literal(tag), js_text_literal(flat), submit ? "true" : "false"});
}

boost::asio::awaitable<std::expected<Typing, Refusal>> ai_threads_inject_targeted(Delivery& delivery,
                                                                                 std::optional<std::string> tid,
                                                                                 std::string key, std::string text,
                                                                                 bool submit, bool allow_focus,
                                                                                 CensusContext census_context) {
  const InjectTargetedOptions& timing = delivery.options().targeted;
  const webview::GateContext gate = census_context.gate;

  if (tid) {
    // Any result is final here, a refusal included; only an empty one goes on. No location is
    // passed, which is what lets a failed Claude thread come back empty.
    if (std::optional<Typing> outcome = co_await ai_threads_type_by_dom(delivery, *tid, text, submit, std::nullopt, census_context)) {
      co_return std::move(*outcome);
    }
  }

  // The key is compared with conversation titles further down, so an empty or id-like one is
  // replaced by the tab's label.
  if (tid && (key.empty() || has_tab_id_form(key))) {
    const json census = co_await delivery.census(census_context);
    bool taken = false;
    for (const json* row : census_thread_rows(census)) {
      // Only the first row with this tid is used. If it has no text label, the key stays as it
      // was.
      if (taken || text_of(*row, "tid") != *tid) continue;
      taken = true;
      const auto label = row->find("label");
      if (label != row->end() && label->is_string()) key = label->get<std::string>();
    }
  }

  {
    const json census = co_await delivery.census(census_context);
    bool found = false;
    bool instantiated = false;
    for (const json* row : census_thread_rows(census)) {
      const std::string label = text_of(*row, "label");
      // With a tid only that tid counts. Without one, the label and the key are matched both ways
      // round, so several tabs may match, and one live web view among them is enough to go on.
      const bool match = tid ? text_of(*row, "tid") == *tid
                             : ai_threads_label_match(label, key) || ai_threads_label_match(key, label);
      if (!match) continue;
      found = true;
      if (base::json_true(*row, "instantiated")) instantiated = true;
    }
    if (!found) {
      co_return std::unexpected(Refusal{RefusalCode::no_thread, fmt::format("no AI thread tab matching '{}'", key),
                                        {{"note", "GET /ai-threads lists the open threads and their labels."}}});
    }
    // The flag matters only for a tab without a live web view; an instantiated one passes with
    // either value.
    if (!instantiated && !allow_focus) {
      co_return std::unexpected(Refusal{
          RefusalCode::not_instantiated,
          "thread tab exists but is NOT instantiated (no live webview), and allow_focus=false",
          {{"note", "VS Code has not materialized this tab's webview; it must be focused once to instantiate. Re-call "
                    "with allow_focus=true (default) or POST /ai-threads/focus first."}}});
    }
    (void)co_await ai_threads_focus(delivery.clock(), delivery.tab_actions(), delivery.frames(), delivery.extension(), tid, key, gate);
    // The outcome of the focus is not looked at, because the probe below decides which frame
    // qualifies. The pause gives the tab time to render before that.
    co_await delivery.clock().sleep_for(timing.after_focus);
  }

  json sessions = co_await disk_sessions(delivery);
  // One more try before going on: with no conversations there are no fingerprints, and the choice
  // would fall to the focused box.
  if (!sessions.is_array() || sessions.empty()) {
    co_await delivery.clock().sleep_for(timing.disk_retry);
    sessions = co_await disk_sessions(delivery);
  }
  const std::vector<std::string> fingerprints = inject_fingerprints(key, sessions);
  const std::string probe = inject_probe_js(fingerprints);

  std::optional<Chosen> chosen;
  std::string note;
  for (int attempt = 1; attempt <= timing.attempts && !chosen; ++attempt) {
    const std::vector<json> answers = co_await ai_threads_collect_contexts(delivery.frames(), delivery.ctx_routes(), gate, probe);
    // These point into this round's `answers`, so the chosen frame's tag and id are copied out
    // before the round ends.
    std::vector<const json*> composers;
    for (const json& answer : answers) {
      if (base::json_true(answer, "td_probe") && base::json_true(answer, "composer")) composers.push_back(&answer);
    }
    std::vector<const json*> picked;
    // When there are fingerprints, focus is never a substitute: a focused frame without the
    // transcript is not picked.
    if (!fingerprints.empty()) {
      for (const json* frame : composers) {
        if (base::json_true(*frame, "fp_match")) picked.push_back(frame);
      }
      // Two frames showing the same transcript end the search at once, whereas no match is retried
      // because the transcript may not have rendered yet.
      if (picked.size() >= 2) {
        note = fmt::format("{} contexts render the target transcript (ambiguous; refusing to guess)", picked.size());
        break;
      }
      if (picked.empty()) {
        note = fmt::format("attempt {}: {} composer contexts, none renders the target transcript yet", attempt,
                           composers.size());
      }
    } else {
      for (const json* frame : composers) {
        if (base::json_true(*frame, "focus")) picked.push_back(frame);
      }
      // The active box is asked for only when none has focus. No focused box and one active box
      // gives a choice; two focused boxes do not fall back to it but lead to another attempt.
      if (picked.empty()) {
        for (const json* frame : composers) {
          if (base::json_true(*frame, "active_composer")) picked.push_back(frame);
        }
      }
      if (picked.size() != 1) {
        note = fmt::format("attempt {}: {} focused composer contexts (need exactly 1)", attempt, picked.size());
        picked.clear();
      }
    }
    if (picked.size() == 1) {
      const std::string webview_id = text_of(*picked.front(), "webview_id");
      chosen = Chosen{text_of(*picked.front(), "tag"),
                      webview_id.empty() ? std::nullopt : std::optional<std::string>(webview_id)};
      break;
    }
    co_await delivery.clock().sleep_for(timing.probe_retry);
  }

  // `note` holds the reason of the last round that failed, and a `fingerprint_candidates` of 0
  // shows that the choice went by focus.
  if (!chosen) {
    co_return std::unexpected(Refusal{
        RefusalCode::no_frame_chosen, std::string(kNoFrameChosen),
        {{"note",
          "Delivery is CONTENT-TARGETED: the webview must render text from the tab's own transcript before injection "
          "is allowed (wrong-thread injection is refused, not risked). A just-focused thread can need a few seconds to "
          "render; retry. Brand-new empty threads use the focused-composer path instead."}},
        json{{"detail", note}, {"fingerprint_candidates", fingerprints.size()}}});
  }

  const std::string act = inject_act_js(chosen->tag, text, submit);
  const std::string chosen_webview = chosen->webview_id.value_or(std::string());
  std::optional<json> result;
  // The direct route has three endings: a marked answer is the result, silence leads to the
  // refusal below, and an answer without the mark still allows the walk. The walk also runs when
  // no direct route is known.
  bool walk = true;
  if (ai_threads_webview_frame_known(delivery.ctx_routes(), chosen_webview)) {
    const std::optional<std::string> answer =
        co_await ai_threads_eval_in_webview(delivery.frames(), delivery.ctx_routes(), gate, chosen_webview, act);
    // Guards against typing twice: a frame that gave no answer may still have typed the prompt.
    if (!answer) walk = false;
    else if ((result = marked_answer(*answer, "td_act"))) walk = false;
  }
  if (walk) {
    base::log("[ai-threads] inject: no direct route to the chosen context (wid={}), walking all contexts",
              base::debug_form(chosen->webview_id));
    result = first_marked(co_await ai_threads_collect_contexts(delivery.frames(), delivery.ctx_routes(), gate, act), "td_act");
  }
  // Reached when the chosen frame stayed silent or when the walk brought back no marked answer.
  if (!result) {
    co_return std::unexpected(
        Refusal{RefusalCode::act_no_answer, std::string(kActNoAnswer),
                {{"note", "Rare race: re-call this endpoint; the probe re-identifies the context fresh each time."}}});
  }
  const auto ok = result->find("ok");
  // Only a boolean true counts; a missing `ok` or a number such as 1 is a failure.
  const bool typed = ok != result->end() && ok->is_boolean() && ok->get<bool>();
  // A script that answered with a failure still comes back as a Typing with its full answer under
  // `result`, not as a Refusal, so callers must read the code as well.
  co_return Typing{json{{"ok", typed},
                        {"result", *result},
                        {"targeting", fingerprints.empty() ? "focused-composer (new thread)" : "transcript-fingerprint"}},
                   typed ? TypingCode::typed : TypingCode::failed};
}

boost::asio::awaitable<json> ai_threads_inject_impl(Delivery& delivery, std::optional<std::string> tid, std::string key, std::string text,
                                                    bool submit, bool allow_focus, CensusContext context) {
  std::expected<Typing, Refusal> outcome = co_await ai_threads_inject_targeted(delivery, std::move(tid), std::move(key),
                                                                               std::move(text), submit, allow_focus, context);
  // Both kinds of failure end as plain JSON here: a refusal as its answer, a failed typing as its
  // record.
  co_return outcome ? outcome->record() : outcome.error().answer();
}

}  // namespace td::ai
