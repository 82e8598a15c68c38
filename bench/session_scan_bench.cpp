// The Claude session scan over 300 transcripts (30 of them over 256 KiB, their titles beyond the
// tail): the first scan (cold: no title memo, so the slow reads run) beside later scans (warm: the
// memo answers). The scan script runs here with python3 and HOME at a temporary home, as the
// workspace runs it. A plain harness: the median of each and their ratio.
//
//   bench_session_scan [rounds]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/child_process.h"
#include "base/tasks.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives one JSONL record: dump() without an indent stays on one line and escapes any newline in
// the text, so the "\n" added here is the only line break.
std::string text_line(const char* type, const std::string& text) {
  return json{{"type", type},
              {"message", {{"role", type}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}},
              {"timestamp", "2026-03-01T10:00:00.000Z"}}
             .dump() +
         "\n";
}

// The title goes in right after the prompt and before the filler, which is what pushes it out of
// the tail of a large transcript. File names derive from i alone: i = 10 gives
// 0000000a-0000-4000-8000-00000000000a.
void write_transcripts(const fs::path& home) {
  const fs::path project = home / ".claude/projects/-home-velk-app";
  fs::create_directories(project);
  const std::string filler = json{{"type", "progress"}, {"data", std::string(900, 'x')}}.dump() + "\n";
  for (int i = 0; i < 300; ++i) {
    std::ofstream out(project / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", i, i), std::ios::binary);
    out << text_line("user", fmt::format("prompt number {} for the benchmark", i));
    out << json{{"type", "ai-title"}, {"aiTitle", fmt::format("Thread {}", i)}}.dump() << "\n";
    // True for 0, 10, ... 290, so 30 of the 300.
    const bool large = i % 10 == 0;
    const std::size_t filler_bytes = large ? 600 * 1024 : 20 * 1024;
    // Whole lines only, so the last may overshoot: a filler line is 930 bytes, which makes 23
    // lines for 20 KiB and 661 for 600 KiB.
    for (std::size_t n = 0; n < filler_bytes; n += filler.size()) out << filler;
    for (int a = 0; a < 6; ++a) out << text_line("assistant", fmt::format("answer {} of thread {}", a, i));
  }
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values; the vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, even when atoi yields 0 for a non-number, because median() needs a sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/td-session-bench-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array; the clean-up at the end removes
  // the directory by that same name.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path home = fs::path(tmpl) / "home";
  write_transcripts(home);
  auto exec = [home](const std::string& command) {
    auto r = td::base::run({.argv = {"bash", "-c", command}, .env = {{"HOME", home.string()}}});
    if (!r) return td::workspace::ExecResult(std::unexpected(r.error()));
    return td::workspace::ExecResult(r->out);
  };
  td::ai::SessionScriptRunner scripts;
  scripts.exec = exec;
  // The time limit is ignored here: the same blocking run serves both kinds of call.
  scripts.exec_streamed = [exec](const std::string& command, std::chrono::milliseconds) { return exec(command); };
  const fs::path memo = home / ".cache/velk-tessaren/claude-titles.json";
  std::size_t answer_bytes = 0;
  // The time covers the coroutine's run on the task executor, the blocking wait and the dump of
  // the answer to JSON.
  auto scan_ms = [&answer_bytes, &scripts](std::size_t& records) {
    const auto start = std::chrono::steady_clock::now();
    auto list = boost::asio::co_spawn(td::base::task_executor(), td::ai::ai_threads_disk_sessions_raw(scripts),
                                      boost::asio::use_future)
                    .get();
    records = list.size();
    answer_bytes = list.dump().size();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> cold, warm;
  std::size_t records = 0;
  for (int r = 0; r < rounds; ++r) {
    // The memo has to go before each cold scan, and the warm scan has to follow directly, since it
    // relies on the memo the cold one leaves. The error code keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove(memo, ec);
    cold.push_back(scan_ms(records));
    warm.push_back(scan_ms(records));
  }
  std::printf("session scan, 300 transcripts (30 over 256 KiB), %zu records, %d rounds\n", records, rounds);
  std::printf("  answer: %zu bytes of JSON\n", answer_bytes);
  std::printf("  cold (no memo): median %.1f ms\n", median(cold));
  std::printf("  warm (memo):    median %.1f ms\n", median(warm));
  std::printf("  cold / warm:    %.2f\n", median(cold) / median(warm));
  fs::remove_all(tmpl);
  return 0;
}
