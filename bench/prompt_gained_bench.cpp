// The arrival scan over a transcript that grew by 20 MiB since the snapshot (the prompt in its
// last line, so the whole 8 MiB tail is read), beside `tail -c 8M | grep -cF` over the same file,
// both run through bash with HOME at a temporary home, as the workspace runs them. A plain
// harness: the median of each.
//
//   bench_prompt_gained [rounds]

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

#include "base/clock.h"
#include "ai/inject/evidence.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/tasks.h"

namespace {

namespace fs = std::filesystem;

template <class T>
T wait(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(td::base::task_executor(), std::move(task), boost::asio::use_future).get();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/td-gained-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path home = fs::path(tmpl) / "home";
  const fs::path transcript = home / ".claude/projects/-work/big.jsonl";
  fs::create_directories(transcript.parent_path());
  { std::ofstream(transcript).flush(); }

  auto exec = [home](const std::string& command) {
    auto r = td::base::run({.argv = {"bash", "-c", command}, .env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}});
    if (!r) return td::workspace::ExecResult(std::unexpected(r.error()));
    if (r->exit_code != 0) return td::workspace::ExecResult(std::unexpected(r->err));
    return td::workspace::ExecResult(r->out);
  };
  const td::ai::SessionScriptRunner scripts{
      exec, [exec](const std::string& command, std::chrono::milliseconds) { return exec(command); }};

  // The benchmark's scans take turns and are numbered as one delivery's are.
  td::ai::PromptScans scans;
  const td::ai::PromptSnapshot snapshot = wait(td::ai::ai_threads_prompt_snapshot(scans, td::base::system_clock(), scripts));
  if (snapshot.is_empty()) {
    std::fprintf(stderr, "the snapshot could not be taken\n");
    return 1;
  }
  const std::string prompt = "Refactor the session scanner so that it streams its answer";
  {
    std::ofstream out(transcript, std::ios::app | std::ios::binary);
    const std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" +
                             std::string(400, 'x') + "\"}]}}\n";
    while (out.tellp() < 20 * 1024 * 1024) out << line;
    out << R"({"type":"user","message":{"content":")" << prompt << "\"}}\n";
  }
  const fs::path pattern = fs::path(tmpl) / "needle";
  std::ofstream(pattern) << td::ai::prompt_needle(prompt) << "\n";
  const std::string grep_command =
      fmt::format("tail -c 8M {} | grep -cF -f {}", td::base::shell_quote(transcript.string()),
                  td::base::shell_quote(pattern.string()));

  std::vector<double> scan_ms, grep_ms;
  std::size_t found = 0;
  std::string grep_count;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    found = wait(td::ai::ai_threads_prompt_gained(scans, scripts, prompt, snapshot)).size();
    scan_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    const auto counted = exec(grep_command);
    grep_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    grep_count = counted ? std::string(counted->substr(0, counted->find('\n'))) : counted.error();
  }
  std::printf("transcript %.1f MiB, %d rounds\n", static_cast<double>(fs::file_size(transcript)) / (1024.0 * 1024.0),
              rounds);
  std::printf("gained scan (python, 1 MiB chunks): median %.1f ms, transcripts found %zu\n", median(scan_ms), found);
  std::printf("tail -c 8M | grep -cF:             median %.1f ms, count %s\n", median(grep_ms), grep_count.c_str());
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
