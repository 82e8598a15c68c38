// The title bar's resource meters in a real web view over the statistics answers: the CPU and RAM
// bars split between Tessaren, the workspace and the other programs, and the popover's
// whole-computer memory, CPU and disk bars with their legends and the disk's notes, the workspace
// limit's bar, a bar per graphics adapter and when the machine was made, outside text drawn as text.

#include <algorithm>
#include <string>

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// Every bar of the block as the checks read it: each segment's kind and width in percent (one
// decimal), each legend as label and value pairs.
constexpr const char* kBars = R"JS((() => { const block = document.querySelector('[data-part=resource-meters]');
  if (!block) return null;
  const w = (el) => Math.round(parseFloat(el.style.width) * 10) / 10;
  const top = {};
  for (const m of block.querySelectorAll(':scope > .td-meter')) {
    top[m.querySelector('.td-meter-label').textContent] = {
      segs: [...m.querySelectorAll('.td-bar .seg')].map((s) => [[...s.classList].find((c) => c !== 'seg'), w(s)]),
      value: m.querySelector('.td-meter-value').textContent};
  }
  const pop = block.querySelector('.td-meters-pop');
  const bars = {}, legends = {}, warn = [];
  if (pop) {
    for (const b of pop.querySelectorAll('[data-bar]')) {
      bars[b.dataset.bar] = [...b.querySelectorAll('[data-seg]')].map((s) => [s.dataset.seg, w(s)]);
      if (b.classList.contains('warn')) warn.push(b.dataset.bar);
    }
    for (const l of pop.querySelectorAll('[data-legend]')) legends[l.dataset.legend] = [...l.querySelectorAll('.td-legend-item')].map((i) =>
      [i.querySelector('.td-legend-label').textContent, i.querySelector('.td-legend-value').textContent]);
  }
  const lines = pop ? [...pop.querySelectorAll('p')].map((p) => p.textContent.replace(/\s+/g, ' ').trim()) : [];
  return {top, bars, legends, warn, lines, foreign: pop ? pop.querySelectorAll('img, i, script').length : -1}; })())JS";

class ResourceMetersTest : public MainPageTest {};

TEST_F(ResourceMetersTest, BarsAndLegendsSplitTheComputerBetweenTessarenAndTheRest) {
  json stats = {
      {"ok", true},
      {"cpu_percent", 20.26},
      {"cpu_cores", 8},
      {"machine_cpu_percent", 50},
      {"app", {{"cpu_percent", 1.4}, {"mem_usage_mb", 1024}, {"processes", 12}}},
      {"machine_mem_total_mb", 16384},
      {"machine_mem_avail_mb", 4096},
      {"workspace_host_mem_mb", 2048},
      {"mem_usage_mb", 1800},
      {"mem_limit_mb", 8192},
      {"disk_usage_mb", 30720},
      {"gpu_adapters", json::parse(R"([{"name": "Intel Arc", "percent": 37.6}, {"name": "", "percent": 50}, {"percent": 5},
                                       {"name": "NVIDIA <b>RTX</b>", "percent": "busy"}])")},
      {"container_id", "velk-workspace"},
      {"container_created", "2026-12-31T21:04:05Z"},
      {"disk_total_mb", 0},
      {"host_disk",
       {{"free_mb", 4096},
        {"total_mb", 102400},
        {"drive", "/"},
        {"installing", "<img src=x onerror=alert(1)>"},
        {"big", "node_modules <i>4.1 GB</i>"}}}};
  scripted["get_container_stats"] = [&](const json&) -> Scripted { return stats; };
  auto window = main_page();
  ASSERT_TRUE(window);

  std::optional<json> seen;
  ASSERT_TRUE(pump_until([&] {
    seen = eval(*window, kBars);
    return seen && seen->is_object() && seen->at("top").contains("DISK") && seen->at("top")["CPU"]["value"] == "22%";
  })) << (seen ? seen->dump() : "no answer");
  // CPU: app 1.4 % drawn as its 4 % minimum, the workspace's 20.3 %, the others' 28.3 %.
  EXPECT_EQ(seen->at("top")["CPU"]["segs"], json::parse(R"([["app", 4], ["ws", 20.3], ["other", 28.3]])"));
  // RAM: 1 GB, 2 GB and the others' 9 GB of a 16 GB computer.
  EXPECT_EQ(seen->at("top")["RAM"]["segs"], json::parse(R"([["app", 6.3], ["ws", 12.5], ["other", 56.3]])"));
  EXPECT_EQ(seen->at("top")["RAM"]["value"], "19%");
  EXPECT_EQ(seen->at("top")["DISK"]["value"], "4.0 GB");

  ASSERT_TRUE(eval(*window, "document.querySelector('[data-part=resource-meters]').dispatchEvent(new PointerEvent('pointerenter')); 1"));
  ASSERT_TRUE(pump_until([&] {
    seen = eval(*window, kBars);
    return seen && seen->is_object() && seen->at("bars").size() == 6;
  })) << (seen ? seen->dump() : "no answer");
  EXPECT_EQ(seen->at("bars")["memory"], json::parse(R"([["app", 6.3], ["ws", 12.5], ["other", 56.3], ["free", 25]])"));
  EXPECT_EQ(seen->at("legends")["memory"],
            json::parse(R"([["Tessaren app", "1.0 GB"], ["Tessaren workspace", "2.0 GB"], ["Other apps", "9.0 GB"], ["Free", "4.0 GB"]])"));
  EXPECT_EQ(seen->at("bars")["cpu"], json::parse(R"([["app", 4], ["ws", 20.3]])"));
  EXPECT_EQ(seen->at("legends")["cpu"],
            json::parse(R"([["Tessaren app", "1%"], ["Tessaren workspace", "20%"], ["Other apps", "28%"]])"));
  EXPECT_EQ(seen->at("bars")["disk"], json::parse(R"([["ws", 30], ["other", 66], ["free", 4]])"));
  EXPECT_EQ(seen->at("legends")["disk"],
            json::parse(R"([["Tessaren workspace", "30 GB"], ["Other files", "66 GB"], ["Free", "4.0 GB"]])"));

  // The workspace's 2 GB of its 8 GB limit; one bar per adapter that has a name, at its load.
  EXPECT_EQ(seen->at("bars")["limit"], json::parse(R"([["ws", 25]])"));
  EXPECT_EQ(seen->at("warn"), json::array());
  EXPECT_EQ(seen->at("bars")["gpu-0"], json::parse(R"([["gpu", 38]])"));
  EXPECT_EQ(seen->at("bars")["gpu-1"], json::parse(R"([["gpu", 0]])"));

  const auto& lines = seen->at("lines");
  const auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), json(text)) != lines.end();
  };
  EXPECT_TRUE(has("Disk: Tessaren 30 GB · / 96 GB of 100 GB used")) << lines.dump();
  EXPECT_TRUE(has("Space is going down while <img src=x onerror=alert(1)> installs something. That is a one-time "
                  "download, not a disk filling up."))
      << lines.dump();
  EXPECT_TRUE(has("Biggest folders in ~/project: node_modules <i>4.1 GB</i>")) << lines.dump();
  EXPECT_TRUE(has("/ is almost full. The workspace needs room on it to save files: free up space on this disk."))
      << lines.dump();
  EXPECT_TRUE(has("Workspace limit: 2.0 GB of 8.0 GB")) << lines.dump();
  const auto gpu = std::find(lines.begin(), lines.end(), json("GPU"));
  ASSERT_NE(gpu, lines.end()) << lines.dump();
  EXPECT_EQ(json(std::vector<json>(gpu, std::min(gpu + 3, lines.end()))),
            json::parse(R"(["GPU", "Intel Arc 38%", "NVIDIA <b>RTX</b> 0%"])"));
  // The machine's making in this computer's own date and time, as the page's clock writes it.
  const auto local = eval(*window, "new Date(Date.UTC(2026, 11, 31, 21, 4, 5)).toLocaleString()");
  ASSERT_TRUE(local && local->is_string());
  EXPECT_TRUE(has("Created: " + local->get<std::string>())) << lines.dump();
  EXPECT_EQ(seen->at("foreign"), 0);

  // A workspace past 80 % of its limit marks that bar.
  stats["mem_limit_mb"] = 2400;
  ASSERT_TRUE(pump_until([&] {
    seen = eval(*window, kBars);
    return seen && seen->is_object() && seen->at("bars").contains("limit") && seen->at("bars")["limit"][0][1] == 85.3;
  })) << (seen ? seen->dump() : "no answer");
  EXPECT_EQ(seen->at("warn"), json::parse(R"(["limit"])"));
}

}  // namespace
}  // namespace td::shell
