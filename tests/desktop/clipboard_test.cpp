// The clipboard holder and its read-back on the test's display: the program's own helper runs, the
// holder route (a detached holder where no user manager runs) and the program's own offer when the
// holder cannot offer, each read back by xclip as image/png; and the confirmed text route.
#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/dirs.h"
#include "desktop/tools/clipboard.h"
#include "desktop/tools/picture.h"
#include "main_loop.h"
#include "shell/app_shell.h"
#include "shell/main_thread.h"
#include "shell/temp_dir.h"

namespace td::desktop::parts {
namespace {

using td::testing_support::read_text;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

base::ChildResult run(std::vector<std::string> argv, std::vector<std::string> without = {},
                      std::optional<std::string> input = std::nullopt) {
  base::ChildLaunch launch;
  launch.argv = std::move(argv);
  launch.env_remove = std::move(without);
  launch.stdin_data = std::move(input);
  // xclip serves what it was given from a child of its own, which keeps our pipes open.
  if (launch.stdin_data) {
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::discard;
  }
  auto result = base::run(launch, std::chrono::seconds(30));
  return result.value_or(base::ChildResult{});
}

// Runs the job on a thread of its own while this (the GTK) thread serves the clipboard.
template <class Job>
auto serving(Job job) {
  auto done = std::async(std::launch::async, std::move(job));
  serve_until([&done] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  return done.get();
}

class Clipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr)) {
      shell::mark_main_thread();
      remember_app(shell::make_app_shell());
    }
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the tests run under xvfb-run)";
  }
  // A 4 x 3 picture of one colour.
  static std::vector<std::uint8_t> picture(std::uint8_t red) {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 12; ++i) rgba.insert(rgba.end(), {red, 20, 30, 255});
    return rgba;
  }
  // What xclip reads as image/png, decoded, while this process serves its own offer.
  std::optional<Picture> pasted() {
    auto out = serving([] { return run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}); });
    if (!out.success()) return std::nullopt;
    auto decoded = decode_picture(out.out);
    if (!decoded) return std::nullopt;
    return *decoded;
  }
  // xclip takes the selection from the background process it forks, which may happen after it
  // returns: this waits until the clipboard reads its text, so that the next test's own copy is
  // never taken over by it afterwards.
  void take_clipboard_away() {
    serving([] { return run({"xclip", "-selection", "clipboard"}, {}, std::string("someone else")); });
    EXPECT_TRUE(serve_until(
        [] { return serving([] { return run({"xclip", "-selection", "clipboard", "-o"}); }).out == "someone else"; },
        std::chrono::seconds(20)));
  }

  TempDir dir_;
  ScopedEnv config_{"APPDATA", dir_.path().string()};
  ScopedEnv image_{"APPIMAGE", TD_APP_BINARY};
};

TEST_F(Clipboard, HelperRunsAnswerWithTheirExitCodes) {
  const std::string png_file = (dir_.path() / "p.png").string();
  std::ofstream(png_file, std::ios::binary) << png_from_rgba(picture(9), 4, 3).value();
  struct Case {
    std::vector<std::string> args;
    bool display;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--clipboard-hold"}, true, 2, "", "no file \n"},
      {{"--clipboard-hold", "/nonexistent/x.png"}, true, 2, "", "no file /nonexistent/x.png\n"},
      {{"--clipboard-hold", png_file}, false, 3, "", "no display\n"},
      {{"--clipboard-check"}, false, 3, "NODISPLAY\n", ""},
      {{"--clipboard-get"}, false, 3, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TD_APP_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = run(argv, c.display ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY"});
    EXPECT_EQ(result.exit_code, c.code) << c.args[0];
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
  take_clipboard_away();
  const auto check = run({TD_APP_BINARY, "--clipboard-check"});
  EXPECT_EQ(check.exit_code, 1) << check.out;
  EXPECT_EQ(check.out.find("image/png"), std::string::npos) << check.out;
}

TEST_F(Clipboard, TheHolderServesThePictureAfterTheCallAndEndsWhenReplaced) {
  auto set = serving([] { return clipboard_set_image(picture(200), 4, 3, base::system_clock()); });
  ASSERT_TRUE(set) << set.error();
  const auto got = pasted();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 4u);
  EXPECT_EQ(got->height, 3u);
  EXPECT_EQ(got->rgba, picture(200));
  // The copy it offers is kept as annotations/clipboard-<ms>.png.
  bool saved = false;
  for (const auto& entry : std::filesystem::directory_iterator(base::dirs_path_pub("annotations"))) {
    saved = saved || std::regex_match(entry.path().filename().string(), std::regex(R"(clipboard-\d+\.png)"));
  }
  EXPECT_TRUE(saved);
  take_clipboard_away();
  const auto holders = run({"pgrep", "-f", "--clipboard-hold " + dir_.path().string()});
  EXPECT_NE(holders.exit_code, 0) << "a holder outlived its offer: " << holders.out;
}

TEST_F(Clipboard, WhenNoHolderOffersItTheProgramsOwnOfferIsConfirmed) {
  // A helper program whose holder refuses, and whose check is the real one.
  const auto helper = dir_.path() / "helper.sh";
  std::ofstream(helper) << "#!/bin/sh\n[ \"$1\" = --clipboard-hold ] && exit 4\nexec '" << TD_APP_BINARY
                        << "' \"$@\"\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  ScopedEnv image("APPIMAGE", helper.string());
  ScopedEnv path("PATH", (dir_.path() / "no-tools").string());  // no xclip either: our own offer alone
  auto set = serving([] { return clipboard_set_image(picture(77), 4, 3, base::system_clock()); });
  ASSERT_TRUE(set) << set.error();
  ScopedEnv back("PATH", "/usr/local/bin:/usr/bin:/bin");
  const auto got = pasted();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rgba, picture(77));
  take_clipboard_away();
}

TEST_F(Clipboard, TextIsConfirmedByReadingItBack) {
  ScopedEnv log("TD_LOG_PATH", (dir_.path() / "program.log").string());
  EXPECT_TRUE(clipboard_set_text("日本語"));
  EXPECT_NE(read_text(dir_.path() / "program.log").find("[clipboard] text (3 chars) -> ok, read back"), std::string::npos)
      << read_text(dir_.path() / "program.log");
  EXPECT_TRUE(clipboard_set_text(""));
  const auto out = serving([] { return run({"xclip", "-selection", "clipboard", "-o"}); });
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(clipboard_set_text("go forward ten meters"));
  EXPECT_EQ(serving([] { return run({"xclip", "-selection", "clipboard", "-o"}); }).out, "go forward ten meters");
}

}  // namespace
}  // namespace td::desktop::parts
