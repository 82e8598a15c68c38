#include "core/health/health.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"

// The pending workspace-image migration, its audit record and the user's one-shot consent live
// for the process; the consent card's record is the one file "migration-nag.json".

namespace td::health {
namespace {

constexpr const char* kNagFile = "migration-nag.json";

uint64_t unix_now(const base::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

struct Pending {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::string>> migration;
  std::mutex audit_mutex;
  std::optional<nlohmann::json> audit;
  std::atomic<bool> approved{false};
};
Pending& pending() {
  // The program has one workspace machine, so one pending migration and its consent.
  static Pending p;
  return p;
}

uint64_t counted(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

bool belongs_to(const nlohmann::json& record, const std::string& expected) {
  if (!record.is_object()) return false;
  const auto it = record.find("expected");
  return it != record.end() && it->is_string() && it->get<std::string>() == expected;
}

nlohmann::json fresh_record(const std::string& expected, uint64_t now) {
  return nlohmann::json{{"dismissals", 0}, {"expected", expected}, {"first_seen_secs", now}};
}

nlohmann::json read_record() {
  auto file = base::read_json_file(base::dirs_path(kNagFile));
  return file.state == base::JsonFile::State::ok ? file.value : nlohmann::json::object();
}

// Written whole through a temporary file and a rename, so that a torn or raced write cannot lose
// the dismissals already counted.
void write_record(const nlohmann::json& record) {
  (void)base::write_file_atomic(base::dirs_path(kNagFile), record.dump(2), 0644);
}

uint64_t age_days(const nlohmann::json& record, uint64_t now) {
  const uint64_t first = counted(record, "first_seen_secs");
  if (first == 0) return 0;
  return now > first ? (now - first) / 86400 : 0;
}

}  // namespace

void set_pending_migration(const std::string& installed, const std::string& expected) {
  std::lock_guard lock(pending().mutex);
  pending().migration = std::pair{installed, expected};
}

void clear_pending_migration() {
  std::lock_guard lock(pending().mutex);
  pending().migration.reset();
}

bool take_migration_approval() { return pending().approved.exchange(false); }

void set_migration_approval(bool approved) { pending().approved.store(approved); }

std::optional<std::pair<std::string, std::string>> pending_migration() {
  std::lock_guard lock(pending().mutex);
  return pending().migration;
}

std::optional<nlohmann::json> pending_migration_audit() {
  std::lock_guard lock(pending().audit_mutex);
  return pending().audit;
}

void set_pending_migration_audit(std::optional<nlohmann::json> audit) {
  std::lock_guard lock(pending().audit_mutex);
  pending().audit = std::move(audit);
}

nlohmann::json migration_nag_read() {
  auto lock = base::lock_file(base::dirs_path(kNagFile));
  return read_record();
}

void migration_nag_seen(const std::string& expected, const base::Clock& clock) {
  migration_nag_seen(expected, unix_now(clock));
}

void migration_nag_seen(const std::string& expected, uint64_t now) {
  auto lock = base::lock_file(base::dirs_path(kNagFile));
  if (belongs_to(read_record(), expected)) return;
  write_record(fresh_record(expected, now));
}

nlohmann::json migration_nag_state(const std::string& expected, const base::Clock& clock) {
  return migration_nag_state(expected, unix_now(clock));
}

nlohmann::json migration_nag_state(const std::string& expected, uint64_t now) {
  nlohmann::json record;
  {
    auto lock = base::lock_file(base::dirs_path(kNagFile));
    record = read_record();
  }
  if (!belongs_to(record, expected)) return nlohmann::json{{"age_days", 0}, {"dismissals", 0}, {"stuck", false}};
  const uint64_t dismissals = counted(record, "dismissals");
  const uint64_t days = age_days(record, now);
  const uint64_t approved = counted(record, "approved_secs");
  uint64_t ago = 0;
  bool in_flight = false;
  if (approved != 0) {
    ago = now > approved ? now - approved : 0;
    in_flight = ago < 1800;
  }
  return nlohmann::json{{"age_days", days},
                        {"approved_secs_ago", ago},
                        {"dismissals", dismissals},
                        {"in_flight", in_flight},
                        {"stuck", dismissals > 2 || days > 2}};
}

void migration_nag_approved(const std::string& expected, const base::Clock& clock) {
  migration_nag_approved(expected, unix_now(clock));
}

void migration_nag_approved(const std::string& expected, uint64_t now) {
  {
    auto lock = base::lock_file(base::dirs_path(kNagFile));
    auto record = read_record();
    if (!belongs_to(record, expected)) record = fresh_record(expected, now);
    record["approved_secs"] = now;
    write_record(record);
  }
  base::log("[migration] update approved for {}: the consent card stands down while the restart runs", expected);
}

void migration_nag_dismissed(const std::string& expected, const base::Clock& clock) {
  migration_nag_dismissed(expected, unix_now(clock));
}

void migration_nag_dismissed(const std::string& expected, uint64_t now) {
  uint64_t n = 0, days = 0;
  {
    auto lock = base::lock_file(base::dirs_path(kNagFile));
    auto record = read_record();
    if (!belongs_to(record, expected)) record = fresh_record(expected, now);
    n = counted(record, "dismissals") + 1;
    record["dismissals"] = n;
    record["last_dismissed_secs"] = now;
    write_record(record);
    days = age_days(record, now);
  }
  base::log("[migration] consent card dismissed for {} (dismissal #{}, first offered {} days ago)", expected, n, days);
}

void migration_nag_clear() {
  auto lock = base::lock_file(base::dirs_path(kNagFile));
  std::error_code ec;
  std::filesystem::remove(base::dirs_path(kNagFile), ec);
}

}  // namespace td::health
