#include "base/port_config.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/json_members.h"
#include "base/log.h"
#include "base/reuse_bind.h"

namespace td::base {

BOOST_DESCRIBE_STRUCT(PortConfig, (), (code_server, proxy, control, cdp, hostname))

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kMembers = {"code_server", "proxy", "control", "cdp",
                                                      "hostname"};

std::expected<uint16_t, std::string> port_value(const json& v, std::string_view name) {
  if (v.is_number_integer()) {
    // Integers above INT64_MAX are stored unsigned; negative ones signed.
    if (v.is_number_unsigned() ? v.get<uint64_t>() <= 65535
                               : (v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535)) {
      return static_cast<uint16_t>(v.get<int64_t>());
    }
  }
  return std::unexpected(fmt::format("`{}` is not a port number from 0 to 65535", name));
}

std::expected<PortConfig, std::string> from_values(const std::array<const json*, 5>& values) {
  PortConfig out;
  uint16_t* ports[] = {&out.code_server, &out.proxy, &out.control, &out.cdp};
  for (size_t i = 0; i < 4; ++i) {
    auto p = port_value(*values[i], kMembers[i]);
    if (!p) return std::unexpected(p.error());
    *ports[i] = *p;
  }
  if (!values[4]->is_string()) return std::unexpected(std::string("`hostname` is not a string"));
  out.hostname = values[4]->get<std::string>();
  return out;
}

ordered_json to_ordered(const PortConfig& c) { return members_json<ordered_json>(c); }

struct RuntimePorts {
  std::mutex mutex;
  PortConfig ports;
  std::atomic<bool> ready{false};
};

RuntimePorts& runtime_ports() {
  // The process listens on one set of ports, chosen once at start.
  static RuntimePorts state;
  return state;
}

}  // namespace

std::expected<PortConfig, std::string> PortConfig::parse(std::string_view text) {
  // The parsed document keeps only the last of repeated members, so repeats of the five names
  // are caught while parsing, at the top level only.
  std::optional<std::string> repeated;
  std::set<std::string> seen;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::ranges::find(kMembers, key) != kMembers.end() && !seen.insert(key).second &&
          !repeated) {
        repeated = key;
      }
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (doc.is_object()) {
    if (repeated) return std::unexpected(fmt::format("repeated member `{}`", *repeated));
    std::array<const json*, 5> values{};
    for (size_t i = 0; i < kMembers.size(); ++i) {
      auto it = doc.find(std::string(kMembers[i]));
      if (it == doc.end()) return std::unexpected(fmt::format("missing member `{}`", kMembers[i]));
      values[i] = &*it;
    }
    return from_values(values);
  }
  if (doc.is_array()) {
    if (doc.size() != 5) {
      return std::unexpected(fmt::format("an array of 5 values expected, not {}", doc.size()));
    }
    return from_values({&doc[0], &doc[1], &doc[2], &doc[3], &doc[4]});
  }
  return std::unexpected(std::string("a JSON object or array expected"));
}

PortConfig PortConfig::load_from_disk() {
  const auto path = dirs_path("ports.json");
  FileLock lock = lock_file(path);
  auto text = read_text_file(path);
  if (!text) {
    PortConfig d = defaults();
    (void)d.save();
    log("[ports] No ports.json found: using defaults: code_server={} proxy={} control={} cdp={}",
        d.code_server, d.proxy, d.control, d.cdp);
    return d;
  }
  auto parsed = parse(*text);
  if (!parsed) {
    // Kept for the user to inspect rather than silently overwritten by the next save.
    (void)set_aside_bad_file(path, "ports", parsed.error(), "using the default ports");
    return defaults();
  }
  return *std::move(parsed);
}

PortConfig PortConfig::load() {
  if (runtime_ports_ready()) return get_runtime_ports();
  return load_from_disk();
}

std::expected<void, std::string> PortConfig::save() const {
  return write_file_atomic(dirs_path("ports.json"), to_json_pretty());
}

std::expected<PortConfig, std::string> PortConfig::with_members(const nlohmann::json& given) const {
  PortConfig next = *this;
  if (!given.is_object()) return next;
  const std::pair<std::string_view, uint16_t*> ports[] = {
      {"code_server", &next.code_server}, {"proxy", &next.proxy}, {"control", &next.control}, {"cdp", &next.cdp}};
  for (const auto& [name, port] : ports) {
    const auto it = given.find(name);
    if (it == given.end()) continue;
    // Only a port from 0 to 65535: cut to its low 16 bits, 70000 would save 4464, a port nobody named.
    if (auto value = port_value(*it, name)) *port = *value;
  }
  if (const auto it = given.find("hostname"); it != given.end() && it->is_string()) {
    // Guards against an unsafe host name: our servers listen on the loopback address only, and any
    // other name would send the direct API's relayed commands, and our own requests, elsewhere.
    if (!is_loopback_hostname(it->get_ref<const std::string&>())) {
      return std::unexpected(std::string("hostname must be a loopback host name: 127.0.0.1 or localhost"));
    }
    next.hostname = it->get<std::string>();
  }
  return next;
}

std::string PortConfig::to_json_pretty() const { return to_ordered(*this).dump(2); }

std::string PortConfig::to_json_compact() const { return to_ordered(*this).dump(); }

std::expected<uint16_t, std::string> loopback_pair_trial(uint16_t port) {
  auto pair = reuse_bind_loopback_sync(port);
  if (!pair) return std::unexpected(pair.error());
  return pair->port;
}

std::vector<PortChange> PortConfig::resolve_available(const PortTrial& trial) {
  return resolve_available(defaults(), trial);
}

std::vector<PortChange> PortConfig::resolve_available(const PortConfig& defaults, const PortTrial& trial) {
  std::vector<PortChange> changes;
  std::vector<uint16_t> taken;
  auto is_taken = [&](uint16_t p) { return std::ranges::find(taken, p) != taken.end(); };
  struct Slot {
    std::string_view name;
    uint16_t& port;
    uint16_t fallback;
  };
  Slot slots[] = {{"proxy", proxy, defaults.proxy},
                  {"control", control, defaults.control},
                  {"cdp", cdp, defaults.cdp}};

  for (Slot& s : slots) {
    const uint16_t entry = s.port;

    if (entry != s.fallback && !is_taken(s.fallback)) {
      if (auto listener = trial(s.fallback)) {
        log("[ports] RECLAIMED default {} for {} (was drifted to {})", s.fallback, s.name, entry);
        changes.push_back({std::string(s.name), entry, s.fallback});
        s.port = s.fallback;
        taken.push_back(s.fallback);
        continue;
      } else {
        log("[ports] default {} for {} still unusable: {}: keeping drift resolution", s.fallback,
            s.name, listener.error());
      }
    }

    if (trial(s.port) && !is_taken(s.port)) {
      taken.push_back(s.port);
      continue;
    }

    // Either the port is busy or an earlier port of this pass already holds the number; only
    // the first is worth a line.
    if (auto again = trial(s.port); !again) {
      log("[ports] {} port {} unavailable ({}), resolving to an ephemeral", s.name, s.port,
          again.error());
    }
    std::optional<uint16_t> candidate;
    for (int draw = 0; draw < 16 && !candidate; ++draw) {
      auto chosen = trial(uint16_t{0});
      if (!chosen || *chosen == entry || is_taken(*chosen)) continue;
      candidate = *chosen;
    }
    if (candidate) {
      changes.push_back({std::string(s.name), entry, *candidate});
      s.port = *candidate;
      taken.push_back(*candidate);
    } else {
      log("[ports] WARN: no ephemeral port for {} (OS pool exhausted?)", s.name);
      taken.push_back(s.port);
    }
  }
  return changes;
}

bool is_loopback_hostname(std::string_view hostname) { return hostname == "127.0.0.1" || hostname == "localhost"; }

std::string PortConfig::loopback_host() const { return is_loopback_hostname(hostname) ? hostname : "127.0.0.1"; }

PortConfig get_runtime_ports() {
  auto& state = runtime_ports();
  std::lock_guard lock(state.mutex);
  return state.ports;
}

void set_runtime_ports(const PortConfig& ports) {
  auto& state = runtime_ports();
  {
    std::lock_guard lock(state.mutex);
    state.ports = ports;
  }
  state.ready.store(true);
}

void set_runtime_cdp(uint16_t port) {
  auto& state = runtime_ports();
  std::lock_guard lock(state.mutex);
  state.ports.cdp = port;
}

bool runtime_ports_ready() { return runtime_ports().ready.load(); }

}  // namespace td::base
