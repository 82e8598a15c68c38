// The pages' screenshot_panel command against stand-in peers: the page-debugging endpoint's page
// list, the control API's evaluation route, the companion app's window list and its
// command-line tool.

#include "setup/panel_screenshot.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "setup/setup.h"
#include "setup_fixture.h"
#include "workspace/test_runner.h"
#include "support/loopback_responder.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::test::LoopbackResponder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PanelScreenshot : public testing::SetupTest {
 protected:
  PanelScreenshot() : saved_ports_(base::get_runtime_ports()), saved_peers_(panel_shot_peers()) {
    panel_shot_peers().request_limit = std::chrono::milliseconds(3000);
    panel_shot_peers().capture_limit = std::chrono::milliseconds(10000);
    point_at(td::test::free_port(), td::test::free_port());
  }
  ~PanelScreenshot() override {
    base::set_runtime_ports(saved_ports_);
    panel_shot_peers() = saved_peers_;
    // Only the crops this test made: tests running beside it write theirs to the same folder.
    for (const fs::path& made : made_) {
      std::error_code ec;
      fs::remove(made, ec);
    }
  }

  void point_at(std::uint16_t cdp, std::uint16_t control) {
    base::PortConfig ports = saved_ports_;
    ports.hostname = "127.0.0.1";
    ports.cdp = cdp;
    ports.control = control;
    base::set_runtime_ports(ports);
  }

  // A page-debugging endpoint whose "/json/list" answers this body.
  void serve_list(std::string body) {
    cdp_ = std::make_unique<LoopbackResponder>([body](const std::string& request) {
      if (LoopbackResponder::path_of(request) != "/json/list") return LoopbackResponder::answer(404, "text/plain", "");
      return LoopbackResponder::answer(200, "application/json", body);
    });
    point_at(cdp_->port(), base::get_runtime_ports().control);
  }

  std::expected<json, std::string> panel(const std::string& name) {
    // As the command table asks it of the program's commands on the production waits.
    const Commands commands = program_commands(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()), td::test::test_telemetry());
    auto answer = boost::asio::co_spawn(base::task_executor(), commands.run("screenshot_panel", {{"panel", name}}, app_),
                                        boost::asio::use_future)
                      .get();
    if (!answer) return std::unexpected(answer.error());
    json parsed = json::parse(answer->dump());
    if (parsed.contains("cropped") && parsed["cropped"].is_string()) {
      made_.emplace_back(parsed["cropped"].get<std::string>());
    }
    return parsed;
  }

  std::vector<fs::path> made_;
  base::PortConfig saved_ports_;
  PanelShotPeers saved_peers_;
  std::unique_ptr<LoopbackResponder> cdp_;
};

TEST_F(PanelScreenshot, WithoutADebuggingEndpointTheAnswerSaysSo) {
  auto answer = panel("setup");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), StartsWith("CDP not available: "));
}

TEST_F(PanelScreenshot, PageListsThatNameNoShellPage) {
  struct Case {
    const char* list;
    const char* error;
  };
  for (const Case& c : {Case{"not json", "CDP parse error: "}, Case{"{}", "CDP parse error: "},
                        Case{R"([{"url":"http://127.0.0.1:7380/"},{"title":"no url"}])",
                             "No TD page found in CDP targets"},
                        Case{R"([{"url":"http://localhost:1420/","webSocketDebuggerUrl":7}])",
                             "No WebSocket URL for CDP page"}}) {
    serve_list(c.list);
    auto answer = panel("setup");
    ASSERT_FALSE(answer) << c.list;
    EXPECT_THAT(answer.error(), StartsWith(c.error)) << c.list;
  }
}

// The whole road, as it would go where an endpoint answers: the window list names the main
// window, the tool writes its picture, and the panel's rectangle is cut out of it.
class PanelScreenshotRoad : public PanelScreenshot {
 protected:
  PanelScreenshotRoad() {
    serve_list(R"([{"type":"page","url":"http://localhost:1420/","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])");
    control_ = std::make_unique<LoopbackResponder>([this](const std::string& request) {
      ++evaluations_;
      last_eval_ = json::parse(LoopbackResponder::body_of(request), nullptr, false);
      return LoopbackResponder::answer(200, "application/json", clip_);
    });
    point_at(cdp_->port(), control_->port());
    windows_ = std::make_unique<LoopbackResponder>([](const std::string& request) {
      if (LoopbackResponder::path_of(request) != "/api/windows") {
        return LoopbackResponder::answer(404, "text/plain", "");
      }
      return LoopbackResponder::answer(
          200, "application/json",
          R"({"data":{"windows":[{"title":"Tessaren-like","hwnd":1},{"title":"Tessaren Desktop","hwnd":77},)"
          R"({"title":"Tessaren","hwnd":78}]}})");
    });
    panel_shot_peers().window_list_port = windows_->port();

    full_ = root_ / "full.png";
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 100, 80);
    gdk_pixbuf_fill(picture, 0x2e8b57ff);
    gdk_pixbuf_save(picture, full_.c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
    const fs::path tool = root_ / "velk-bridge-cli";
    td::test::spit(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (root_ / "args.txt").string() +
                             "\"\nprintf '{\"savedTo\":\"%s\"}' \"" + full_.string() + "\"\n");
    ::chmod(tool.c_str(), 0755);
    panel_shot_peers().bridge_cli = tool.string();
  }
  std::unique_ptr<LoopbackResponder> control_;
  std::unique_ptr<LoopbackResponder> windows_;
  std::atomic<int> evaluations_{0};
  json last_eval_;
  std::string clip_ = R"({"x":10.7,"y":20,"width":30,"height":40,"scale":1})";
  fs::path full_;
};

TEST_F(PanelScreenshotRoad, TheSetupPanelIsCutOutOfTheWindow) {
  auto answer = panel("setup");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(td::test::slurp(root_ / "args.txt"), "desktop_screenshot_window\n{\"hwnd\":77}\n");
  EXPECT_EQ(evaluations_, 1);
  EXPECT_THAT(last_eval_["js"].get<std::string>(), HasSubstr(".setup-panel"));
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["panel"], "setup");
  EXPECT_EQ((*answer)["full"], full_.string());
  EXPECT_EQ((*answer)["clip"], json::parse(clip_));
  EXPECT_FALSE(answer->contains("path"));
  const std::string cropped = (*answer)["cropped"];
  EXPECT_THAT(cropped, ::testing::MatchesRegex("/tmp/td-screenshot-setup-[0-9]+-cropped\\.png"));
  GdkPixbuf* part = gdk_pixbuf_new_from_file(cropped.c_str(), nullptr);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(part), 30);
  EXPECT_EQ(gdk_pixbuf_get_height(part), 40);
  g_object_unref(part);
  struct stat info {};
  ASSERT_EQ(::stat(cropped.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THAT(log_text(), HasSubstr(fmt::format("[screenshot] Cropped 30x40 at (10,20) → {}", cropped)));
}

TEST_F(PanelScreenshotRoad, NoRectangleMeansTheWholeWindow) {
  // "full" is not measured at all; a panel the page cannot find is measured and not cut.
  auto full = panel("full");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, json({{"ok", true}, {"panel", "full"}, {"path", full_.string()}}));
  EXPECT_EQ(evaluations_, 0);

  clip_ = R"({"error":"no setup panel"})";
  auto missing = panel("setup");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, json({{"ok", true}, {"panel", "setup"}, {"path", full_.string()}}));
  EXPECT_EQ(evaluations_, 1);
}

TEST_F(PanelScreenshotRoad, NoMainWindowIsAFailure) {
  panel_shot_peers().bridge_cli = (root_ / "no-such-tool").string();
  auto answer = panel("vscode");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not capture screenshot of panel 'vscode', TD window not found");
}

}  // namespace
}  // namespace td::setup
