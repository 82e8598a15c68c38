// The check record's three forms, the clock's date parsing and wording, and the clock check over
// loopback references with a stand-in timedatectl.

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "health/checks/check_record.h"
#include "health/checks/clock_check.h"
#include "health_surroundings.h"
#include "shell/temp_dir.h"
#include "support/loopback_responder.h"
#include "support/test_clock.h"

namespace td::health {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;
using workspace::testing::ScopedEnv;

// nlohmann::json keeps an object's members sorted by name, so the keys come out in alphabetical
// order however the record was built. The expected lists below must be written in that order too.
std::vector<std::string> keys_of(const json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(CheckRecord, EachFormHasItsMembersInKeyOrder) {
  test::TestClock clock(test::TestClock::Mode::manual);
  const auto started = check_start(clock);
  // The 5 ms pass before the records are built, which gives the loop below a lower bound for every
  // form's duration.
  clock.advance(std::chrono::milliseconds(5));
  struct Case {
    json record;
    std::vector<std::string> keys;
  };
  // The first two cases differ only in the details: std::nullopt leaves the member out, while
  // json(nullptr) keeps it with the value null. A fix behaves like the former when it is not
  // given.
  const Case cases[] = {
      {diag_ok("relay", "fine", std::nullopt, started), {"check", "duration_ms", "message", "ok"}},
      {diag_ok("relay", "fine", json(nullptr), started), {"check", "details", "duration_ms", "message", "ok"}},
      {diag_fail("relay", "boom", std::nullopt, started), {"check", "duration_ms", "error", "message", "ok"}},
      {diag_fail("relay", "boom", "do this", started), {"check", "duration_ms", "error", "fix", "message", "ok"}},
      {diag_pending("claude-auth", "wait", "Sign in", "ai-accounts.open", started),
       {"action", "check", "duration_ms", "message", "ok", "pending"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_of(c.record), c.keys) << c.record.dump();
    EXPECT_GE(c.record["duration_ms"].get<std::uint64_t>(), 5u) << c.record.dump();
  }
  EXPECT_EQ(cases[1].record["details"], nullptr);
  // diag_fail is handed just the error text, so the message is made from the check's name: "relay"
  // gives "relay failed".
  EXPECT_EQ(cases[2].record["message"], "relay failed");
  EXPECT_EQ(cases[4].record["action"], (json{{"label", "Sign in"}, {"ui", "ai-accounts.open"}}));
  // A pending record still counts as ok. A reader that looks at ok alone does not see that the
  // user has something to do, which is what the pending member tells.
  EXPECT_EQ(cases[4].record["ok"], true);
  EXPECT_EQ(cases[4].record["pending"], true);
}

// A record's duration is the span of the clock its check was handed, to the whole millisecond.
TEST(CheckRecord, TheDurationIsTheHandedClocksSpan) {
  test::TestClock clock(test::TestClock::Mode::manual);
  const auto started = check_start(clock);
  EXPECT_EQ(diag_ok("relay", "fine", std::nullopt, started)["duration_ms"], 0u);
  // 1,234,900 microseconds are 1234.9 ms. The part below a millisecond is cut off, giving 1234,
  // where rounding would give 1235.
  clock.advance(std::chrono::microseconds(1'234'900));
  EXPECT_EQ(diag_fail("relay", "boom", std::nullopt, started)["duration_ms"], 1234u);
  EXPECT_EQ(elapsed_ms(started), 1234u);
}

// Builds the expected values with the calendar of std::chrono, independently of the parser under
// test. For 29 Feb 2000 12:00:00 that is 11016 days * 86400 + 43200 = 951825600.
std::int64_t unix_of(int year, unsigned month, unsigned day, int h, int m, int s) {
  using namespace std::chrono;
  const sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return date.time_since_epoch().count() * 86400 + h * 3600 + m * 60 + s;
}

TEST(ClockDate, OnlyTheFixedFormParses) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // The day is held to 1 to 31 whatever the month, so 31 Feb 2025 parses and runs on past the 28
  // days of February to 3 March, while 00 and 32 are refused. Runs of spaces are accepted, but the
  // zone must be GMT, the month's case must match and the seconds must be there.
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", unix_of(1994, 11, 6, 8, 49, 37)},
      {"Tue, 29 Feb 2000 12:00:00 GMT", unix_of(2000, 2, 29, 12, 0, 0)},
      {"Mon, 31 Feb 2025 00:00:00 GMT", unix_of(2025, 3, 3, 0, 0, 0)},
      {"Sun,   06 Nov 1994  08:49:37   GMT", unix_of(1994, 11, 6, 8, 49, 37)},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  // Both sides are optionals, so the epoch's valid 0 in the first case is not taken for a failed
  // parse.
  for (const Case& c : cases) EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
}

TEST(ClockWording, SkewsAreWordedAndJudgedAtTheirLimit) {
  struct Case {
    double skew;
    const char* wording;
  };
  // The size is rounded to whole seconds before it is split: 59.6 becomes 60 and reads "1 min 0
  // s", and 120.4 becomes 120. Only a skew above zero is called fast, so 0.0 and NaN both read "0
  // s slow". Below one minute the minutes are left out.
  const Case cases[] = {
      {120.4, "2 min 0 s fast"}, {59.6, "1 min 0 s fast"}, {-0.3, "0 s slow"},   {0.0, "0 s slow"},
      {-400, "6 min 40 s slow"}, {125, "2 min 5 s fast"}, {42.4, "42 s fast"},
      {std::numeric_limits<double>::quiet_NaN(), "0 s slow"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_skew(c.skew), c.wording) << c.skew;

  test::TestClock clock;
  const auto started = check_start(clock);
  struct Judged {
    std::optional<ClockSkew> skew;
    std::optional<std::string> state;
    bool ok;
    const char* text;  // message or error
  };
  const std::string mesh =
      ". Joining the Velk Mesh, signing in and some secure connections fail when it is more than a few minutes off.";
  // Exactly 120 s still passes, and a skew that could not be measured passes as skipped. The
  // success wording drops the direction, so -0.3 gives "within 0 s".
  const Judged judged[] = {
      {ClockSkew{120.0, "https://a"}, "RUNNING", true, "This computer's clock is within 2 min 0 s of Velk's servers"},
      {ClockSkew{-0.3, "https://a"}, std::nullopt, true, "This computer's clock is within 0 s of Velk's servers"},
      {std::nullopt, "NTP off", true, "Could not reach Velk's servers to compare the clock; skipped"},
  };
  for (const Judged& j : judged) {
    const json record = clock_record(j.skew, j.state, started);
    EXPECT_EQ(record["ok"], j.ok) << record.dump();
    EXPECT_EQ(record["message"], j.text) << record.dump();
  }
  const json skipped = clock_record(std::nullopt, "NTP off", started);
  EXPECT_EQ(skipped["details"], (json{{"time_sync", "NTP off"}}));

  // 120.4 s is worded like 120 s but fails, so the limit is applied to the skew itself and not to
  // its rounded wording.
  const json fast = clock_record(ClockSkew{120.4, "https://a"}, "RUNNING", started);
  EXPECT_EQ(fast["error"], "This computer's clock is 2 min 0 s fast" + mesh) << fast.dump();
  EXPECT_EQ(fast["details"], (json{{"skew_seconds", 120.4}, {"source", "https://a"}, {"time_sync", "RUNNING"}}));
  EXPECT_EQ(fast["fix"], "Fix turns on network time (NTP) and syncs the clock.");

  // "NTP off" adds the clause about network time to the error. An unknown state, as in no_state
  // below, adds nothing and is reported as null in the details.
  const json slow = clock_record(ClockSkew{-400, "https://a"}, "NTP off", started);
  EXPECT_EQ(slow["error"],
            "This computer's clock is 6 min 40 s slow, and network time (NTP) is not keeping it in sync" + mesh);
  const json no_state = clock_record(ClockSkew{-400, "https://a"}, std::nullopt, started);
  EXPECT_EQ(no_state["error"], "This computer's clock is 6 min 40 s slow" + mesh);
  EXPECT_EQ(no_state["details"]["time_sync"], nullptr);

  // The details carry the skew to a tenth of a second, with halves rounded away from zero: -0.05
  // becomes -0.1 and not 0.
  for (const auto& [skew, rounded] : {std::pair{12.345, 12.3}, std::pair{-0.05, -0.1}}) {
    const json record = clock_record(ClockSkew{skew, "https://a"}, std::nullopt, started);
    EXPECT_DOUBLE_EQ(record["details"]["skew_seconds"].get<double>(), rounded);
  }
}

// A reference that sends this Date header with this status; counts the requests it took.
struct Reference {
  // The handler captures this, so a Reference must stay where it was built. The date function runs
  // once per request, which keeps a date relative to now correct at the moment of the answer.
  explicit Reference(std::function<std::string()> date, int status = 200)
      : responder([this, date, status](const std::string&) -> std::optional<std::string> {
          ++requests;
          const std::string value = date();
          std::string head = fmt::format("HTTP/1.1 {} X\r\n", status);
          // An empty text from the date function sends an answer with no Date header at all.
          if (!value.empty()) head += fmt::format("Date: {}\r\n", value);
          return head + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        }) {}
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", responder.port()); }
  // Declared before the responder, so the counter exists before the first request can arrive and
  // outlives the handler that raises it.
  std::atomic<int> requests{0};
  test::LoopbackResponder responder;
};

std::string http_date(std::chrono::system_clock::time_point at) {
  // time_t holds whole seconds, so the header can lie up to a second behind the time given.
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

class ClockChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    write_file(dir_.path() / "bin/timedatectl", "#!/bin/sh\nprintf '%s\\n' \"$TD_FAKE_NTP\"\n");
    fs::permissions(dir_.path() / "bin/timedatectl", fs::perms::owner_all);
  }
  testing_support::TempDir dir_;
  ScopedEnv path_{"PATH", (fs::path(dir_.path()) / "bin").string() + ":" + std::getenv("PATH")};
};

TEST_F(ClockChecks, TheFirstReferenceWithAUsableDateDecides) {
  ScopedEnv ntp("TD_FAKE_NTP", "NTP=no\nNTPSynchronized=no");
  Reference utc([] { return std::string("Sun, 06 Nov 1994 08:49:37 UTC"); });
  // A reference 400 s behind makes this computer look 400 s fast, worded 6 min 40 s. Its 503
  // status does not matter, because the Date header is used whatever the status.
  Reference behind([] { return http_date(std::chrono::system_clock::now() - std::chrono::seconds(400)); }, 503);
  Reference unused([] { return http_date(std::chrono::system_clock::now()); });
  const ClockCheck clock({.clock = base::system_clock()}, {.references = {utc.url(), behind.url(), unused.url()}});

  const json record = clock.check();
  EXPECT_EQ(record["ok"], false) << record.dump();
  // One second either way is allowed for, since the header drops fractions and the request itself
  // takes time.
  EXPECT_TRUE(std::regex_search(record["error"].get<std::string>(),
                                std::regex("^This computer's clock is 6 min (39|40|41) s fast, and network time \\(NTP\\) "
                                           "is not keeping it in sync\\. Joining the Velk Mesh")))
      << record.dump();
  // The source is reported without the URL's closing slash.
  EXPECT_EQ(record["details"]["source"], behind.url().substr(0, behind.url().size() - 1));
  EXPECT_EQ(record["details"]["time_sync"], "NTP off");
  // The first reference was asked but its UTC date does not parse, so the check moved on. It
  // stopped at the second, and the third got no request.
  EXPECT_EQ(utc.requests, 1);
  EXPECT_EQ(behind.requests, 1);
  EXPECT_EQ(unused.requests, 0);
}

TEST_F(ClockChecks, WithNoReferenceAnsweringTheCheckIsSkipped) {
  ScopedEnv ntp("TD_FAKE_NTP", "NTP=yes\nNTPSynchronized=yes");
  // free_port gives a port with no listener, so the connection fails and no date is obtained.
  const ClockCheck clock({.clock = base::system_clock()},
                         {.references = {fmt::format("http://127.0.0.1:{}/", testing::free_port())}});
  const json record = clock.check();
  EXPECT_EQ(record["ok"], true) << record.dump();
  EXPECT_EQ(record["message"], "Could not reach Velk's servers to compare the clock; skipped");
  // The sync state is reported even when the clock could not be compared; skew_seconds and source
  // are absent then.
  EXPECT_EQ(record["details"], (json{{"time_sync", "RUNNING"}}));
}

}  // namespace
}  // namespace td::health
