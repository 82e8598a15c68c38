// The portal screenshot against a stand-in portal on a session bus of the test's own: the request
// token and the path the answer comes on, the answer codes (declined, the one repeat of code 2, a
// code of the wrong type), the file it names (read, then deleted) and addresses that are no local file.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/child_process.h"
#include "desktop/tools/portal.h"
#include "shell/temp_dir.h"
#include "standins/desktop-portal/portal_standin.h"

namespace td::desktop::parts {
namespace {

using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;
using Answer = test::PortalStandIn::Answer;

class Portal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    address_ = "unix:path=" + (dir_->path() / "bus").string();
    base::ChildLaunch launch;
    // With --nofork the daemon stays in the spawned process, so bus_ holds the daemon itself and
    // not a parent that has already ended.
    launch.argv = {"dbus-daemon", "--session", "--address=" + address_, "--nofork", "--nopidfile"};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::discard;
    if (auto started = base::Child::spawn(launch)) bus_ = new base::Child(std::move(*started));
    for (int i = 0; i < 400 && !std::filesystem::exists(dir_->path() / "bus"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The program's side finds the session bus through the environment, once per process.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    portal_ = new test::PortalStandIn(address_);
  }
  static void TearDownTestSuite() {
    delete portal_;
    delete bus_;
    delete dir_;
  }
  void SetUp() override {
    if (!portal_ || !portal_->ready()) GTEST_SKIP() << "needs dbus-daemon";
  }
  // Each test has its own counter starting at shot-1.png, while the directory is shared. Names are
  // therefore unique only within one test, and a later test may write the same name again.
  std::string screenshot_file(std::string_view bytes) {
    const auto file = dir_->path() / fmt::format("shot-{}.png", ++files_);
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string address_;
  static inline base::Child* bus_ = nullptr;
  static inline test::PortalStandIn* portal_ = nullptr;
  int files_ = 0;
};

TEST_F(Portal, TheAnswerOnThePredictedPathBringsTheFileWhichIsThenDeleted) {
  const std::string file = screenshot_file("PNG bytes");
  const std::size_t before = portal_->calls().size();
  portal_->script({0, "file://" + file});
  auto shot = portal_screenshot_png(base::system_clock());
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(*shot, "PNG bytes");
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto calls = portal_->calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_TRUE(calls.back().token.starts_with(fmt::format("tessaren_annotate_{}_", ::getpid()))) << calls.back().token;
  EXPECT_FALSE(calls.back().interactive);
  EXPECT_FALSE(calls.back().modal);

  // The host localhost is accepted like an empty host: what follows it is taken as the local path.
  const std::string localhost = screenshot_file("second");
  portal_->script({0, "file://localhost" + localhost});
  EXPECT_EQ(portal_screenshot_png(base::system_clock()).value_or(""), "second");
  const auto more = portal_->calls();
  // Each request takes the next number.
  const auto number = [](const std::string& token) { return std::stoul(token.substr(token.rfind('_') + 1)); };
  // The token ends in a counter after the last underscore, and the last two requests must differ
  // by exactly one.
  EXPECT_EQ(number(more.back().token), number(more[more.size() - 2].token) + 1);
}

TEST_F(Portal, AnswerCodesAndAddressesThatAreNoLocalFile) {
  // The answers are queued in order, one for each expected request, so requests must equal the
  // number of answers. Otherwise a left-over answer would reach the next row.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::size_t requests;
    std::string result;  // the bytes, or the error text
  };
  const std::string good = screenshot_file("after the prompt");
  const std::string other_scheme = screenshot_file("any scheme");
  const std::string spaced = screenshot_file("spaced");
  // Gives the file a name with a space, shot-3.png 1.png, which the address writes as
  // shot-3.png%201.png. Only a decoded path finds it.
  std::filesystem::rename(spaced, spaced + " 1.png");
  // Code 1 ends at once as declined, and code 2 is asked again one time. In the fourth row the
  // wrong type counts as 2 and causes the repeat, and the error then names the second answer's
  // code, 3. The scheme is not checked, only the host and the path. A file is deleted once read,
  // so no two rows share one.
  const std::vector<Case> cases = {
      {"declined", {{1, {}}}, 1, "the screenshot was declined"},
      {"code 2, then the picture", {{2, {}}, {0, "file://" + good}}, 2, "after the prompt"},
      {"code 2 twice", {{2, {}}, {2, {}}}, 2, "the desktop could not take the screenshot (code 2)"},
      {"a code of the wrong type counts as 2", {{0, {}, true}, {3, {}}}, 2,
       "the desktop could not take the screenshot (code 3)"},
      {"no file", {{0, {}}}, 1, "the screenshot came back without a file"},
      {"another scheme with a local path", {{0, "portal://" + other_scheme}}, 1, "any scheme"},
      {"percent-encoded path", {{0, "file://" + spaced + "%201.png"}}, 1, "spaced"},
      {"another host", {{0, "file://elsewhere/tmp/x.png"}}, 1, "the screenshot file is not a local file"},
      {"no address", {{0, "not a uri"}}, 1, "the screenshot file is not a local file"},
  };
  for (const Case& c : cases) {
    // All answers are queued before the call, because a repeated request is made inside the same
    // portal_screenshot_png call.
    for (const Answer& answer : c.answers) portal_->script(answer);
    const std::size_t before = portal_->calls().size();
    auto shot = portal_screenshot_png(base::system_clock());
    EXPECT_EQ(shot ? *shot : shot.error(), c.result) << c.name;
    EXPECT_EQ(portal_->calls().size() - before, c.requests) << c.name;
  }
}

}  // namespace
}  // namespace td::desktop::parts
