// One AI-thread census on the editor rig with eight agent tabs in two groups (three Claude, two
// Kimi, two Codex, one Antigravity), the Claude and Kimi ones holding a conversation on disk, so
// that every identity step has something to find: the session scan and the Kimi lookups through
// the editor extension's exec, binding and de-duplication, labels. Timed cold (the session scan
// Kimi and roster caches forgotten before each census) and warm (one census after another, the
// caches reused). The census offers no switch for its identity steps: compare with the same
// harness on a build before them. A plain harness: each census is tens to hundreds of milliseconds of page evaluations
// and workspace commands. Needs a display (run under xvfb-run) and the code-server package.
//
//   bench_identity_census [censuses=10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fresh_session_caches.h"
#include "ai/census/census.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/kimi_sessions.h"
#include "ai/sessions/mention_roster.h"
#include "core/ai/thread_stores.h"
#include "base/tasks.h"
#include "rig/editor_rig.h"
#include "support/slot_census.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  fmt::print("{:<34} n={:<3} median {:7.0f} ms   min {:7.0f} ms   max {:7.0f} ms\n", what, samples.size(),
             samples[samples.size() / 2], samples.front(), samples.back());
}

json census(td::test::EditorRig& rig) {
  auto future = boost::asio::co_spawn(td::base::task_executor(), td::test::slot_census({.intent = true}),
                                      boost::asio::use_future);
  rig.wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s, 1ms);
  return future.get();
}

// Sends a prompt from the chat page titled `title`.
bool submit(td::test::EditorRig& rig, const std::string& title, const std::string& prompt) {
  const json args{{"title", title}, {"prompt", prompt}};
  const std::string script = "(function (a) {\n"
                             "  if (document.title !== a.title) return '';\n"
                             "  var box = document.querySelector('[data-rig-composer]');\n"
                             "  var send = document.querySelector('[data-rig-send]');\n"
                             "  if (!box || !send) return '';\n"
                             "  if (box.value !== undefined) box.value = a.prompt; else box.innerText = a.prompt;\n"
                             "  send.click();\n"
                             "  return 'sent';\n"
                             "})(" + args.dump() + ")";
  return rig.wait_until(
      [&] {
        for (const auto& frame : rig.eval_all_frames(script)) {
          if (frame.value == "sent") return true;
        }
        return false;
      },
      30s);
}

std::size_t rows(const json& record) {
  std::size_t n = 0;
  if (!record.contains("groups")) return 0;
  for (const auto& group : record["groups"]) n += group["threads"].size();
  return n;
}

std::size_t with_sid(const json& record) {
  std::size_t n = 0;
  if (!record.contains("groups")) return 0;
  for (const auto& group : record["groups"]) {
    for (const auto& row : group["threads"]) {
      if (row.contains("sid") && row["sid"].is_string() && !row["sid"].get<std::string>().empty()) ++n;
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int censuses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  td::test::EditorRig rig;
  if (auto started = rig.start(); !started) {
    fmt::print(stderr, "the rig did not start: {}\n", started.error().text);
    return started.error().missing ? 77 : 1;
  }
  // One named Kimi thread (in the test APPDATA this process has once the rig runs): the census looks
  // Kimi tabs up only once some Kimi thread carries a name.
  if (auto saved = td::ai::ai_threads_name_set("kimi:an-earlier-session", "Earlier"); !saved.written) {
    fmt::print(stderr, "the name store: {}\n", saved.written.error());
    return 1;
  }
  // Each panel its own title, so that every Claude and Kimi tab finds its own conversation.
  rig.set_agent_state("claude", {{"panels",
                                  {{"1", {{"title", "Fix login"}, {"ai_title", "Fix login page"}}},
                                   {"2", {{"title", "Write docs"}, {"ai_title", "Write docs for the API"}}},
                                   {"3", {{"title", "Speed up tests"}, {"ai_title", "Speed up tests in CI"}}}}}});
  rig.set_agent_state("kimi", {{"panels", {{"1", {{"title", "Refactor parser"}}}, {"2", {{"title", "Review code"}}}}}});
  const std::vector<std::pair<const char*, int>> tabs = {{"claude", 0}, {"claude", 0}, {"kimi", 0}, {"codex", 0},
                                                         {"claude", 1}, {"kimi", 1}, {"codex", 1}, {"antigravity", 1}};
  for (auto [kind, group] : tabs) {
    if (auto row = rig.open_agent(kind, group); !row) {
      fmt::print(stderr, "open {}: {}\n", kind, row.error());
      return 1;
    }
  }
  for (auto [title, prompt] : {std::pair{"Fix login", "fix the login page"}, {"Write docs", "write docs for the API"},
                               {"Speed up tests", "speed up tests in CI"}, {"Refactor parser", "Refactor parser now"},
                               {"Review code", "Review code of the parser"}}) {
    if (!submit(rig, title, prompt)) {
      fmt::print(stderr, "no page titled '{}' took its prompt\n", title);
      return 1;
    }
  }

  // Until the census sees every tab and the conversations (pages and files take a moment).
  json last;
  rig.wait_until(
      [&] {
        last = census(rig);
        return rows(last) == tabs.size() && with_sid(last) >= 5;
      },
      60s);
  fmt::print("rows {}, rows with a session id {}\n", rows(last), with_sid(last));

  std::vector<double> cold, warm;
  for (int i = 0; i < censuses; ++i) {
    td::test::fresh_disk_sessions();
    td::test::fresh_kimi_sids();
    td::test::fresh_mention_roster();
    auto t = Clock::now();
    (void)census(rig);
    cold.push_back(ms_since(t));
    t = Clock::now();
    (void)census(rig);
    warm.push_back(ms_since(t));
  }
  report("census, scans cold", cold);
  report("census, scans warm (cached)", warm);
  if (auto r = rig.stop(); !r) {
    fmt::print(stderr, "stop: {}\n", r.error());
    return 1;
  }
  return 0;
}
