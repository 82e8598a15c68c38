#include "agents/harness/upkeep.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agents/harness/bar_facts.h"
#include "agents/harness/exec_client.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/request_inputs.h"
#include "agents/harness/scripts.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::agents::harness {
namespace {

using SyncEntry = UpkeepMemory::SyncEntry;
using HealEntry = UpkeepMemory::HealEntry;

std::string joined(const std::vector<std::string>& keys) {
  std::string text;
  for (const auto& key : keys) text += (text.empty() ? "" : " ") + key;
  return text;
}

}  // namespace

void skills_sync(Memory& memory, std::string machine, bool force, base::Clock& clock) {
  const std::string keys = joined(bar_authed(memory, machine));
  const auto now = clock.now();
  {
    auto& s = memory.upkeep;
    std::lock_guard lock(s.synced.mutex);
    auto it = std::ranges::find_if(s.synced.value, [&](const SyncEntry& e) { return e.machine == machine; });
    if (it != s.synced.value.end() && !force && it->keys == keys && now - it->at <= std::chrono::seconds(300)) return;
    std::erase_if(s.synced.value, [&](const SyncEntry& e) { return e.machine == machine; });
    s.synced.value.push_back({machine, keys, now});
  }
  // The keys are provider keys of the table (letters only), so they sit safely in single quotes.
  const std::string command = fmt::format("echo {} | base64 -d | AUTHED='{}' python3 -",
                                          base::base64_encode(skills_mirror_script()), keys);
  auto task = [](std::string machine, std::string keys, std::string command) -> boost::asio::awaitable<void> {
    const ExecOutcome done = co_await editor_exec_in(machine, command);
    if (done) {
      base::log("[agents] skills: [{}] ({}) {}", keys, machine, base::trim(*done));
    } else {
      base::log("[agents] skills: sync failed: {}", last_line(done.error()));
    }
  };
  base::spawn_task("agents skills", task(std::move(machine), keys, command));
}

bool heal_may_start(Memory& memory, std::string_view machine, std::string_view key, base::Clock& clock) {
  auto& s = memory.upkeep;
  const auto now = clock.now();
  std::lock_guard lock(s.heals.mutex);
  auto it =
      std::ranges::find_if(s.heals.value, [&](const HealEntry& e) { return e.machine == machine && e.key == key; });
  if (it == s.heals.value.end()) {
    s.heals.value.push_back({std::string(machine), std::string(key), now, 1, true});
    return true;
  }
  if (it->in_flight || it->tries >= 3 || now - it->last < std::chrono::seconds(600)) return false;
  it->tries += 1;
  it->last = now;
  it->in_flight = true;
  return true;
}

void heal_finished(Memory& memory, std::string_view machine, std::string_view key) {
  auto& s = memory.upkeep;
  std::lock_guard lock(s.heals.mutex);
  for (HealEntry& e : s.heals.value) {
    if (e.machine == machine && e.key == key) e.in_flight = false;
  }
}

void maybe_heal_extension(Memory& memory, std::string machine, const Provider& provider, bool installed, bool authed,
                          std::optional<bool> extension) {
  if (provider.ext_ids.empty() || !installed || !authed || extension != std::optional<bool>(false)) return;
  if (!heal_may_start(memory, machine, provider.key)) return;
  const std::string& id = provider.ext_ids.front();
  base::log("[agents] heal {}: signed in with its CLI but extension {} is missing: reinstalling it", provider.key, id);
  auto task = [](Memory& memory, std::string machine, std::string id, std::string key) -> boost::asio::awaitable<void> {
    const bool done = co_await extension_cli_install(machine, id, key);
    heal_finished(memory, machine, key);
    if (done) facts_note(memory, machine, key, true, true);
  };
  base::spawn_task("agents heal", task(memory, std::move(machine), id, provider.key));
}

boost::asio::awaitable<bool> extension_cli_install(std::string machine, std::string extension_id, std::string key) {
  // The identifier comes from the provider table, never from a request.
  const std::string command = fmt::format(
      "timeout 110 env -i HOME=\"$HOME\" USER=\"$USER\" PATH=/usr/local/bin:/usr/bin:/bin /usr/bin/code-server "
      "--install-extension {} 2>&1 | tail -2",
      extension_id);
  const ExecOutcome done = co_await editor_exec_in(machine, command);
  const std::string text = done ? *done : "ERR " + done.error();
  if (text.find("successfully installed") != std::string::npos || text.find("already installed") != std::string::npos) {
    base::log("[agents] install {}: extension {} installed through code-server's CLI", key, extension_id);
    co_return true;
  }
  base::log("[agents] install {}: CLI install of {} failed ({})", key, extension_id, cli_install_excerpt(text));
  co_return false;
}

std::string cli_install_excerpt(std::string_view text) {
  const std::string_view cut = base::utf8_prefix(base::trim(text), 120);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t at = 0; at < cut.size();) {
    const base::Utf8Char c = base::decode_utf8(cut, at);
    const bool blank = !c.valid || c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F) ||
                       c.value == base::kReplacementChar;
    if (blank) {
      out += ' ';
    } else {
      out.append(cut.substr(at, c.length));
    }
    at += c.length;
  }
  return out;
}

}  // namespace td::agents::harness
