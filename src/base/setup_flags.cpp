#include "base/setup_flags.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/guarded.h"
#include "base/json_file.h"
#include "base/log.h"

namespace td::base {
namespace {

constinit Locked<std::string> setup_step;

}  // namespace

bool setup_flag_or(std::string_view key, bool fallback) {
  JsonFile file = read_json_file(dirs_path("setup-flags.json"));
  if (file.state != JsonFile::State::ok || !file.value.is_object()) return fallback;
  auto it = file.value.find(std::string(key));
  if (it == file.value.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

bool setup_flag(std::string_view key) { return setup_flag_or(key, false); }

void set_setup_flag(std::string_view key, bool value) {
  const auto path = dirs_path("setup-flags.json");
  {
    FileLock lock = lock_file(path);
    nlohmann::json flags = nlohmann::json::object();
    JsonFile file = read_json_file(path);
    if (file.state == JsonFile::State::ok && file.value.is_object()) {
      flags = std::move(file.value);
    } else if (file.state == JsonFile::State::malformed) {
      (void)set_aside_bad_file(path, "flags", file.error);
    } else if (file.state == JsonFile::State::ok) {
      (void)set_aside_bad_file(path, "flags", "not a JSON object");
    }
    flags[std::string(key)] = value;
    if (auto written = write_file_atomic(path, flags.dump()); !written) {
      log("[flags] could not write setup-flags.json: {}", written.error());
    }
  }
  log("[flags] {} = {}", key, value);
}

std::string current_setup_step() { return setup_step.get(); }

void set_current_setup_step(std::string_view step) { setup_step.set(std::string(step)); }

std::string chrono_like(long long unix_seconds) {
  using namespace std::chrono;
  if (unix_seconds < 0) unix_seconds = 0;
  sys_seconds t{seconds{unix_seconds}};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string chrono_like_now() {
  using namespace std::chrono;
  return chrono_like(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace td::base
