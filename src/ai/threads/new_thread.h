#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/ai/refusal.h"

// Opening a new AI thread: one new conversation tab of one agent kind, with proof that it opened.
// The handler chooses the kind, stages the caller's name and tags and hands the request to the
// path of that kind; the paths live in files of their own.

namespace td::ai {

class NewThreads;

// The request as the handler passes it on to the open paths.
struct NewThreadRequest {
  std::string kind;                        // "claude", "codex", "kimi" or "antigravity"
  bool from_default = false;               // the kind came from the user's default
  std::optional<std::string> staged_key;   // the staged label holding the name and tags
  std::string name;                        // trimmed; empty when none
  std::vector<std::string> tags;
  bool fast = false;                       // as requested; honoured only when nothing is staged
};

// What a request asks for, read against the settings.
struct NewThreadAsk {
  std::string kind;        // the request's `type` when a non-empty text, else the default
  bool from_default = false;
  std::string default_ai;  // the settings' `default_ai` when a text (even empty), else "claude"
  std::string name;        // trimmed; empty when none
  std::vector<std::string> tags;  // the text elements of `tags`, in order, as given
  bool fast = false;
  bool operator==(const NewThreadAsk&) const = default;
};
// A body that is not an object reads as the empty object.
NewThreadAsk read_new_thread_ask(const nlohmann::json& body, const nlohmann::json& settings);

// The whole request: the open's answer (one JSON object, `ok` false when the open failed), or why
// no open was tried or none could be proved.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_new_any(NewThreads& threads,
                                                                                 nlohmann::json body);

// The answer's `staged` member: null without a key, else its name, tags and note.
nlohmann::json staged_answer(const std::optional<std::string>& key, const std::string& name,
                             const std::vector<std::string>& tags, bool bound);

// The resources of `after`, in order, that are non-empty, not exactly "new" and not in `before`.
std::vector<std::string> new_tab_resources(const std::vector<std::string>& after,
                                           const std::vector<std::string>& before);
std::vector<std::string> new_tab_resources(const std::vector<std::string>& after, const std::set<std::string>& before);

// The agent's own extension command, with proof (claude, codex, kimi): the answer, why no tab was
// opened (an AI without a command, Claude's commands that opened none), or none when no Codex or
// Kimi tab was proved (the handler then runs the fallback).
boost::asio::awaitable<std::optional<std::expected<nlohmann::json, Refusal>>> open_by_extension_command(
    NewThreads& threads, NewThreadRequest request);

// The keybinding and palette fallback for Codex and Kimi; always an answer.
boost::asio::awaitable<nlohmann::json> open_by_fallback(NewThreads& threads, NewThreadRequest request);

// A new Antigravity conversation through the velk-vscode extension API; always an answer.
boost::asio::awaitable<nlohmann::json> open_antigravity(const NewThreads& threads);

}  // namespace td::ai
