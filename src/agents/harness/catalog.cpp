/*
 * Builds the picker's list of agents for a machine by probing them side by side. A probe first
 * finds out whether the agent is installed, then gets a sign-in verdict, and on the way leaves
 * notes that feed the bar in bar_facts.cpp. Agents with a host app are asked through the bridge
 * instead of a workspace command. The catalog then adds account names to signed-in rows. If a row
 * could not be reached, it refuses as retryable and still hands over the rows it has.
 */
#include "agents/harness/catalog.h"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agents/harness/bar_facts.h"
#include "agents/harness/host_app.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/scripts.h"
#include "agents/harness/upkeep.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

constexpr auto kDetectLimit = std::chrono::seconds(60);
constexpr auto kAccountsLimit = std::chrono::seconds(20);
constexpr std::string_view kCatalogNote =
    "Picker source. installed=CLI on PATH in the workspace; authed=the agent's own auth oracle. Multi-select or zero "
    "— the stage is skippable. Per-agent setup: GET /agents/status?key= then (oauth) POST /agents/login → poll GET "
    "/agents/login-url → POST /agents/login-input when it asks for a code; (apikey) POST /agents/apikey.";

boost::asio::awaitable<json> host_app_record(Memory& memory, std::string machine, const Provider& p) {
  json row = provider_json(p);
  const BridgeVerb send = bridge_verb();
  // Memory and the provider are captured by reference; this holds because the coroutine waits for
  // the job and both outlive that wait.
  auto ask = [&memory, &p, send] { return host_app_state_cached(memory, p, send); };
  const HostAppState state = co_await base::post_blocking("agents host app", std::move(ask));
  // Facts are noted before the sign-in state. For a machine not published yet, facts_note
  // publishes nothing, and the bar_note that follows sends one bar with both in it; the other way
  // round would send two.
  facts_note(memory, machine, p.key, false, false);
  bar_note(memory, machine, p.key, state.bound);
  row["installed"] = state.installed;
  row["cli"] = false;
  row["extension"] = false;
  row["extension_id"] = nullptr;
  row["running"] = state.running;
  row["authed"] = state.bound;
  row["detail"] = state.detail;
  co_return row;
}

// Each probe of the catalog runs as a task of its own; the catalog awaits every one.
boost::asio::awaitable<std::vector<json>> all_probes(Memory& memory, std::string machine,
                                                     std::optional<ExtensionMap> extensions) {
  // Each probe fills its own slot, so the result keeps the table's order whichever probe finishes
  // first. The await below names its five entries by index, so it and the provider table have to
  // change together.
  std::vector<std::shared_ptr<json>> rows;
  std::vector<boost::asio::awaitable<void>> pending;
  const auto table = providers();
  for (const Provider& p : table) {
    auto row = std::make_shared<json>();
    rows.push_back(row);
    // The lambda is gone at the end of its loop pass while the coroutine runs later, so everything
    // it needs is a parameter and nothing is captured. Machine, extensions and slot are held by
    // value.
    auto one = [](Memory& memory, const Provider& p, std::string machine, std::optional<ExtensionMap> extensions,
                  std::shared_ptr<json> row) -> boost::asio::awaitable<void> {
      *row = co_await provider_probe(memory, p, std::move(machine), std::move(extensions));
    };
    pending.push_back(one(memory, p, machine, extensions, row));
  }
  using boost::asio::experimental::awaitable_operators::operator&&;
  // Five probes: awaited together, so their workspace commands overlap.
  co_await (std::move(pending[0]) && std::move(pending[1]) && std::move(pending[2]) && std::move(pending[3]) &&
            std::move(pending[4]));
  std::vector<json> out;
  for (auto& row : rows) out.push_back(std::move(*row));
  co_return out;
}

}  // namespace

// Separates "not installed" from "could not tell": false needs a status marker in the output, and
// an error means that the probe gave no usable answer.
std::expected<bool, std::string> detect_outcome(const std::expected<std::string, std::string>& exec) {
  if (!exec) return std::unexpected("workspace exec failed: " + exec.error());
  const std::string& output = *exec;
  // The last marker counts, in case the command's own output contains the same text. For
  // "/usr/bin/x\n__RC=0", the status is read from 5 characters past the marker's start and gives
  // 0, and the path before it makes the result true.
  const size_t at = output.rfind("__RC=");
  if (at == std::string::npos) {
    return std::unexpected(fmt::format("workspace did not answer the probe ({} bytes, no rc marker)", output.size()));
  }
  const auto status = parse_status(base::trim(std::string_view(output).substr(at + 5)));
  if (!status || *status != 0) return false;
  // Success with no output still means not installed: "__RC=0" alone gives false.
  return !base::trim(std::string_view(output).substr(0, at)).empty();
}

boost::asio::awaitable<std::expected<bool, std::string>> detect(std::string command) {
  auto run = workspace::wsl_exec_velk_async(with_rc_trailer(command));
  // Two layers: an empty result means the time limit passed, while a failed exec sits inside it
  // and is left to detect_outcome. The message repeats the limit, so keep it in step with
  // kDetectLimit.
  auto result = co_await base::within(kDetectLimit, std::move(run));
  if (!result) co_return std::unexpected(std::string("workspace exec timed out (60 s)"));
  co_return detect_outcome(*result);
}

boost::asio::awaitable<json> provider_probe(Memory& memory, const Provider& p, std::string machine,
                                            std::optional<ExtensionMap> extensions) {
  if (!p.host_app.empty()) co_return co_await host_app_record(memory, std::move(machine), p);
  const auto installed = co_await detect(p.detect_cmd);
  json row = provider_json(p);
  if (!installed) {
    log_changed(memory, "catalog", p.key, fmt::format("probe did not run: {} ({})", installed.error(), machine));
    // An unreachable workspace says nothing about the agent, so installed is null and authed falls
    // back to the last known verdict. No note is made on this path, which leaves the bar as it
    // was.
    const auto known = last_known(memory, machine, p.key);
    row["installed"] = nullptr;
    row["authed"] = known && known->authed;
    row["detail"] = "workspace unreachable: " + installed.error();
    row["unreachable"] = true;
    co_return row;
  }
  // Stays empty when the extension list could not be had, and goes out as null. An agent without
  // extension ids is a plain false, and so is one that the list lacks or marks as absent.
  std::optional<bool> extension;
  if (p.ext_ids.empty()) {
    extension = false;
  } else if (extensions) {
    const auto found = extensions->find(p.key);
    extension = found != extensions->end() && found->second.first;
  }
  facts_note(memory, machine, p.key, *installed, extension);
  Verdict verdict{false, "not installed"};
  if (*installed) {
    verdict = co_await oracle_cached(memory, machine, p);
  } else {
    // An agent that is not installed is noted as signed out without asking the oracle, which
    // removes an earlier sign-in from the bar.
    bar_note(memory, machine, p.key, false);
  }
  // Placed after the verdict because it needs all three findings: command, sign-in and extension.
  maybe_heal_extension(memory, machine, p, *installed, verdict.authed, extension);
  row["installed"] = *installed;
  row["cli"] = *installed;
  row["extension"] = extension ? json(*extension) : json();
  row["extension_id"] = p.ext_ids.empty() ? json() : json(p.ext_ids.front());
  row["authed"] = verdict.authed;
  if (verdict.unreachable) row["unreachable"] = true;
  row["detail"] = verdict.detail;
  co_return row;
}

json parse_accounts(std::string_view output) {
  for (std::string_view line : base::split_lines(output)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("VELK_ACCOUNTS=")) continue;
    // Skips the 14 characters of the prefix. The first line with it decides: if its JSON is broken
    // the result is null, and later lines are not tried.
    json value = json::parse(line.substr(14), nullptr, false);
    return value.is_discarded() ? json() : value;
  }
  return nullptr;
}

boost::asio::awaitable<json> ai_accounts(Memory& memory, base::Clock& clock) {
  auto& a = memory.accounts;
  {
    // The lock covers just this check and is released before the workspace command is awaited, so
    // two callers with a stale cache may both run the script.
    std::lock_guard lock(a.mutex);
    if (a.value && clock.now() - a.value->first < std::chrono::seconds(60)) co_return a.value->second;
  }
  const std::string command = ai::python_pipe_command(accounts_script());
  auto run = workspace::wsl_exec_velk_async(command);
  auto result = co_await base::within(kAccountsLimit, std::move(run));
  // A timeout, a failed command and unreadable output all give null and are not cached, so the
  // next catalog tries again. Null merely leaves the account fields empty.
  if (!result || !*result) co_return nullptr;
  json value = parse_accounts(**result);
  if (value.is_null()) co_return nullptr;
  std::lock_guard lock(a.mutex);
  a.value = std::make_pair(clock.now(), value);
  co_return value;
}

boost::asio::awaitable<VerbAnswer> catalog(Memory& memory, std::string machine) {
  // Fetched once and shared by the probes, instead of one editor call per agent.
  std::optional<ExtensionMap> extensions = co_await editor_extensions();
  std::vector<json> rows = co_await all_probes(memory, machine, std::move(extensions));
  const json emails = co_await ai_accounts(memory);
  bool unreachable = false;
  json agents = json::array();
  for (json& row : rows) {
    if (row.contains("key") && row["key"].is_string()) {
      const std::string key = row["key"].get<std::string>();
      // Compared with a JSON true because the field may be null or absent; both then count as not
      // signed in, and the row gets a null account.
      const bool authed = row.value("authed", json()) == json(true);
      row["account"] = authed && emails.is_object() && emails.contains(key) ? emails[key] : json();
    }
    unreachable = unreachable || row.value("unreachable", json()) == json(true);
    agents.push_back(std::move(row));
  }
  // One unreachable row is enough to refuse, but the rows travel along for display. The two steps
  // below are skipped then, so they work from complete findings.
  if (unreachable) {
    co_return std::unexpected(Refused{RefusedCode::still_starting, std::string(kStillStarting),
                                      json{{"agents", std::move(agents)}, {"machine", machine}, {"retryable", true}}});
  }
  note_ready_ais(memory, agents);
  skills_sync(memory, machine, false);
  co_return json{{"_hints", {{"note", kCatalogNote}}}, {"agents", std::move(agents)}, {"machine", machine}, {"ok", true}};
}

}  // namespace td::agents::harness
