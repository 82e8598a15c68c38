#include "control/ai_threads_hints.h"

#include <initializer_list>
#include <string>

namespace td::control {
namespace {

nlohmann::json hint(std::string_view note, std::initializer_list<std::string_view> related) {
  nlohmann::json paths = nlohmann::json::array();
  for (auto path : related) paths.push_back(path);
  return {{"note", note}, {"related", std::move(paths)}};
}

constexpr std::string_view kParked =
    "AI Threads is parked (the on-startup setting is off and nothing has woken it this session). Read-only calls "
    "refuse by design while parked. A driving call (POST /ai-threads/new, or POST /ai-threads/run-prompt {new:true, "
    "prompt, submit}) is served one-shot without waking the session; only the panel's Activate button (POST "
    "/ai-threads/activate) arms the background machinery. Do not poll this endpoint hoping it changes.";
constexpr std::string_view kBusy =
    "The editor could not be walked in time: a human may be typing (delivery deliberately backs off), the workbench "
    "may still be starting, or calls are queued on the serialization gate. Retry in a few seconds with a 45s client "
    "timeout, optionally warming the tree first with GET /ai-threads?fresh=1. Calls QUEUE rather than parallelize, so "
    "do not hammer.";
constexpr std::string_view kTimedOut =
    "The editor did not answer within the internal cap. Give driving calls a 45s client timeout, retry ONCE after "
    "~10s, and if it repeats read GET /ai-threads/walk-report to see which editor contexts answered and why others "
    "were skipped.";
constexpr std::string_view kMissing =
    "Required field missing. run-prompt needs {prompt} plus ONE target: {tid} from GET /ai-threads, {sid} from GET "
    "/ai-threads/history, or {new:true} to create (add name/tags to stage identity; submit:false types without "
    "sending). GET /_manifest documents every route's args.";
constexpr std::string_view kNoIdentity =
    "This thread has no identity yet: a thread earns its id at its FIRST SUBMITTED prompt. Either submit once (POST "
    "/ai-threads/run-prompt {tid, prompt, submit:true}) and retry, or set the name at creation ({name} on "
    "/ai-threads/new or on run-prompt {new:true}), which attaches automatically when the id appears.";
constexpr std::string_view kNoTab =
    "The editor could not open a new conversation tab (the extension command may have reused the foreground tab, or "
    "the workbench is not ready). Retry once; if it repeats, GET /ai-threads/walk-report shows the editor state, and "
    "the td log records which open strategies were tried.";
constexpr std::string_view kResume =
    "Resume refuses rather than opening the wrong conversation. Verify the id via GET /ai-threads/history (a "
    "conversation currently OPEN is excluded from history by design; target its tid from GET /ai-threads instead).";
constexpr std::string_view kClose =
    "Close verifies the tab is actually gone before reporting ok. Re-read GET /ai-threads?fresh=1 for the live tid; "
    "TUI tabs get their 'terminate running processes?' dialog answered automatically.";
constexpr std::string_view kFailed =
    "Call failed. General posture: every /ai-threads call serializes through one gate, so use 45s client timeouts and "
    "retry once rather than parallelizing; GET /_manifest documents every route; GET /ai-threads/walk-report explains "
    "what the last editor walk saw.";
constexpr std::string_view kRunPrompt =
    "delivered_to is ground truth: the on-disk transcript(s) that GAINED this prompt text (empty right after "
    "submit:false typing, or if verification has not caught up; it is a diff, not a guess). For a {new:true} call, "
    "staged name/tags attach when the sid appears; confirm via GET /ai-threads.";
constexpr std::string_view kWait =
    "Long-poll returned because the tree changed. Loop this call instead of polling GET /ai-threads on a timer; it "
    "blocks until the next change.";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<nlohmann::json> ai_threads_hint_for(std::string_view path, const nlohmann::json& answer) {
  const bool failed = answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && !answer["ok"].get<bool>();
  if (!failed) {
    if (contains(path, "/run-prompt")) return hint(kRunPrompt, {"/ai-threads", "/ai-threads/history"});
    if (contains(path, "/wait")) return hint(kWait, {"/ai-threads"});
    return std::nullopt;
  }
  std::string err;
  if (answer.contains("error") && answer["error"].is_string()) {
    err = answer["error"].get<std::string>();
  } else if (const auto pointer = nlohmann::json::json_pointer("/inject/error");
             answer.contains(pointer) && answer[pointer].is_string()) {
    err = answer[pointer].get<std::string>();
  }
  if (contains(err, "not active")) return hint(kParked, {"/ai-threads/new", "/ai-threads/run-prompt"});
  if (contains(err, "workbench busy")) return hint(kBusy, {"/ai-threads?fresh=1", "/ai-threads/walk-report"});
  if (contains(err, "timed out")) return hint(kTimedOut, {"/ai-threads/walk-report", "/ai-threads?fresh=1"});
  if (contains(err, "missing 'prompt'") || contains(err, "missing 'tid'") || contains(err, "missing 'name'")) {
    return hint(kMissing, {"/_manifest", "/ai-threads", "/ai-threads/history"});
  }
  if (contains(err, "cannot be identified yet") || contains(err, "no identity")) {
    return hint(kNoIdentity, {"/ai-threads/run-prompt", "/ai-threads/new"});
  }
  if (contains(err, "did not produce a tid") || contains(err, "nothing was sent")) {
    return hint(kNoTab, {"/ai-threads/walk-report"});
  }
  if (contains(path, "/resume")) return hint(kResume, {"/ai-threads/history", "/ai-threads"});
  if (contains(path, "/close")) return hint(kClose, {"/ai-threads?fresh=1"});
  return hint(kFailed, {"/_manifest", "/ai-threads/walk-report"});
}

base::Slot<AiThreadsHints>& ai_threads_hints() {
  // One install point for the whole process: the AI threads hints, which tests replace.
  static base::Slot<AiThreadsHints> slot(AiThreadsHints{});
  return slot;
}
TD_LIST_SLOT(control, ai_threads_hints);

net::Response ai_threads_enrich_hints(std::string_view path, net::Response response) {
  auto content_type = response.headers.get("content-type");
  if (!content_type || !net::is_visible_ascii(*content_type) ||
      content_type->find("json") == std::string_view::npos) {
    return response;
  }
  AiThreadsHintFn source = ai_threads_hints().get()->source;
  if (!source) return response;
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.contains("_hints")) return response;
  std::optional<nlohmann::json> hints = source(path, value);
  if (!hints) return response;
  value["_hints"] = std::move(*hints);
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  response.headers.remove("content-length");
  return response;
}

}  // namespace td::control
