/*
 * Keeps, per workspace machine, the notes of which agents are signed in and installed, and turns
 * them into the bar text that is written into the workspace. Probes and verbs report through
 * bar_note and facts_note; both end in republish, which rebuilds the text, compares it with the
 * recorded one and starts a publication only on a change. The lists live in Memory, each under its
 * own mutex, and no mutex is held across an await. Separately, facts measures what the agents
 * occupy by running a script in the workspace, and keeps a successful answer for a while.
 */
#include "agents/harness/bar_facts.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agents/harness/catalog.h"
#include "agents/harness/exec_client.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/providers.h"
#include "agents/harness/request_inputs.h"
#include "agents/harness/scripts.h"
#include "agents/harness/upkeep.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/base64.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/telemetry/telemetry.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

// The note below tells callers "Cached 120 s", so the two have to change together.
constexpr auto kFactsFresh = std::chrono::seconds(120);
constexpr std::string_view kFactsNote =
    "Per AI: extension folder (id, version, bytes), cli (wrapper onto the extension's bundled binary = no extra bytes, "
    "or standalone), data dirs, total_bytes, shared_auth (one sign-in covers extension + CLI). Cached 120 s; "
    "?fresh=1 re-measures.";

// Hands out a copy, so the caller can read it after the lock is released. No entry means that
// nothing was noted yet, which differs from an entry whose extension is unknown.
std::optional<BarMemory::FactsEntry> facts_entry(Memory& memory, std::string_view machine, std::string_view key) {
  auto& s = memory.bar;
  std::lock_guard lock(s.facts.mutex);
  for (const BarMemory::FactsEntry& e : s.facts.value) {
    if (e.machine == machine && e.key == key) return e;
  }
  return std::nullopt;
}

// Records follow the provider table's order, not the order in which notes arrived. That keeps the
// text stable, which republish relies on when it compares texts.
json agent_records(Memory& memory, std::string_view machine, const std::vector<std::string>& authed) {
  json records = json::array();
  for (const Provider& p : providers()) {
    const auto entry = facts_entry(memory, machine, p.key);
    // Three outcomes: true, false, or null when the state is unknown or no facts were noted yet. A
    // missing entry gives cli false but extension null.
    json extension = entry && entry->extension ? json(*entry->extension) : json();
    records.push_back({{"authed", std::ranges::find(authed, p.key) != authed.end()},
                       {"cli", entry && entry->cli},
                       {"extension", std::move(extension)},
                       {"extension_id", p.ext_ids.empty() ? json() : json(p.ext_ids.front())},
                       {"key", p.key}});
  }
  return records;
}

// Counts a signed-in agent as installed even when its facts are missing or say otherwise. An
// extension of unknown state does not count as present. Both lists describe the "default" machine,
// and republish calls this for that machine alone.
void report_telemetry(Memory& memory) {
  const std::vector<std::string> signed_in = bar_authed(memory, "default");
  std::vector<std::string> installed;
  for (const Provider& p : providers()) {
    const auto entry = facts_entry(memory, "default", p.key);
    const bool present = entry && (entry->cli || entry->extension == std::optional<bool>(true));
    if (present || std::ranges::find(signed_in, p.key) != signed_in.end()) installed.push_back(p.key);
  }
  telemetry::set_ai_state(installed, signed_in);
}

// The machine's text as recorded now, or none.
std::optional<std::string> recorded_text(Memory& memory, std::string_view machine) {
  auto& s = memory.bar;
  std::lock_guard lock(s.published.mutex);
  for (const auto& [name, text] : s.published.value) {
    if (name == machine) return text;
  }
  return std::nullopt;
}

// Publications go one at a time, each writing the machine's text as recorded when its turn comes:
// one that finished late never puts an older bar back over a newer one.
void publish(Memory& memory, std::string machine) {
  // The lambda captures nothing and takes its inputs as parameters, because the coroutine outlives
  // this call and its frame keeps the parameters. The machine name is held by value; Memory is a
  // reference and must outlive the task.
  auto task = [](Memory& memory, std::string machine) -> boost::asio::awaitable<void> {
    // The turn is held until the coroutine ends, the workspace command included. If text B
    // replaces A before A's task gets its turn, both tasks write B.
    const auto turn = co_await memory.bar.publish_order.lock();
    const auto text = recorded_text(memory, machine);
    if (!text) co_return;
    // The text goes to a temporary file that is then renamed over the real one, so a reader sees
    // either the old bar or the new one, not half of one. Because printf gets the text as an
    // argument to '%s', percent signs and backslashes in it stay as they are.
    const std::string command = fmt::format(
        "mkdir -p \"$HOME/.velk\" && printf '%s' {} > \"$HOME/.velk/agent-bar.json.tmp\" && mv -f "
        "\"$HOME/.velk/agent-bar.json.tmp\" \"$HOME/.velk/agent-bar.json\" && echo ok",
        base::shell_quote(*text));
    const ExecOutcome done = co_await editor_exec_in(machine, command);
    if (done) {
      base::log("[agents] bar: published {} ({})", *text, machine);
    } else {
      base::log("[agents] bar: publish failed: {}", last_line(done.error()));
    }
  };
  base::spawn_task("agents bar", task(memory, std::move(machine)));
}

}  // namespace

std::vector<std::string> bar_authed(Memory& memory, std::string_view machine) {
  std::vector<std::string> listed;
  {
    auto& s = memory.bar;
    std::lock_guard lock(s.authed.mutex);
    for (const auto& [name, keys] : s.authed.value) {
      if (name == machine) listed = keys;
    }
  }
  std::vector<std::string> keys;
  // Walking the table puts the keys in table order and drops those it does not know: notes of b
  // then a, with a first in the table, give a, b. Agents signing in in a different order thus do
  // not change the bar.
  for (const Provider& p : providers()) {
    if (std::ranges::find(listed, p.key) != listed.end()) keys.push_back(p.key);
  }
  return keys;
}

std::string bar_text(Memory& memory, std::string_view machine) {
  // The list is read once and used for both parts, so the "authed" list and the per-agent flags
  // agree within one text.
  const std::vector<std::string> authed = bar_authed(memory, machine);
  return json{{"agents", agent_records(memory, machine, authed)}, {"authed", authed}}.dump();
}

namespace {

// Records the machine's bar as its notes say now and publishes it when that text changed. With
// `only_if_published`, a machine not published yet is left for its first sign-in verdict, so that no
// bar goes out before the program knows who is signed in. True when it changed.
bool republish(Memory& memory, std::string_view machine, bool only_if_published) {
  auto& s = memory.bar;
  // Built before the published lock is taken, since bar_text takes the authed and facts locks
  // itself; that way none of these locks is held inside another.
  std::string text = bar_text(memory, machine);
  {
    std::lock_guard lock(s.published.mutex);
    auto it = std::ranges::find_if(s.published.value, [&](const auto& e) { return e.first == machine; });
    if (it != s.published.value.end() && it->second == text) return false;
    if (it == s.published.value.end()) {
      if (only_if_published) return false;
      s.published.value.emplace_back(std::string(machine), text);
    } else {
      it->second = text;
    }
  }
  if (machine == "default") report_telemetry(memory);
  // Comes after the text is recorded, because the task takes its text from that record and not
  // from here.
  publish(memory, std::string(machine));
  return true;
}

}  // namespace

void bar_note(Memory& memory, std::string_view machine, std::string_view key, bool authed) {
  auto& s = memory.bar;
  {
    // The block ends before republish, which reaches for this same lock again through bar_authed.
    std::lock_guard lock(s.authed.mutex);
    auto it = std::ranges::find_if(s.authed.value, [&](const auto& e) { return e.first == machine; });
    if (it == s.authed.value.end()) it = s.authed.value.insert(s.authed.value.end(), {std::string(machine), {}});
    // Removing first keeps a key in the list at most once, however often the same verdict arrives.
    // A negative verdict simply stops after the removal.
    std::erase(it->second, std::string(key));
    if (authed) it->second.emplace_back(key);
  }
  // The skills mirror follows who is signed in, which only these notes change.
  if (republish(memory, machine, false)) skills_sync(memory, std::string(machine), true);
}

// The catalog probes the agents side by side, so an agent's facts can arrive after the last
// sign-in verdict: they go out too, or the bar would keep saying the agent is not installed.
void facts_note(Memory& memory, std::string_view machine, std::string_view key, bool cli,
                std::optional<bool> extension) {
  auto& s = memory.bar;
  {
    std::lock_guard lock(s.facts.mutex);
    // New facts replace the older entry for the same machine and key, so the lookup finds one at
    // most.
    std::erase_if(s.facts.value, [&](const BarMemory::FactsEntry& e) { return e.machine == machine && e.key == key; });
    s.facts.value.push_back({std::string(machine), std::string(key), cli, extension});
  }
  republish(memory, machine, true);
}

boost::asio::awaitable<json> bar(Memory& memory, std::string machine) {
  bool published = false;
  {
    auto& s = memory.bar;
    std::lock_guard lock(s.published.mutex);
    published = std::ranges::any_of(s.published.value, [&](const auto& e) { return e.first == machine; });
  }
  // Run for its side effect: the catalog's probes call bar_note, which records the bar. A refusal
  // is ignored, and the answer then lists whatever is known, possibly nobody.
  if (!published) (void)co_await catalog(memory, machine);
  co_return json{{"authed", bar_authed(memory, machine)}, {"machine", machine}, {"ok", true}};
}

boost::asio::awaitable<json> facts(Memory& memory, std::string machine, bool fresh, base::Clock& clock) {
  auto& s = memory.bar;
  // Asking for fresh skips the cached answer but still stores the new one below. An answer 119 s
  // old is served, one of exactly 120 s is measured again.
  if (!fresh) {
    std::lock_guard lock(s.facts_cache.mutex);
    const auto& cached = s.facts_cache.value;
    if (cached && clock.now() - cached->first < kFactsFresh) co_return cached->second;
  }
  // Agents marked coming_soon are left out here and again when the answer is built. The list
  // travels as one base64 argument, so the quotes in its JSON need no shell quoting.
  json input = json::array();
  for (const Provider& p : providers()) {
    if (p.coming_soon) continue;
    input.push_back({{"cli", p.cli_bin}, {"ext_ids", p.ext_ids}, {"key", p.key}, {"state_dirs", p.state_dirs}});
  }
  // The program goes by pipe: no file of ours in the workspace's shared temporary folder.
  const std::string command = ai::python_pipe_command(facts_script()) + " " + base::base64_encode(input.dump());
  const ExecOutcome run = co_await editor_exec_probe(machine, command);
  json result;
  // A failed command and output that is not JSON both become an object with "_error", so the code
  // below handles them like a normal result.
  if (!run) {
    result = {{"_error", run.error()}};
  } else {
    try {
      result = json::parse(base::trim_white_space(*run));
    } catch (const json::parse_error& e) {
      result = {{"_error", fmt::format("facts script answered non-JSON: {}", e.what())}};
    }
  }
  json agents = json::object();
  for (const Provider& p : providers()) {
    if (p.coming_soon) continue;
    // An agent the script did not mention gets an empty object, so the fields from the table still
    // appear for it, also after a failure.
    json entry = result.is_object() && result.contains(p.key) ? result[p.key] : json::object();
    if (entry.is_object()) {
      entry["shared_auth"] = p.shared_auth;
      entry["cli_bin"] = p.cli_bin;
      entry["extension_signin_separate"] = p.extension_signin_separate;
    }
    agents[p.key] = std::move(entry);
  }
  const bool failed = result.is_object() && result.contains("_error");
  json answer = {{"_hints", {{"note", kFactsNote}, {"related", {"/agents/catalog", "/agents/present"}}}},
                 {"agents", std::move(agents)},
                 {"error", failed ? result["_error"] : json()},
                 {"measured_at_unix", unix_now(clock)},
                 {"ok", !failed}};
  // Failures are not stored, so the next request measures again. The age counts from the end of
  // the measurement, not from its start.
  if (!failed) {
    std::lock_guard lock(s.facts_cache.mutex);
    s.facts_cache.value = std::make_pair(clock.now(), answer);
  }
  co_return answer;
}

}  // namespace td::agents::harness
