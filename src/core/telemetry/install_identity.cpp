/*
 * Supplies the facts that tell one install from another: a lasting random id, a readable machine
 * name, the usable processor count and the tier. The id is kept in a file and made on first need.
 * The name comes from the first source in a fixed order that gives a usable one. The tier lives in
 * memory behind a mutex, where an empty string means it has not been told yet, and setting it also
 * writes it to a file.
 */
#include <sched.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/child_process.h"
#include "base/dirs.h"
#include "base/guarded.h"
#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

// Refuses the placeholders of a machine without a name of its own, so that the caller moves on to
// its next source.
std::optional<std::string> acceptable_name(std::string_view candidate) {
  const std::string_view name = base::trim_white_space(candidate);
  if (name.empty() || base::iequals(name, "(none)") || base::iequals(name, "localhost")) return std::nullopt;
  return std::string(base::utf8_prefix(name, 64));
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

using Tier = base::Guarded<std::string>;
Tier& stored_tier() {
  // The install has one tier for the whole process, told once and read by every report.
  static Tier tier;
  return tier;
}

}  // namespace

std::string install_id() {
  const auto path = base::dirs_path("install-id.txt");
  if (const auto kept = base::read_text_file(path)) {
    const std::string_view id = base::trim(*kept);
    // 36 is the length of a UUID's text, 32 digits and 4 hyphens. A file of another length is
    // replaced by a new id.
    if (id.size() == 36) return std::string(id);
  }
  // The generator reads the system's secure random source and sets the version-4 and variant bits.
  const std::string made = boost::uuids::to_string(boost::uuids::random_generator()());
  // Written by temporary file and rename: a torn identity file would mint a new identity.
  (void)base::write_file_atomic(path, made);
  return made;
}

std::string machine_name() {
  if (auto env = env_text("COMPUTERNAME"))
    if (auto name = acceptable_name(*env)) return *name;
  for (const char* file : {"/proc/sys/kernel/hostname", "/etc/hostname"})
    if (auto text = base::read_text_file(file))
      if (auto name = acceptable_name(base::utf8_lossy(*text))) return *name;
  if (auto env = env_text("HOSTNAME"))
    if (auto name = acceptable_name(*env)) return *name;
  if (auto ran = base::run({.argv = {"hostname"}}, std::chrono::seconds(5)))
    if (auto name = acceptable_name(base::utf8_lossy(ran->out))) return *name;
  if (auto id = base::read_text_file("/etc/machine-id")) {
    const std::string machine_id(base::trim(*id));
    // Six characters are taken below, so a shorter id is not used. An "ubuntu" system whose id
    // starts "3f2a9c" is named "ubuntu-3f2a9c".
    if (machine_id.size() > 5) {
      std::string os = "linux";
      if (auto release = base::read_text_file("/etc/os-release")) {
        for (auto line : base::split_lines(*release)) {
          // The match at the line's start keeps out "VERSION_ID=" and "ID_LIKE=".
          if (!line.starts_with("ID=")) continue;
          std::string_view value = line.substr(3);
          while (value.starts_with('"')) value.remove_prefix(1);
          while (value.ends_with('"')) value.remove_suffix(1);
          os = std::string(value);
          break;
        }
      }
      return os + "-" + std::string(base::utf8_prefix(machine_id, 6));
    }
  }
  return "unknown";
}

nlohmann::json machine_hardware() {
  // The processors this process may run on (its affinity), not every processor of the machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  unsigned threads = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) threads = static_cast<unsigned>(CPU_COUNT(&allowed));
  // The affinity call fails when the kernel's mask is larger than cpu_set_t. The fallback may
  // itself return 0 for unknown, and then the field is left out instead of reported as 0.
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) return nlohmann::json::object();
  return nlohmann::json{{"cpu_threads", s120(threads)}};
}

std::string tier() {
  std::lock_guard lock(stored_tier().mutex);
  return stored_tier().value.empty() ? std::string("public") : stored_tier().value;
}
std::string current_tier() { return tier(); }

// Unlike tier(), lets the caller tell a tier not yet set from a real "public".
std::optional<std::string> current_tier_if_known() {
  std::lock_guard lock(stored_tier().mutex);
  if (stored_tier().value.empty()) return std::nullopt;
  return stored_tier().value;
}

// The lock is released before the file is written, so readers do not wait for the disk. An empty
// value resets the tier in memory and leaves the file alone.
void set_tier(const std::string& value) {
  {
    std::lock_guard lock(stored_tier().mutex);
    stored_tier().value = value;
  }
  if (!value.empty()) (void)base::write_file_atomic(base::dirs_path("telemetry-tier.txt"), value);
}

}  // namespace td::telemetry
