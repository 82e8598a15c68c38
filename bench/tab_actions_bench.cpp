// Bringing a tab to the front and moving it, on the editor rig with 1 and with 8 Codex
// conversation tabs in one group (each on its own address, so each has its own resource name):
// focus by the extension's reveal and by the workbench click, a reorder in one shot and by three
// single steps (the one-shot command refused), each timed and set beside one census on the same
// tabs. A plain harness; needs a display (run under xvfb-run) and the code-server package.
//
//   bench_tab_actions [rounds=8]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "ai/census/census.h"
#include "ai/tabs/tab_focus.h"
#include "ai/tabs/tab_reorder.h"
#include "base/tasks.h"
#include "rig/editor_rig.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

template <class T>
T run(td::test::EditorRig& rig, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(td::base::task_executor(), std::move(task), boost::asio::use_future);
  rig.wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s, 1ms);
  return future.get();
}

double median_ms(td::test::EditorRig& rig, int rounds, const std::function<void(int)>& once) {
  std::vector<double> samples;
  for (int n = 0; n < rounds; ++n) {
    const auto start = Clock::now();
    once(n);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    rig.wait_until([] { return false; }, 100ms);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void line(const char* what, double ms, double census) {
  fmt::print("  {:<28} median {:7.0f} ms   {:5.2f} x one census\n", what, ms, ms / census);
}

bool open_tabs(td::test::EditorRig& rig, int count) {
  if (!rig.focus_group(0)) return false;
  for (int n = 0; n < count; ++n) {
    const std::string id = fmt::format("0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4b{:02}", n);
    if (!rig.command("vscode.openWith", json::array({{{"__uri", "openai-codex://route/local/" + id}},
                                                      "chatgpt.conversationEditor", {{"preview", false}}}))) {
      return false;
    }
  }
  return rig.wait_until([&] { auto tabs = rig.tabs(); return tabs && int(tabs->size()) == count; }, 60s);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  td::test::EditorRig rig;
  if (auto started = rig.start(); !started) {
    fmt::print(stderr, "the rig did not start: {}\n", started.error().text);
    return started.error().missing ? 77 : 1;
  }
  // The focus clicks over the rig's frames and asks the extension the process's settings name.
  const td::webview::FrameBus frames = td::test::installed_frame_bus();
  const td::ai::ExtensionClient extension = td::ai::process_extension_client();
  td::ai::TabActions actions;
  const auto focus = [&](const std::string& tid) {
    return td::ai::ai_threads_focus(td::base::system_clock(), actions, frames, extension, tid, "");
  };
  for (const int count : {1, 8}) {
    if (auto reset = rig.reset(); !reset) {
      fmt::print(stderr, "reset: {}\n", reset.error());
      return 1;
    }
    if (!open_tabs(rig, count)) {
      fmt::print(stderr, "could not open {} tabs\n", count);
      return 1;
    }
    json last;
    const double census = median_ms(rig, rounds, [&](int) { last = run(rig, td::test::slot_census({.intent = true})); });
    fmt::print("{} tab(s): one census median {:.0f} ms\n", count, census);
    const std::string tid = fmt::format("g0t{}", count - 1);
    line("focus by reveal", median_ms(rig, rounds, [&](int) { (void)run(rig, focus(tid)); }),
         census);
    (void)rig.behave({{"path", "/tabs/reveal"}, {"status", 503}, {"body", R"({"ok":false})"}});
    line("focus by click", median_ms(rig, rounds, [&](int) { (void)run(rig, focus(tid)); }),
         census);
    (void)rig.behave({{"path", "/tabs/reveal"}});
    if (count < 4) continue;

    // The first tab goes to index 3 and back, each move timed on its own.
    const std::string res = last["groups"][0]["threads"][0].value("res", "");
    // The rig's extension refuses the one-shot move for the step-by-step rounds.
    const json refusal = {{"status", 200}, {"body", {{"ok", false}, {"error", "refused for the bench"}}}};
    for (const bool one_shot : {true, false}) {
      if (!one_shot) (void)rig.behave({{"path", "/command"}, {"commands", {{"moveActiveEditor", refusal}}}});
      const double ms = median_ms(rig, rounds, [&](int n) {
        (void)run(rig, focus(n % 2 == 0 ? "g0t0" : "g0t3"));
        (void)td::ai::answer_of(
            run(rig, td::ai::ai_threads_reorder_tab(td::base::system_clock(), frames, extension, res, n % 2 == 0 ? 3 : 0)));
      });
      line(one_shot ? "reorder in one shot" : "reorder by 3 steps", ms, census);
    }
    (void)rig.behave({{"path", "/command"}});
  }
  return 0;
}
