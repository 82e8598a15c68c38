/*
 * Compares this computer's clock with the Date header of a server's answer and puts the difference
 * into words, a check record or a toast. measure_skew asks the references in turn and stops at the
 * first usable date, which parse_http_date turns into Unix seconds. check() joins that measurement
 * with the timedatectl state through clock_record, while start_watch runs watch_once a single time
 * after a delay. Both judge the skew against kClockSkewLimit. Without a measurement the check
 * passes and the watch stays silent.
 */
#include "health/checks/clock_check.h"

#include <cmath>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/cloud_service.h"
#include "health/checks/check_record.h"
#include "net/http_client.h"
#include "workspace/network/wiki_service.h"

namespace td::health {
namespace {

using nlohmann::json;

double wall_seconds(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double>(since).count();
}

// One leading plus is dropped first because std::from_chars accepts a minus but not a plus. The
// whole text must be the number: "12x", an empty text or a value beyond 64 bits gives none.
std::optional<std::int64_t> signed_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian; months counted from March).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // The term with 153 gives the days before the month in a year that starts in March. For 6
  // November the month index is 8, (153 * 8 + 2) / 5 is 245, and adding 6 - 1 gives 250.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era is 400 years or 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // 1994-11-06 gives 4 * 146097 + 144155 - 719468 = 9075.
  return era * 146097 + day_of_era - 719468;
}

bool printable_header(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string trimmed_of_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

double one_decimal(double value) { return std::round(value * 10) / 10; }

json clock_details(const std::optional<ClockSkew>& skew, const std::optional<std::string>& state) {
  json details{{"time_sync", state ? json(*state) : json(nullptr)}};
  if (skew) {
    details["skew_seconds"] = one_decimal(skew->skew);
    details["source"] = skew->source;
  }
  return details;
}

}  // namespace

ClockCheck::ClockCheck(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(std::move(options)) {}

std::vector<std::string> ClockCheck::references() const {
  if (!options_.references.empty()) return options_.references;
  return {workspace::wiki_service().base_url + "/", cloud::cloud_settings().api_base + "/"};
}

// The weekday is not looked at, but there must be six tokens with GMT last. "Sun, 06 Nov 1994
// 08:49:37 GMT" gives 9075 * 86400 + 31777 = 784111777.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto tokens = base::split_ascii_whitespace(text);
  if (tokens.size() != 6 || tokens[5] != "GMT") return std::nullopt;
  const auto day = signed_number(tokens[1]);
  if (!day) return std::nullopt;
  std::int64_t month = 0;
  for (std::size_t i = 0; i < std::size(kMonths); ++i) {
    if (tokens[2] == kMonths[i]) month = static_cast<std::int64_t>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  const auto year = signed_number(tokens[3]);
  if (!year) return std::nullopt;
  std::vector<std::int64_t> clock;
  std::string_view time = tokens[4];
  while (true) {
    const auto colon = time.find(':');
    if (const auto piece = signed_number(time.substr(0, colon))) clock.push_back(*piece);
    if (colon == std::string_view::npos) break;
    time.remove_prefix(colon + 1);
  }
  if (clock.size() != 3 || *day < 1 || *day > 31) return std::nullopt;
  return days_from_civil(*year, month, *day) * 86400 + clock[0] * 3600 + clock[1] * 60 + clock[2];
}

std::string skew_amount(double skew) {
  std::int64_t s = 0;
  if (!std::isnan(skew)) {
    // Casting a double beyond the integer's range is undefined, so such a skew is held at the
    // maximum. NaN never gets here and leaves s at 0.
    const double rounded = std::round(std::fabs(skew));
    s = rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(rounded);
  }
  // Rounding comes before the split, so 59.6 reads "1 min 0 s" and not "60 s".
  if (s <= 59) return fmt::format("{} s", s);
  return fmt::format("{} min {} s", s / 60, s % 60);
}

std::string describe_skew(double skew) { return fmt::format("{} {}", skew_amount(skew), skew > 0 ? "fast" : "slow"); }

std::optional<ClockSkew> ClockCheck::measure_skew() const {
  for (const std::string& reference : references()) {
    net::HttpRequest request;
    request.method = "HEAD";
    request.url = reference;
    request.timeout = options_.request_limit;
    request.user_agent = "Tessaren clock check";
    const double t0 = wall_seconds(boundaries_.clock);
    const auto answer = net::fetch(request);
    // The status is not looked at, as an error answer can carry a Date too. A failed request, or a
    // missing or unreadable date, moves on to the next reference.
    if (!answer) continue;
    const double t1 = wall_seconds(boundaries_.clock);
    const auto date = answer->headers.get("date");
    if (!date || !printable_header(*date)) continue;
    const auto server = parse_http_date(*date);
    if (!server) continue;
    // The server is taken to have stamped its answer midway between the two readings. Date holds
    // whole seconds, so half a second is added for the part cut off: readings 1000.0 and 1000.4
    // with Date 1000 give 1000.2 - 1000.5 = -0.3, slightly slow.
    return ClockSkew{(t0 + t1) / 2 - (static_cast<double>(*server) + 0.5), trimmed_of_slashes(reference)};
  }
  return std::nullopt;
}

std::optional<std::string> ClockCheck::time_state() const {
  base::ChildLaunch launch = base::host::std_command("timedatectl");
  launch.argv.insert(launch.argv.end(), {"show", "-p", "NTP", "-p", "NTPSynchronized"});
  const auto ran = base::run(launch, options_.time_state_limit);
  if (!ran || !ran->success()) return std::nullopt;
  const std::string out = base::utf8_lossy(ran->out);
  if (base::trim(out).empty()) return std::nullopt;
  // Tested first, so a host with network time off that is also unsynchronized reports "NTP off".
  // The text NTPSynchronized=no does not contain NTP=no, so the two tests do not mix.
  if (out.find("NTP=no") != std::string::npos) return "NTP off";
  if (out.find("NTPSynchronized=no") != std::string::npos) return "not synchronized";
  return "RUNNING";
}

json clock_record(const std::optional<ClockSkew>& skew, const std::optional<std::string>& state,
                  const CheckStart& started) {
  if (!skew) {
    return diag_ok("clock", "Could not reach Velk's servers to compare the clock; skipped",
                   json{{"time_sync", state ? json(*state) : json(nullptr)}}, started);
  }
  // The limit itself still passes: 120.0 either way is accepted, 120.1 is not.
  if (std::fabs(skew->skew) <= kClockSkewLimit) {
    return diag_ok("clock", fmt::format("This computer's clock is within {} of Velk's servers", skew_amount(skew->skew)),
                   clock_details(skew, state), started);
  }
  const std::string suffix =
      state && *state != "RUNNING" ? ", and network time (NTP) is not keeping it in sync" : "";
  json record = diag_fail("clock",
                          fmt::format("This computer's clock is {}{}. Joining the Velk Mesh, signing in and some "
                                      "secure connections fail when it is more than a few minutes off.",
                                      describe_skew(skew->skew), suffix),
                          "Fix turns on network time (NTP) and syncs the clock.", started);
  record["details"] = clock_details(skew, state);
  return record;
}

json ClockCheck::check() const {
  const auto started = check_start(boundaries_.clock);
  const auto state = time_state();
  return clock_record(measure_skew(), state, started);
}

void ClockCheck::watch_once(const shell::AppHandle& app) const {
  const auto skew = measure_skew();
  if (!skew) return;
  const std::string description = describe_skew(skew->skew);
  base::log("[clock] this machine is {} relative to {}", description, skew->source);
  // The log line above is written for small skews too; the toast needs a skew past the limit and
  // an app handle.
  if (std::fabs(skew->skew) <= kClockSkewLimit || !app) return;
  app->emit("td-toast", json{{"type", "warning"},
                             {"groupId", "clock-skew"},
                             {"duration", 20000},
                             {"message", fmt::format("This computer's clock is {}.", description)},
                             {"detail",
                              "Joining the Velk Mesh, signing in and some secure connections fail when the clock is "
                              "more than a few minutes off. Open the Velk menu, choose Doctor, and press Fix to turn on "
                              "network time and sync it."}});
}

// The task uses this object after the delay, so the ClockCheck must outlive it. The measurement
// goes through post_blocking because it waits on HTTP.
void ClockCheck::start_watch(const shell::AppHandle& app) {
  base::spawn_task("clock-watch", [this, app]() -> boost::asio::awaitable<void> {
    co_await boundaries_.clock.sleep_for(options_.watch_delay);
    auto once = [this, app] { watch_once(app); };
    co_await base::post_blocking("clock-watch", std::move(once));
  });
}

}  // namespace td::health
