// The editor layout at launch with scripted editor pages and workspace commands: the preserve path
// (clean and unclean previous run), restored Claude tabs, a Claude tab that shows up during the
// zero-stability window, a workbench that never renders, Claude opened as a terminal, and the
// panel opened or found open, down to the tidy's answers.

#include "setup/launch/editor_layout_launch.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/ai/launch_layout.h"
#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "base/tasks.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCheck = "ls /home/velk/.claude/projects/*/*.jsonl >/dev/null 2>&1 && echo YES || echo NO";
constexpr const char* kSidebar = "timeout 6 velk-vscode sidebar hide 2>&1";
constexpr const char* kAuxiliary = "timeout 6 velk-vscode command workbench.action.closeAuxiliaryBar 2>&1";

const json kNoBar = {{"ok", false}, {"error", "no tab bar"}};
const json kNoClaude = {{"ok", true}, {"tabs", json::array({{{"label", "README.md"}}})}};
const json kClaude = {{"ok", true}, {"tabs", json::array({{{"label", "README.md"}}, {{"label", "Claude Code"}}})}};

struct Script {
  std::string name;
  workspace::ExecResult conversations;  // the answer to the conversations check
  bool unclean = false;
  std::vector<json> listings{};  // in order; the last one repeats
  bool terminal = false;
  json open_answer = json::object();
  json groups_answer = {{"closed_empty_groups", 2}};
  json untitled_answer = {{"closed", 1}};
  // What must happen.
  std::vector<std::string> commands{};  // workspace commands after the conversations check
  std::vector<std::string> lines{};     // each follows "[machine-startup] " in the log
  std::size_t listings_made = 0;
  bool opened = false;
  bool tidied = true;
};

class EditorLayoutLaunch : public test::AppDataTest {
 protected:
  void run(const Script& script) {
    {
      std::lock_guard lock(mutex_);
      commands_.clear();
      listings_made_ = 0;
      seeded_ = opened_ = tidied_ = false;
    }
    clear_log();
    // The layout's workspace commands, recorded and answered by the script.
    workspace::MachineExec commands;
    commands.dexec = [&](const std::string& command) -> workspace::ExecResult {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      if (command == kCheck) return script.conversations;
      return std::string("  done  ");
    };
    // The user's choice to open Claude as a terminal, in the AI settings file.
    const auto settings = base::dirs_path("ai-threads-settings.json");
    std::filesystem::create_directories(settings.parent_path());
    td::test::spit(settings, json{{"open_as", {{"claude", script.terminal ? "terminal" : "panel"}}}}.dump());
    base::ScopedInstall<ai::LaunchLayout> scripted(ai::launch_layout(), [&](ai::LaunchLayout& n) {
      n.first_run_seed = [&](std::string ai) -> boost::asio::awaitable<void> {
        std::lock_guard lock(mutex_);
        seeded_ = ai == "claude";
        co_return;
      };
      n.list_claude_tabs = [&]() -> boost::asio::awaitable<ai::PageAnswer> {
        std::lock_guard lock(mutex_);
        const std::size_t at = std::min(listings_made_++, script.listings.size() - 1);
        co_return script.listings.at(at);
      };
      n.ensure_claude_open = [&]() -> boost::asio::awaitable<ai::PageAnswer> {
        {
          std::lock_guard lock(mutex_);
          opened_ = true;
        }
        co_return script.open_answer;
      };
      n.close_empty_groups = [&]() -> boost::asio::awaitable<ai::PageAnswer> {
        {
          std::lock_guard lock(mutex_);
          tidied_ = true;
        }
        co_return script.groups_answer;
      };
      n.close_untitled_tabs = [&]() -> boost::asio::awaitable<ai::PageAnswer> { co_return script.untitled_answer; };
    });
    LayoutTiming timing;
    timing.tab_listing_pause = 1ms;
    timing.stability_pause = 1ms;
    timing.settle = 1ms;
    boost::asio::co_spawn(base::task_executor(), arrange_editor_layout(timing, script.unclean, commands, base::system_clock()), boost::asio::use_future)
        .get();
  }

  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::size_t listings_made_ = 0;
  bool seeded_ = false;
  bool opened_ = false;
  bool tidied_ = false;
};

TEST_F(EditorLayoutLaunch, EachPathTouchesOnlyWhatItShould) {
  const std::string heal_on_preserve =
      "layout HEALED on preserve path (previous run died uncleanly; default layout shows Explorer)";
  const std::string restored =
      "user's Claude tab(s) restored by the session — leaving the layout as they left it, except the Explorer";
  const std::vector<Script> scripts = {
      {.name = "preserve, clean",
       .conversations = std::string("YES\n"),
       .commands = {kSidebar},
       .lines = {"conversations exist on disk - the session will restore them; TD opens NOTHING (deterministic "
                 "preserve, no census race)",
                 "Explorer closed on the preserve path: done", "cleaned empty editor groups on launch: 2",
                 "closed leftover untitled scratch tabs on launch: 1"}},
      {.name = "preserve, unclean",
       .conversations = std::string("YES"),
       .unclean = true,
       .commands = {kSidebar, kAuxiliary},
       .lines = {heal_on_preserve}},
      {.name = "a failed check preserves",
       .conversations = std::unexpected(std::string("exit 1: boom")),
       .commands = {kSidebar},
       .lines = {"Explorer closed on the preserve path: done"}},
      {.name = "restored at the first good listing",
       .conversations = std::string("NO"),
       .unclean = true,  // the heal is not applied on this path
       .listings = {kNoBar, kNoBar, kClaude},
       .commands = {kSidebar},
       .lines = {restored},
       .listings_made = 3},
      {.name = "zero-stability window",
       .conversations = std::string("NO"),
       .listings = {kNoBar, kNoClaude, kNoBar, kNoClaude, kClaude},
       .commands = {kSidebar},
       .lines = {"Claude tab(s) appeared during the zero-stability window - session restore was still hydrating; "
                 "preserving",
                 restored},
       .listings_made = 5},
      {.name = "workbench never rendered",
       .conversations = std::string("NO"),
       .listings = {kNoBar},
       .lines = {"workbench never rendered a tab bar within ~90s - touching NOTHING (no open, no sweeps; better a "
                 "missed auto-open than tab litter)"},
       .listings_made = 45,
       .tidied = false},
      {.name = "terminal",
       .conversations = std::string("NO"),
       .listings = {kNoClaude},
       .terminal = true,
       .lines = {"Claude opens as a terminal (Your AIs setting): no Claude Code tab opened on launch"},
       .listings_made = 11,
       .tidied = false},
      {.name = "opened, via missing",
       .conversations = std::string("NO"),
       .listings = {kNoClaude},
       .open_answer = {{"ok", true}},
       .groups_answer = json::object(),
       .untitled_answer = {{"error", "x"}},
       .commands = {kSidebar, kAuxiliary},
       .lines = {"opened Claude (via=?) + hid side bars (activity bar kept)",
                 "cleaned empty editor groups on launch: ?", "closed leftover untitled scratch tabs on launch: ?"},
       .listings_made = 11,
       .opened = true},
      {.name = "already open, clean",
       .conversations = std::string("NO"),
       .listings = {kNoClaude},
       .open_answer = {{"opened_via", "already-open"}},
       .commands = {kSidebar},
       .lines = {"Claude panel already open (via=already-open) — no new tab, Explorer closed, rest of the layout "
                 "left as-is"},
       .listings_made = 11,
       .opened = true},
      {.name = "already open, unclean",
       .conversations = std::string("NO"),
       .unclean = true,
       .listings = {kNoClaude},
       .open_answer = {{"opened_via", "already-open"}},
       .commands = {kSidebar, kAuxiliary},
       .lines = {"Claude panel already open (via=already-open) — layout HEALED (previous run died uncleanly; default "
                 "layout shows Explorer)"},
       .listings_made = 11,
       .opened = true},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    run(script);
    const std::string log = log_text();
    for (const auto& line : script.lines)
      EXPECT_NE(log.find("[machine-startup] " + line + "\n"), std::string::npos) << line << "\n" << log;
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(commands_.empty());
    EXPECT_EQ(commands_.front(), kCheck);
    EXPECT_EQ(std::vector<std::string>(commands_.begin() + 1, commands_.end()), script.commands);
    EXPECT_EQ(listings_made_, script.listings_made);
    EXPECT_EQ(opened_, script.opened);
    EXPECT_EQ(seeded_, script.opened);
    EXPECT_EQ(tidied_, script.tidied);
    EXPECT_EQ(log.find("cleaned empty editor groups") != std::string::npos, script.tidied);
  }
}

TEST(ClaudeTabCheck, OnlyATextLabelContainingClaudeCounts) {
  EXPECT_TRUE(has_claude_tab(kClaude));
  EXPECT_FALSE(has_claude_tab(kNoClaude));
  EXPECT_FALSE(has_claude_tab(json{{"tabs", json::array({{{"label", "claude code"}}})}}));  // case matters
  EXPECT_FALSE(has_claude_tab(json{{"tabs", json::array({{{"label", 5}}, "Claude"})}}));
  EXPECT_FALSE(has_claude_tab(json{{"tabs", {{"label", "Claude"}}}}));  // not an array
  EXPECT_FALSE(has_claude_tab(json{{"ok", true}}));
  EXPECT_FALSE(has_claude_tab(json::array()));
}

}  // namespace
}  // namespace td::setup
