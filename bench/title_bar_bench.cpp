// What the title bar's buttons cost to draw, in a real web view (the page build served by the
// application shell, the control API and the layout API answered by the built-page tests'
// loopback stand-ins): the main page's title bar, with one approval waiting so that its badge
// shows too, is copied twice, once whole and once with nothing but its drag region; each copy is
// put into the page, its style and layout worked out (a forced layout) and taken out again. The
// page's clock counts whole milliseconds, so a sample is a batch of 200 draws; 40 samples of each,
// the two in turn. Printed: the median time of one draw of each in microseconds and their ratio.
// Painting is not in the figures: under Xvfb a frame is paced by the 60 Hz timer, which would
// hide any difference.
//
// Usage (under xvfb-run): build-rel/bench/bench_title_bar

#include <cstdio>

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

constexpr const char* kMeasure = R"JS((() => {
  const nav = document.querySelector('nav.td-nav');
  if (!nav) return 'no title bar';
  const host = document.createElement('div');
  host.style.cssText = 'position: fixed; left: 0; top: 0; width: 1280px; pointer-events: none; z-index: -1';
  document.body.appendChild(host);
  const full = nav.cloneNode(true);
  const bare = nav.cloneNode(true);
  for (const child of [...bare.children]) if (!child.classList.contains('td-nav-drag')) child.remove();
  // The page's clock counts whole milliseconds: each sample times a batch of copies made before.
  const BATCH = 200;
  const time = (model) => {
    const copies = Array.from({length: BATCH}, () => model.cloneNode(true));
    const t0 = performance.now();
    for (const copy of copies) {
      host.appendChild(copy);
      void copy.getBoundingClientRect().width;
      copy.remove();
      void host.offsetHeight;
    }
    return (performance.now() - t0) / BATCH;
  };
  for (let i = 0; i < 4; i++) (time(full), time(bare));
  const with_ = [], without = [];
  for (let i = 0; i < 40; i++) {
    with_.push(time(full));
    without.push(time(bare));
  }
  host.remove();
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  return JSON.stringify({with: median(with_) * 1000, without: median(without) * 1000,
                         buttons: full.querySelectorAll('button').length, bareButtons: bare.querySelectorAll('button').length});
})())JS";

TEST_F(MainPageTest, TitleBarWithAndWithoutItsButtons) {
  scripted["permission_taskbar"] = [](const json&) -> Scripted { return true; };
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return eval(*window, "!!document.querySelector('[data-part=approval-prompts]')") == json(true); }));
  Shell::instance().emit("permission-request", {{"id", "bench"}, {"cwd", "~/project"}, {"command", "make"}});
  ASSERT_TRUE(pump_until([&] { return eval(*window, "!!document.querySelector('.td-approvals-badge')") == json(true); }));
  const auto v = eval(*window, kMeasure);
  ASSERT_TRUE(v && v->is_string()) << (v ? v->dump() : "no answer");
  const json r = json::parse(v->get<std::string>(), nullptr, false);
  ASSERT_TRUE(r.is_object()) << v->dump();
  const double with = r["with"].get<double>(), without = r["without"].get<double>();
  std::printf("title bar with its %d buttons: median %.1f us to style and lay out\n"
              "title bar without buttons (drag region only): median %.1f us\n"
              "ratio with / without: %.2f\n",
              r["buttons"].get<int>(), with, without, with / std::max(without, 0.1));
}

}  // namespace
}  // namespace td::shell
