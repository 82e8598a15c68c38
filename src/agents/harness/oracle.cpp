#include "agents/harness/oracle.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "agents/harness/bar_facts.h"
#include "agents/harness/exec_client.h"
#include "agents/harness/memory.h"
#include "agents/harness/request_inputs.h"
#include "core/ai/job_state/ai_labels.h"
#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/notify.h"
#include "base/process_stores.h"
#include "base/text.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

using CacheEntry = OracleMemory::CacheEntry;
using InFlightEntry = OracleMemory::InFlightEntry;

constexpr auto kStaleInFlight = std::chrono::seconds(90);

std::filesystem::path saved_path() { return base::dirs_path("ai-signin-last.json"); }

// Under saved.mutex.
json& loaded_signins(OracleMemory& s) {
  if (!s.saved.value) {
    json value;
    if (auto text = base::read_text_file(saved_path())) value = json::parse(*text, nullptr, false);
    s.saved.value = value.is_object() ? value : json::object();
  }
  return *s.saved.value;
}

std::optional<Verdict> cached_any_age(OracleMemory& s, std::string_view machine, std::string_view key) {
  std::lock_guard lock(s.cache.mutex);
  for (const CacheEntry& e : s.cache.value) {
    if (e.machine == machine && e.key == key) return e.verdict;
  }
  return std::nullopt;
}

// Removes the pair's in-flight entries when the run ends or its caller is abandoned.
class OracleInFlight {
 public:
  OracleInFlight(OracleMemory& memory, std::string machine, std::string key)
      : memory_(memory), machine_(std::move(machine)), key_(std::move(key)) {}
  ~OracleInFlight() {
    auto& s = memory_;
    std::lock_guard lock(s.in_flight.mutex);
    std::erase_if(s.in_flight.value, [&](const InFlightEntry& e) { return e.machine == machine_ && e.key == key_; });
  }
  OracleInFlight(const OracleInFlight&) = delete;
  OracleInFlight& operator=(const OracleInFlight&) = delete;

 private:
  OracleMemory& memory_;
  std::string machine_;
  std::string key_;
};

void record_verdict(Memory& memory, const std::string& machine, const Provider& provider, const Verdict& verdict,
                    base::Clock& clock) {
  log_changed(memory, "oracle", provider.key,
              fmt::format("authed={} detail={} ({})", verdict.authed, base::debug_form(verdict.detail), machine));
  bar_note(memory, machine, provider.key, verdict.authed);
  {
    auto& s = memory.oracle;
    std::lock_guard lock(s.cache.mutex);
    std::erase_if(s.cache.value, [&](const CacheEntry& e) { return e.machine == machine && e.key == provider.key; });
    s.cache.value.push_back({machine, provider.key, verdict, clock.now()});
  }
  save_signin(memory, machine, provider.key, verdict.authed, verdict.detail);
}

}  // namespace

std::optional<Verdict> oracle_json_verdict(std::string_view text, std::string_view key) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    const size_t open = text.find('{');
    const size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || open > close) return std::nullopt;
    doc = json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  const auto member = doc.find(std::string(key));
  if (member == doc.end() || !member->is_boolean()) return std::nullopt;
  if (!member->get<bool>()) return Verdict{false, "not signed in"};
  std::string detail = "signed in";
  const auto email = doc.find("email");
  if (email != doc.end() && email->is_string() && !email->get_ref<const std::string&>().empty()) {
    detail += " (" + email->get<std::string>() + ")";
  }
  return Verdict{true, std::move(detail)};
}

Verdict unreachable_answer(const std::optional<Verdict>& last, std::string_view reason) {
  if (!last) return {false, "checking: " + std::string(reason), true};
  return {last->authed, last->detail + ", rechecking (the workspace is not answering yet)"};
}

boost::asio::awaitable<Verdict> oracle(Memory& memory, std::string machine, const Provider& provider,
                                       ExecLimits limits, base::Clock& clock) {
  const ExecOutcome run = co_await editor_exec_probe(machine, provider.status_cmd, limits);
  std::optional<Verdict> verdict;
  if (run) {
    const std::string_view output = base::trim_white_space(*run);
    if (provider.status_json_key) {
      verdict = oracle_json_verdict(output, *provider.status_json_key);
      if (!verdict) verdict = Verdict{false, "oracle printed no verdict"};
    } else {
      verdict = output.empty() ? Verdict{false, "not signed in"} : Verdict{true, "signed in"};
    }
  } else if (provider.status_json_key) {
    verdict = oracle_json_verdict(run.error(), *provider.status_json_key);
  }
  if (verdict) {
    record_verdict(memory, machine, provider, *verdict, clock);
    co_return *verdict;
  }
  const std::string reason = last_line(run.error());
  const auto last = last_known(memory, machine, provider.key);
  if (last) {
    log_changed(memory, "oracle", provider.key,
                fmt::format("workspace not answering, kept authed={} ({}) ({})", last->authed, reason, machine));
  } else {
    log_changed(memory, "oracle", provider.key,
                fmt::format("workspace not answering, no answer yet, checking ({}) ({})", reason, machine));
  }
  co_return unreachable_answer(last, reason);
}

boost::asio::awaitable<Verdict> oracle_recent(Memory& memory, std::string machine, const Provider& provider,
                                              std::chrono::seconds max_age, ExecLimits limits,
                                              base::Clock& clock) {
  const auto window = provider.slow_oracle ? max_age : std::min(max_age, std::chrono::seconds(5));
  auto& s = memory.oracle;
  const auto now = clock.now();
  {
    std::lock_guard lock(s.cache.mutex);
    for (const CacheEntry& e : s.cache.value) {
      if (e.machine == machine && e.key == provider.key && now - e.at < window) co_return e.verdict;
    }
  }
  {
    std::lock_guard lock(s.in_flight.mutex);
    std::erase_if(s.in_flight.value, [&](const InFlightEntry& e) { return now - e.at >= kStaleInFlight; });
    const bool running = std::ranges::any_of(
        s.in_flight.value, [&](const InFlightEntry& e) { return e.machine == machine && e.key == provider.key; });
    if (running) {
      auto known = last_known(memory, machine, provider.key);
      co_return known ? *known : Verdict{false, "checking"};
    }
    s.in_flight.value.push_back({machine, provider.key, now});
  }
  OracleInFlight guard(s, machine, provider.key);
  co_return co_await oracle(memory, std::move(machine), provider, limits, clock);
}

boost::asio::awaitable<Verdict> oracle_cached(Memory& memory, std::string machine, const Provider& provider) {
  co_return co_await oracle_recent(memory, std::move(machine), provider, std::chrono::seconds(60));
}

void oracle_invalidate(Memory& memory, std::string_view machine, std::string_view key) {
  auto& s = memory.oracle;
  std::lock_guard lock(s.cache.mutex);
  std::erase_if(s.cache.value, [&](const CacheEntry& e) { return e.machine == machine && e.key == key; });
}

std::optional<Verdict> last_known(Memory& memory, std::string_view machine, std::string_view key) {
  if (auto cached = cached_any_age(memory.oracle, machine, key)) return cached;
  return saved_signin(memory, machine, key);
}

std::optional<Verdict> saved_signin(Memory& memory, std::string_view machine, std::string_view key) {
  auto& s = memory.oracle;
  std::lock_guard lock(s.saved.mutex);
  const json& all = loaded_signins(s);
  const auto m = all.find(std::string(machine));
  if (m == all.end() || !m->is_object()) return std::nullopt;
  const auto k = m->find(std::string(key));
  if (k == m->end() || !k->is_object()) return std::nullopt;
  const auto authed = k->find("authed");
  if (authed == k->end() || !authed->is_boolean()) return std::nullopt;
  const auto detail = k->find("detail");
  return Verdict{authed->get<bool>(), detail != k->end() && detail->is_string() ? detail->get<std::string>() : ""};
}

void save_signin(Memory& memory, std::string_view machine, std::string_view key, bool authed,
                 std::string_view detail) {
  auto& s = memory.oracle;
  std::string text;
  {
    std::lock_guard lock(s.saved.mutex);
    json& all = loaded_signins(s);
    json& m = all[std::string(machine)];
    if (!m.is_object()) m = json::object();
    json& k = m[std::string(key)];
    if (k.is_object() && k.value("authed", json()) == json(authed) && k.value("detail", json()) == json(detail)) {
      return;
    }
    k = json{{"authed", authed}, {"detail", detail}};
    text = all.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // Written whole beside the file and renamed over it; a failure leaves the memory copy in force.
  // The temporary file's name is unique, not "ai-signin-last.json.tmp": two saves writing one
  // temporary file at once would interleave their bytes and rename a corrupt file into place.
  (void)base::write_file_atomic(saved_path(), text);
}

void log_changed(Memory& memory, std::string_view kind, std::string_view key, std::string_view text) {
  const std::string tag = fmt::format("{}/{}", kind, key);
  {
    auto& s = memory.oracle;
    std::lock_guard lock(s.logged.mutex);
    auto it = std::ranges::find_if(s.logged.value, [&](const auto& e) { return e.first == tag; });
    if (it != s.logged.value.end() && it->second == text) return;
    if (it != s.logged.value.end()) {
      it->second = std::string(text);
    } else {
      s.logged.value.emplace_back(tag, std::string(text));
    }
  }
  base::log("[agents] {} {}: {}", kind, key, text);
  if (kind == "oracle") base::welcome_changes::bump();
}

void forget_logged(Memory& memory, std::string_view key) {
  const std::string suffix = fmt::format("/{}", key);
  auto& s = memory.oracle;
  std::lock_guard lock(s.logged.mutex);
  std::erase_if(s.logged.value, [&](const auto& e) { return e.first.ends_with(suffix); });
}

std::optional<std::vector<std::string>> signed_in_ais(Memory& memory) {
  std::vector<std::string> keys;
  bool any = false;
  for (const Provider& p : providers()) {
    if (auto v = last_known(memory, "default", p.key)) {
      any = true;
      if (v->authed) keys.push_back(p.key);
    }
  }
  if (!any) return std::nullopt;
  return keys;
}

void note_ready_ais(Memory& memory, const json& rows, base::Clock& clock) {
  std::vector<std::string> keys;
  for (const json& row : rows) {
    if (!row.is_object() || !row.contains("key") || !row["key"].is_string()) continue;
    const bool cli = row.value("cli", json()) == json(true);
    const bool ext = row.value("extension", json()) == json(true);
    if (cli || ext) keys.push_back(row["key"].get<std::string>());
  }
  bool changed = false;
  {
    auto& s = memory.oracle;
    std::lock_guard lock(s.ready.mutex);
    changed = !s.ready.value || s.ready.value->second != keys;
    s.ready.value = std::make_pair(clock.now(), std::move(keys));
  }
  if (changed) ai::ready_ais_changed().notify_waiters();
}

std::optional<ReadyList> ready_ais(Memory& memory, base::Clock& clock) {
  auto& s = memory.oracle;
  std::lock_guard lock(s.ready.mutex);
  if (!s.ready.value) return std::nullopt;
  return ReadyList{clock.now() - s.ready.value->first, s.ready.value->second};
}

}  // namespace td::agents::harness
