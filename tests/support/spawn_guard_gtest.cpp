// The test program's side of the spawn guard (spawn_guard.h): each refusal the record holds fails
// the test that was running when it was read (at the end of each test, and once more when the
// program's tests are over), naming the program that was kept from starting.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawn_guard.h"

namespace {

std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}
// How much of the record was reported or looked at already.
std::size_t reported = 0;
// Where the refusals that a test expects begin, while it expects them.
std::optional<std::size_t> expected_from;

std::size_t record_size() {
  struct stat st {};
  const int fd = td_spawn_guard_record();
  if (fd < 0 || !td_spawn_guard_owns_record() || ::fstat(fd, &st) != 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

// The record's whole lines from `offset` on.
std::vector<std::string> lines_from(std::size_t offset, std::size_t* end) {
  std::string text;
  const int fd = td_spawn_guard_record();
  if (fd >= 0 && td_spawn_guard_owns_record()) {
    char buffer[4096];
    for (off_t at = static_cast<off_t>(offset);;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1) {
    lines.push_back(text.substr(start, newline - start));
  }
  if (end) *end = offset + start;
  return lines;
}

void report_refusals() {
  std::vector<std::string> lines;
  {
    const std::lock_guard lock(record_mutex());
    if (expected_from) return;
    lines = lines_from(reported, &reported);
  }
  for (const auto& line : lines) ADD_FAILURE() << line;
}

class ReportRefusals : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { report_refusals(); }
};

class SpawnGuardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Ahead of the printer, so that a refusal's failure is printed with its test.
    static bool listening = false;
    if (listening) return;
    listening = true;
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new ReportRefusals);
    if (printer) listeners.Append(printer);
  }
  void TearDown() override { report_refusals(); }
};

[[maybe_unused]] ::testing::Environment* const spawn_guard_environment =
    ::testing::AddGlobalTestEnvironment(new SpawnGuardEnvironment);

}  // namespace

namespace td::test {

ExpectedSpawnRefusals::ExpectedSpawnRefusals() {
  report_refusals();
  const std::lock_guard lock(record_mutex());
  expected_from = record_size();
}

ExpectedSpawnRefusals::~ExpectedSpawnRefusals() {
  const std::lock_guard lock(record_mutex());
  lines_from(*expected_from, &reported);
  expected_from.reset();
}

std::vector<std::string> ExpectedSpawnRefusals::lines() const {
  const std::lock_guard lock(record_mutex());
  return lines_from(*expected_from, nullptr);
}

}  // namespace td::test
