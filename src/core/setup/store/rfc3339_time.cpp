/*
 * Converts between RFC 3339 text and system_clock time points. Parsing goes in two stages: a check
 * of the layout at fixed positions, then GLib, which judges the values and whatever stands between
 * the seconds and the offset. Writing breaks the time down in UTC and adds a fraction only when
 * there is one.
 */
#include "core/setup/store/rfc3339_time.h"

#include <glib.h>

#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace td::setup {

namespace {

// GLib reads the wider ISO 8601 family; RFC 3339 wants the full form with an offset.
bool looks_like_rfc3339(std::string_view text) {
  // The shortest full form, "2026-12-17T08:00:00Z", has 20 characters, so the fixed positions
  // below and the size minus 6 stay inside the text.
  if (text.size() < 20) return false;
  const auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  };
  if (!digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2)) return false;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
  if (!digits(11, 2) || text[13] != ':' || !digits(14, 2) || text[16] != ':' || !digits(17, 2)) return false;
  const char last = text.back();
  if (last == 'Z' || last == 'z') return true;
  // A numeric offset takes the last six characters: in a 25-character text its sign is at 19.
  const size_t sign = text.size() - 6;
  return (text[sign] == '+' || text[sign] == '-') && digits(sign + 1, 2) && text[sign + 3] == ':' &&
         digits(sign + 4, 2);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  if (!looks_like_rfc3339(text)) return std::nullopt;
  const std::string copy(text);
  GDateTime* parsed = g_date_time_new_from_iso8601(copy.c_str(), nullptr);
  if (!parsed) return std::nullopt;
  const gint64 micros = g_date_time_to_unix(parsed) * 1000000 + g_date_time_get_microsecond(parsed);
  g_date_time_unref(parsed);
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // floor, unlike truncation, keeps nanos at 0 or above before 1970: -0.5 s becomes second -1 plus
  // 500000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  long long nanos = (since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos > 0) {
    // Nine digits keep the leading zeros: 50 ms is "050000000", trimmed to "05". With nanos above
    // 0 some digit isn't 0, so the trimming stops.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "+00:00";
}

}  // namespace td::setup
