// One refresh of the remote sample-prompt list (fetch, check, compare with the cache and write it)
// against `curl` fetching the same URL, from a plain-http wiki stand-in on loopback.
// Usage: bench_remote_prompts [rounds]   (default 200; run it on an optimised build)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "ai/wiki/remote_prompts.h"
#include "support/loopback_responder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fourteen entries of a few hundred characters, like the published list.
std::string prompt_list(int variant) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 14; ++i) {
    list.push_back({{"id", fmt::format("thread-sample-{}", i)},
                    {"label", fmt::format("Sample {} v{}", i, variant)},
                    {"blurb", "One sentence telling what this prompt demonstrates."},
                    {"prompt", std::string(400, 'p')}});
  }
  return list.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char dir_template[] = "/tmp/td-bench-prompts-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 2;
  const std::filesystem::path dir = dir_template;
  ::setenv("APPDATA", dir.c_str(), 1);
  ::setenv("TD_LOG_PATH", (dir / "bench.log").c_str(), 1);
  ::setenv("TD_TEST_WIKI_HTTP", "1", 1);

  const std::string bodies[2] = {prompt_list(0), prompt_list(1)};
  int served = 0;
  td::test::LoopbackResponder wiki([&](const std::string&) -> std::optional<std::string> {
    return td::test::LoopbackResponder::answer(200, "application/json", bodies[served++ % 2]);
  });
  std::filesystem::create_directories(dir / "tessaren-desktop");
  const std::string base = fmt::format("http://127.0.0.1:{}", wiki.port());
  std::FILE* settings = std::fopen((dir / "tessaren-desktop" / "wiki.json").c_str(), "w");
  if (settings == nullptr) return 2;
  std::fputs(nlohmann::json{{"base", base}, {"prompt_folder", "bench"}}.dump().c_str(), settings);
  std::fclose(settings);
  const std::string url = base + "/api/pages/velk/tessaren/files/bench/prompts.json";

  int changed = 0;
  td::ai::RemotePromptRefresher refresher({.clock = td::base::system_clock()});
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (refresher.refresh(0) == td::ai::RemotePromptList::changed) ++changed;
  }
  const double ours = seconds_since(start);

  const std::string command = fmt::format("curl -s -o /dev/null '{}'", url);
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (std::system(command.c_str()) != 0) {
      fmt::print(stderr, "curl failed\n");
      return 1;
    }
  }
  const double theirs = seconds_since(start);

  fmt::print("body {} bytes, {} rounds ({} wrote the cache)\n", bodies[0].size(), rounds, changed);
  fmt::print("refresh: {:.3f} ms per call\n", ours * 1e3 / rounds);
  fmt::print("curl:    {:.3f} ms per call\n", theirs * 1e3 / rounds);
  fmt::print("ratio refresh/curl: {:.2f}\n", ours / theirs);
  std::filesystem::remove_all(dir);
  return changed == rounds ? 0 : 1;
}
