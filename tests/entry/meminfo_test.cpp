/*
 * Checks how a memory size is worked out from the text of /proc/meminfo: a quarter of MemTotal in
 * bytes, held between 1 GiB and 4 GiB, or no value when the line is absent or malformed. One table
 * pairs input texts with expected results.
 */
#include "entry/meminfo.h"

#include <gtest/gtest.h>

namespace td::entry {
namespace {

// Puts the line between two other fields, so the parser has to pick MemTotal by name and not by
// position.
std::string meminfo_with(std::string_view memtotal_line) {
  return "MemFree:  123 kB\n" + std::string(memtotal_line) + "\nMemAvailable:  456 kB\n";
}

TEST(Meminfo, QuarterOfMemTotalClamped) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  // For example, 8000000 kB times 1024 is 8,192,000,000 bytes, and a quarter of that is
  // 2,048,000,000. The number must be a separate field, with one plus sign allowed; a missing unit
  // is accepted.
  const std::vector<Case> cases = {
      {meminfo_with("MemTotal:        2000000 kB"), 1'073'741'824},   // 512,000,000 -> lower bound
      {meminfo_with("MemTotal:        8000000 kB"), 2'048'000'000},
      {meminfo_with("MemTotal:       32000000 kB"), 4'294'967'296},  // upper bound
      {meminfo_with("MemTotal:        4194304 kB"), 1'073'741'824},   // exactly 1 GiB
      {meminfo_with("MemTotal:       16777216 kB"), 4'294'967'296},  // exactly 4 GiB
      {meminfo_with("MemTotal:\t8000000\tkB"), 2'048'000'000},
      {meminfo_with("MemTotal:        8000000 kB\r"), 2'048'000'000},
      {meminfo_with("MemTotal: +8000000 kB"), 2'048'000'000},
      {meminfo_with("MemTotal: 8000000"), 2'048'000'000},
      // bytes beyond 64 bits still mean "a lot of memory"
      {meminfo_with("MemTotal: 18446744073709551615 kB"), 4'294'967'296},
      {meminfo_with("MemTotal: 18446744073709551616 kB"), std::nullopt},  // does not fit 64 bits
      {meminfo_with("MemTotal: -8000000 kB"), std::nullopt},
      {meminfo_with("MemTotal: ++8000000 kB"), std::nullopt},
      {meminfo_with("MemTotal: + kB"), std::nullopt},
      {meminfo_with("MemTotal: 8,000,000 kB"), std::nullopt},
      {meminfo_with("MemTotal: 8000000kB"), std::nullopt},
      {meminfo_with("MemTotal:"), std::nullopt},
      {meminfo_with("MemTotal:8000000 kB"), std::nullopt},  // the second field is "kB"
      {"MemFree: 8000000 kB\n", std::nullopt},
      {" MemTotal: 8000000 kB\n", std::nullopt},
      {"", std::nullopt},
      // the first MemTotal line counts
      {"MemTotal: 8000000 kB\nMemTotal: 32000000 kB\n", 2'048'000'000},
      {"MemTotal: x\nMemTotal: 32000000 kB\n", std::nullopt},
      {"MemTotal: 8000000 kB", 2'048'000'000},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsc_ram_size_from_meminfo(c.text), c.expected);
  }
}

}  // namespace
}  // namespace td::entry
