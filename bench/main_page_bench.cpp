// The main page's start in a real web view (the page build served by the application shell, the
// control API and the layout API answered by the built-page tests' loopback stand-ins): when the
// default layout's three tabs are in the page, beside the page's first paint, both in the page's
// own clock from the start of its document; five fresh windows, each start and the medians and
// their ratio printed. The tabs' moment is noted by a mutation observer put into the page while it
// loads; a start where the tabs were already there when it arrived is marked "late".
//
// Usage (under xvfb-run): build-tests/bench/bench_main_page

#include <algorithm>
#include <cstdio>
#include <vector>

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// Put again and again into the loading page; answers {tabs, late, paint} once the page is the
// main page, as a JSON text.
constexpr const char* kProbe = R"JS(JSON.stringify((() => {
  if (!document.documentElement || location.protocol === 'about:') return null;
  const shown = () => document.querySelectorAll('[role=tab]').length >= 3;
  const w = window;
  if (!w.__tdTabsAt) {
    if (shown()) {
      w.__tdTabsAt = {t: performance.now(), late: !w.__tdTabsWatch};
    } else if (!w.__tdTabsWatch) {
      w.__tdTabsWatch = new MutationObserver(() => {
        if (!w.__tdTabsAt && shown()) w.__tdTabsAt = {t: performance.now(), late: false};
      });
      w.__tdTabsWatch.observe(document, {subtree: true, childList: true});
    }
  }
  const paint = performance.getEntriesByType('paint');
  const first = paint.find((e) => e.name === 'first-paint') || paint.find((e) => e.name === 'first-contentful-paint');
  return {tabs: w.__tdTabsAt ? w.__tdTabsAt.t : null, late: w.__tdTabsAt ? w.__tdTabsAt.late : null,
          paint: first ? first.startTime : null};
})()))JS";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(MainPageTest, TabsShownAgainstFirstPaint) {
  std::vector<double> tabs_ms, paint_ms;
  for (int run = 1; run <= 5; ++run) {
    auto window = open("/");
    ASSERT_TRUE(window);
    json seen;
    ASSERT_TRUE(pump_until([&] {
      const auto v = eval(*window, kProbe);
      if (!v || !v->is_string()) return false;
      seen = json::parse(v->get<std::string>(), nullptr, false);
      return seen.is_object() && seen["tabs"].is_number() && seen["paint"].is_number();
    })) << seen.dump();
    tabs_ms.push_back(seen["tabs"].get<double>());
    paint_ms.push_back(seen["paint"].get<double>());
    std::printf("start %d: tabs shown at %.0f ms, first paint at %.0f ms%s\n", run, tabs_ms.back(), paint_ms.back(),
                seen["late"] == true ? " (late)" : "");
    window->destroy();
  }
  const double tabs = median(tabs_ms), paint = median(paint_ms);
  std::printf("main page to tabs shown, median of 5: %.0f ms\nmain page to first paint, median of 5: %.0f ms\n"
              "ratio tabs shown / first paint: %.2f\n",
              tabs, paint, tabs / std::max(paint, 1.0));
}

}  // namespace
}  // namespace td::shell
