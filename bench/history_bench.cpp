// The conversation history of a workspace with 1,000 Claude transcripts, 200 Kimi sessions and 50
// Codex threads: the whole listing (the Claude disk scan, then the Kimi and Codex report, then the
// merge) beside the report alone. Both scripts run here with python3 and HOME at a temporary home,
// as the workspace runs them. A plain harness: the median of each and their ratio.
//
//   bench_history [rounds]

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

#include "support/fresh_session_caches.h"
#include "ai/history/history_listing.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/child_process.h"
#include "base/tasks.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_home(const fs::path& home) {
  const fs::path project = home / ".claude/projects/-home-velk-app";
  fs::create_directories(project);
  for (int i = 0; i < 1000; ++i) {
    std::ofstream out(project / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", i, i), std::ios::binary);
    out << json{{"type", "user"},
                {"message", {{"role", "user"}, {"content", fmt::format("prompt number {} for the benchmark", i)}}}}
               .dump()
        << "\n";
    out << json{{"type", "ai-title"}, {"aiTitle", fmt::format("Thread {}", i)}}.dump() << "\n";
  }
  std::ofstream index(home / ".kimi-code/session_index.jsonl", std::ios::binary);
  for (int i = 0; i < 200; ++i) {
    const fs::path dir = home / fmt::format(".kimi-code/sessions/s{}", i);
    fs::create_directories(dir);
    std::ofstream(dir / "state.json") << json{{"lastPrompt", fmt::format("kimi prompt {}", i)},
                                              {"updatedAt", 1700000000000LL + i},
                                              {"cwd", "/w"}}
                                             .dump();
    index << json{{"sessionId", fmt::format("k-{}", i)}, {"sessionDir", dir.string()}}.dump() << "\n";
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(td::base::task_executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/td-history-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path home = fs::path(tmpl) / "home";
  fs::create_directories(home / ".kimi-code");
  write_home(home);
  auto exec = [home](const std::string& command) {
    auto r = td::base::run({.argv = {"bash", "-c", command}, .env = {{"HOME", home.string()}}});
    if (!r) return td::workspace::ExecResult(std::unexpected(r.error()));
    if (r->exit_code != 0) return td::workspace::ExecResult(std::unexpected(r->err));
    return td::workspace::ExecResult(r->out);
  };
  td::ai::SessionScriptRunner scripts;
  scripts.exec = exec;
  scripts.exec_streamed = [exec](const std::string& command, std::chrono::milliseconds) { return exec(command); };
  const std::string codex = R"PY(
import os, sqlite3
os.makedirs(os.path.expanduser('~/.codex'), exist_ok=True)
c = sqlite3.connect(os.path.expanduser('~/.codex/state_5.sqlite'))
c.execute('create table threads (id text, title text, first_user_message text, updated_at integer, cwd text, archived integer)')
for i in range(50):
    c.execute("insert into threads values (?, ?, 'm', ?, '/w', 0)", ('c-%d' % i, 'Codex %d' % i, 1700000000 + i))
c.commit()
)PY";
  if (!exec(td::ai::python_heredoc_command(codex))) return 1;

  std::vector<double> whole, report;
  std::size_t rows = 0;
  for (int r = 0; r < rounds; ++r) {
    td::test::fresh_disk_sessions();
    auto start = std::chrono::steady_clock::now();
    rows = run(td::ai::ai_threads_history_impl(scripts, td::ai::process_thread_cache(), td::base::system_clock()))["items"].size();
    whole.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    (void)run(td::ai::ai_threads_extra_history(scripts));
    report.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("history, 1000 transcripts + 200 Kimi sessions + 50 Codex threads: %zu rows, %d rounds\n", rows, rounds);
  std::printf("  whole listing: median %.1f ms\n", median(whole));
  std::printf("  report alone:  median %.1f ms\n", median(report));
  std::printf("  listing / report: %.2f\n", median(whole) / median(report));
  fs::remove_all(tmpl);
  return 0;
}
