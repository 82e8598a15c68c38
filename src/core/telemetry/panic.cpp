/*
 * Keeps a small record of panics on disk and reports each one while set-up is unfinished. The file
 * is updated first, under its lock, so the count survives even if the process dies before the
 * report is sent. The next launch adds the stored record to its crash report and clears it.
 */
#include <filesystem>
#include <limits>

#include "base/dirs.h"
#include "base/json_file.h"
#include "core/telemetry/internal.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {

using nlohmann::json;

namespace {
std::filesystem::path panic_path() { return base::dirs_path_pub("telemetry-panic.json"); }

}  // namespace

// Keeps just the file's own name, with either kind of slash, so no folder of the build machine is
// reported: "/src/app/main.cpp", 12 and 5 give "main.cpp:12:5".
std::string panic_site(std::string_view file, unsigned line, unsigned column) {
  const auto cut = file.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? file : file.substr(cut + 1);
  return std::string(name) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Reads the decimal number after the first "code: ", so "code: 5, kind" gives 5. No digit there
// gives none.
std::optional<std::uint32_t> panic_os_code(std::string_view message) {
  const auto at = message.find("code: ");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + 6; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(message[i] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow; 4294967296 is already refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

void record_panic(Sender& sender, const std::string& file, unsigned line, unsigned column, const std::string& message,
                  const std::string& thread) {
  const std::string site = panic_site(file, line, column);
  const auto code = panic_os_code(message);
  {
    // Two panicking threads must not lose a count or interleave their writes.
    auto lock = base::lock_file(panic_path());
    auto file_doc = base::read_json_file(panic_path());
    // A missing or unreadable record starts again from 1.
    std::uint64_t count = 1;
    if (file_doc.state == base::JsonFile::State::ok && file_doc.value.is_object())
      if (auto kept = detail::non_negative(file_doc.value, "count")) count = *kept + 1;
    const json record = {{"at", site}, {"count", count}, {"os_code", code ? json(*code) : json(nullptr)}, {"thread", thread}};
    (void)base::write_file_atomic(panic_path(), record.dump());
  }
  // After set-up the panic is still counted in the file, but not sent.
  if (setup_done()) return;
  json fields = json::object();
  // The panicking thread may hold the position's lock: never wait for it.
  auto& cell = detail::cur();
  if (std::unique_lock lock(cell.mutex, std::try_to_lock); lock.owns_lock() && cell.value) {
    fields["step"] = s120(cell.value->step);
    if (!cell.value->phase.empty()) fields["phase"] = s120(cell.value->phase);
  }
  fields["at"] = s120(site);
  if (code) fields["os_code"] = s120(*code);
  fields["thread"] = s120(thread);
  sender.send("panic", fields);
}

void panic_fields(json& fields, bool clear) {
  auto lock = base::lock_file(panic_path());
  auto file_doc = base::read_json_file(panic_path());
  if (file_doc.state != base::JsonFile::State::ok) return;
  const json& record = file_doc.value;
  if (record.is_object()) {
    if (auto count = detail::non_negative(record, "count")) fields["panics"] = s120(*count);
    if (record.contains("at") && record["at"].is_string()) fields["panic_at"] = s120(record["at"].get<std::string>());
    // A null code, stored when the message had none, is not a number and so adds no field.
    if (auto code = detail::non_negative(record, "os_code")) fields["panic_os_code"] = s120(*code);
  }
  // Removed under the same lock as the read, so a panic recorded by another thread cannot slip in
  // between and be lost.
  if (clear) {
    std::error_code ec;
    std::filesystem::remove(panic_path(), ec);
  }
}

}  // namespace td::telemetry
