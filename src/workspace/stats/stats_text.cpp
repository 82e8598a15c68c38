/*
 * Carries the probe's figures through one line-oriented text: an extension answer is rendered into
 * marker-separated sections, the sections are read back into raw counters, and the counters become
 * percentages. CPU load is a difference against the sample an earlier call left in a process-wide
 * store, so the first text with CPU counters reports 0. A second store keeps the last good memory
 * record, which stands in when the text is empty. Each store has its own mutex, and
 * figures_from_text takes them one after the other, never both at once.
 */
#include "workspace/stats/stats_text.h"

#include <cmath>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/text.h"
#include "workspace/stats/forget_guarded.h"
#include "workspace/stats/linux_stats.h"

namespace td::workspace {
namespace {

using linux_stats::parse_u64;

// Rounds down and ignores the unit: " 2047 kB" gives 1. A missing or unparsable number gives 0.
uint64_t first_token_mb(std::string_view rest) {
  const auto t = base::split_ascii_whitespace(rest);
  return t.empty() ? 0 : parse_u64(t.front()).value_or(0) / 1024;
}

// A whole number that is not negative, whichever way the JSON value holds it.
bool is_unsigned(const nlohmann::json& value) {
  // A value parsed from text is held as unsigned, one assigned from a C++ int as signed; both pass
  // here, while a float such as 5.0 does not.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// A `cpu` member that is not an object therefore yields eight zero counters, and a zero total
// later skips the CPU sample.
uint64_t number_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return 0;
  const auto it = object.find(name);
  return it != object.end() && is_unsigned(*it) ? it->get<uint64_t>() : 0;
}

struct CpuSample {
  uint64_t total = 0, idle = 0;
};
// `used` is the derived usage in MB, so the fallback only has to recompute the percentage.
struct GoodMem {
  uint64_t used = 0, total = 0, cores = 0, at = 0;
};
struct TextStores {
  base::Guarded<std::optional<CpuSample>> cpu;
  base::Guarded<std::optional<GoodMem>> mem;
};
TextStores& stores() {
  // The program has one workspace machine, so one set of last samples for its stats text.
  static TextStores s;
  return s;
}

}  // namespace

// One pass with the current section as its state. The two TDOOM markers are tested before the
// section and so count anywhere; lines ahead of the first section, such as "CS=1", are ignored.
StatsTextFigures read_stats_text(std::string_view text) {
  enum class Section { none, mem, stat, cores } section = Section::none;
  StatsTextFigures f;
  while (true) {
    const auto nl = text.find('\n');
    const auto line = base::trim(text.substr(0, nl));
    if (line.starts_with("TDOOMLAST ")) {
      const auto rest = line.substr(10);
      const auto blank = rest.find(' ');
      f.oom_victim_rss_kb = parse_u64(rest.substr(0, blank)).value_or(0);
      // The name is everything after the first blank, so "TDOOMLAST 2048 my app" gives 2048 and
      // "my app". With an empty name the trailing blank was trimmed off, no blank is found and the
      // victim stays empty.
      f.oom_victim = blank == std::string_view::npos ? std::string() : std::string(rest.substr(blank + 1));
    } else if (line.starts_with("TDOOM ")) {
      f.oom_kills = parse_u64(base::trim(line.substr(6))).value_or(0);
    } else if (line == "TDMEMINFO") {
      section = Section::mem;
    } else if (line == "TDSTAT") {
      section = Section::stat;
    } else if (line == "TDCORES") {
      section = Section::cores;
    } else if (section == Section::mem) {
      if (line.starts_with("MemTotal:")) f.mem_total_mb = first_token_mb(line.substr(9));
      if (line.starts_with("MemAvailable:")) f.mem_avail_mb = first_token_mb(line.substr(13));
    } else if (section == Section::stat) {
      // The blank keeps per-core lines such as "cpu0 ..." out.
      if (line.starts_with("cpu ")) {
        std::vector<uint64_t> values;
        for (auto t : base::split_ascii_whitespace(line.substr(4))) {
          if (auto v = parse_u64(t)) values.push_back(*v);
        }
        f.cpu_total = 0;
        for (auto v : values) f.cpu_total += v;
        // The fourth column is idle. "cpu 10 0 5 80 5 0 0 0" gives total 100 and idle 80, so the
        // iowait 5 counts as busy.
        f.cpu_idle = values.size() >= 4 ? values[3] : 0;
      }
    } else if (section == Section::cores) {
      // The first number above 0 wins; later lines cannot replace it.
      if (f.cores == 0) f.cores = parse_u64(line).value_or(0);
    }
    // Tested after the line is handled, so a last line without a line feed still counts.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return f;
}

std::optional<std::string> stats_text_from_extension(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  const auto cpu_it = answer.find("cpu");
  const nlohmann::json cpu = cpu_it != answer.end() ? *cpu_it : nlohmann::json::object();
  std::string text = "CS=1\nTDMEMINFO\n";
  text += fmt::format("MemTotal: {} kB\nMemAvailable: {} kB\n", number_member(answer, "memTotalKb"),
                      number_member(answer, "memAvailableKb"));
  // The column order is a contract with read_stats_text, which takes the fourth value as idle.
  text += fmt::format("TDSTAT\ncpu {} {} {} {} {} {} {} {}\n", number_member(cpu, "user"), number_member(cpu, "nice"),
                      number_member(cpu, "system"), number_member(cpu, "idle"), number_member(cpu, "iowait"),
                      number_member(cpu, "irq"), number_member(cpu, "softirq"), number_member(cpu, "steal"));
  text += fmt::format("TDCORES\n{}\n", number_member(answer, "nproc"));
  const auto kills = answer.find("oomKills");
  // Without a usable kill count the victim is left out too.
  if (kills != answer.end() && is_unsigned(*kills)) {
    text += fmt::format("TDOOM {}\n", kills->get<uint64_t>());
    const auto last = answer.find("oomLast");
    if (last != answer.end() && last->is_object()) {
      const auto name = last->find("name");
      text += fmt::format("TDOOMLAST {} {}\n", number_member(*last, "rssKb"),
                          name != last->end() && name->is_string() ? name->get<std::string>() : std::string());
    }
  }
  return text;
}

// `text` is only tested for being empty; the figures come from `read`, so both must belong to the
// same text.
TextFigures figures_from_text(std::string_view text, const StatsTextFigures& read, uint64_t now) {
  TextFigures out;
  out.cores = read.cores;
  out.mem_limit_mb = read.mem_total_mb;
  out.mem_usage_mb = read.mem_total_mb > read.mem_avail_mb ? read.mem_total_mb - read.mem_avail_mb : 0;
  out.mem_percent = read.mem_total_mb == 0 ? 0.0
                                           : static_cast<double>(out.mem_usage_mb) * 100.0 /
                                                 static_cast<double>(read.mem_total_mb);
  auto& s = stores();
  if (read.cpu_total != 0) {
    std::lock_guard lock(s.cpu.mutex);
    // Strictly greater: an equal total would divide by zero, and a smaller one means the counters
    // restarted. Either way the percentage stays 0 and the new sample becomes the baseline.
    if (s.cpu.value && read.cpu_total > s.cpu.value->total) {
      const uint64_t interval = read.cpu_total - s.cpu.value->total;
      const uint64_t idle = read.cpu_idle > s.cpu.value->idle ? read.cpu_idle - s.cpu.value->idle : 0;
      const uint64_t busy = interval > idle ? interval - idle : 0;
      // From 1000/800 (total/idle) to 1200/950 the interval is 200, idle 150 and busy 50, which
      // gives 25.0.
      out.cpu_percent = static_cast<double>(busy) * 100.0 / static_cast<double>(interval);
    }
    s.cpu.value = CpuSample{read.cpu_total, read.cpu_idle};
  }
  out.cpu_percent = std::round(out.cpu_percent * 10.0) / 10.0;
  if (text.empty()) {
    std::lock_guard lock(s.mem.mutex);
    if (s.mem.value) {
      const GoodMem& kept = *s.mem.value;
      out.source = "cached";
      out.mem_usage_mb = kept.used;
      out.mem_limit_mb = kept.total;
      out.cores = kept.cores;
      out.cpu_percent = 0;
      out.mem_percent =
          kept.total == 0 ? 0.0 : static_cast<double>(kept.used) * 100.0 / static_cast<double>(kept.total);
    } else {
      out.stats_unknown = true;
    }
  } else if (read.mem_total_mb > 0) {
    std::lock_guard lock(s.mem.mutex);
    s.mem.value = GoodMem{out.mem_usage_mb, read.mem_total_mb, read.cores, now};
  }
  return out;
}

void reset_text_samples() {
  auto& s = stores();
  forget_guarded(s.cpu, s.mem);
}

}  // namespace td::workspace
