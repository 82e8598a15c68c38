/*
 * Turns one request into an open on the path of its agent kind. Body and settings are first read
 * into a single ask, the kind's extension is healed, and the name and tags are staged under a key.
 * Claude, Codex and Kimi then try their extension command, and only Codex and Kimi go on to the
 * fallback when that gives no answer. The staged key ties the steps together: the command and
 * fallback paths take it over with the request, while exits that use neither drop it here. Those
 * paths also call back into the answer and tab-list helpers below.
 */
#include "ai/threads/new_thread.h"

#include <fmt/format.h>

#include "core/ai/job_state/job_table.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/extension_checks.h"
#include "ai/threads/new_threads.h"
#include "base/json_read.h"
#include "base/text.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kPendingNote =
    "The new tab is being identified in the background; the name and tags are written to that tab's conversation "
    "only, and dropped if the tab cannot be identified within 2 minutes.";
constexpr std::string_view kBoundNote =
    "Bound to the tab this call opened: written to that tab's conversation once it has an id (after its first "
    "prompt), and never to any other tab. Read them back on its /ai-threads row.";

// Stages the name and tags under a fresh key, or nothing when there are neither.
std::optional<std::string> stage_label(const base::Clock& clock, const NewThreadAsk& ask) {
  // No key means that nothing was stored, and the later steps read it that way. A tag that is an
  // empty text still counts, so `tags: [""]` alone stages a label.
  if (ask.name.empty() && ask.tags.empty()) return std::nullopt;
  std::string key = ai_new_uuid();
  staged_label_stage(StagedLabel{.key = key,
                                 .ai = ask.kind,
                                 .name = ask.name,
                                 .tags = ask.tags,
                                 .res = std::nullopt,
                                 .created_ms = clock.unix_ms()});
  return key;
}

// Accepts the missing key too, so the exits below can call it without testing whether anything was
// staged.
void drop_label(const std::optional<std::string>& key) {
  if (key) staged_label_drop(*key);
}

}  // namespace

NewThreadAsk read_new_thread_ask(const json& body, const json& settings) {
  static const json empty = json::object();
  const json& request = body.is_object() ? body : empty;
  NewThreadAsk ask;
  // An empty `default_ai` is kept as it is. A request without a type then has an empty kind and
  // ends as unknown_type.
  ask.default_ai = base::json_text(settings, "default_ai").value_or("claude");
  const std::optional<std::string> type = base::json_text(request, "type");
  // With default_ai "codex", both {} and {"type": ""} give kind "codex" and from_default true.
  ask.from_default = !type || type->empty();
  ask.kind = ask.from_default ? ask.default_ai : *type;
  if (const auto name = base::json_text(request, "name")) ask.name = std::string(base::trim_white_space(*name));
  if (const json* tags = base::json_member(request, "tags"); tags && tags->is_array()) {
    // Elements that are not text are skipped without failing the request, and the others are not
    // trimmed: [" a", 3] gives {" a"}.
    for (const json& tag : *tags) {
      if (tag.is_string()) ask.tags.push_back(tag.get<std::string>());
    }
  }
  ask.fast = base::json_true(request, "fast");
  return ask;
}

json staged_answer(const std::optional<std::string>& key, const std::string& name,
                   const std::vector<std::string>& tags, bool bound) {
  if (!key) return nullptr;
  // A label that has only tags reports its name as null, not as an empty text.
  return json{{"name", name.empty() ? json() : json(name)},
              {"note", bound ? kBoundNote : kPendingNote},
              {"tags", tags}};
}

std::vector<std::string> new_tab_resources(const std::vector<std::string>& after,
                                           const std::vector<std::string>& before) {
  return new_tab_resources(after, std::set<std::string>(before.begin(), before.end()));
}

std::vector<std::string> new_tab_resources(const std::vector<std::string>& after,
                                           const std::set<std::string>& before) {
  std::vector<std::string> fresh;
  // Repeats in `after` are kept: {"a", "b", "b"} against {"a"} gives {"b", "b"}, which fails the
  // fallback's test for exactly one new tab.
  for (const auto& resource : after) {
    // A blank agent tab ("new") can never be told apart from another one.
    if (resource.empty() || resource == "new" || before.contains(resource)) continue;
    fresh.push_back(resource);
  }
  return fresh;
}

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_new_any(NewThreads& threads, json body) {
  const NewThreadAsk ask = read_new_thread_ask(body, ai_threads_settings());
  co_await ai_heal_deleted_extension(threads, ask.kind);
  // Staged after the heal, so created_ms does not include the time spent waiting for it. The kind
  // has not been checked yet, which is why the exits for other kinds have a label to drop.
  const std::optional<std::string> key = stage_label(threads.clock(), ask);

  NewThreadRequest request{.kind = ask.kind,
                           .from_default = ask.from_default,
                           .staged_key = key,
                           .name = ask.name,
                           .tags = ask.tags,
                           .fast = ask.fast};
  if (ask.kind == "claude" || ask.kind == "codex" || ask.kind == "kimi") {
    // The request is passed as a copy because the fallback may still need it whole.
    std::optional<std::expected<json, Refusal>> answer = co_await open_by_extension_command(threads, request);
    // A held value is final whether it is an answer or a refusal; only an empty optional lets the
    // fallback run.
    if (answer) co_return std::move(*answer);
    if (ask.kind != "claude") co_return co_await open_by_fallback(threads, std::move(request));
    // Claude never goes on to keys or the palette: its chord can reach the browser's own
    // shortcuts. The command path always answers for Claude; should it not, nothing was opened.
    drop_label(key);
    co_return std::unexpected(Refusal{RefusalCode::no_claude_fallback,
                                      "no Claude tab was proved and Claude has no fallback",
                                      nullptr,
                                      {{"type", "claude"}}});
  }
  if (ask.kind == "antigravity") {
    // Antigravity conversations have no identity a name could be written under.
    drop_label(key);
    co_return co_await open_antigravity(threads);
  }
  drop_label(key);
  co_return std::unexpected(Refusal{RefusalCode::unknown_type,
                                    fmt::format("unknown type '{}' (claude|codex|kimi|antigravity, or omit it to use "
                                                "the user's default)",
                                                ask.kind),
                                    nullptr,
                                    {{"default_ai", ask.default_ai}}});
}

}  // namespace td::ai
