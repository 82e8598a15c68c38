// The real program under a display, signed in to the cloud stand-in: the title bar carries the
// microphone and record buttons with their menus, and one approval request posted to the control
// API shows as "1 to approve" there.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "web/program/page_calls.h"

namespace td::web {
namespace {

using nlohmann::json;

using program::call;
using program::eventually;
using program::logs_of;
using program::page_value;
using program::page_text;
using program::SignedInProgram;

TEST(ProgramTitleBarTest, MicrophoneAndRecordMenusAndOneApprovalWaiting) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  SignedInProgram program;
  ASSERT_FALSE(program.base.empty()) << logs_of(program.home);
  const std::string base = program.base;
  ASSERT_TRUE(eventually([&] {
    return page_value(base, "!!document.querySelector('[data-part=approval-prompts]') && !!document.querySelector('button[aria-label=Record]')") == json(true);
  })) << logs_of(program.home);

  // Each button opens its menu.
  ASSERT_TRUE(page_value(base, "(document.querySelector('button[aria-label=\"Enable microphone\"]').click(), 1)").is_number());
  EXPECT_TRUE(eventually([&] { return page_text(base, ".td-mic-menu").find("Default microphone") != std::string::npos; }))
      << page_text(base, "nav");
  ASSERT_TRUE(page_value(base, "(document.querySelector('button[aria-label=Record]').click(), 1)").is_number());
  EXPECT_TRUE(eventually([&] {
    const std::string menu = page_text(base, ".td-record-menu");
    return menu.find("Screen") != std::string::npos && menu.find("Microphone") != std::string::npos &&
           menu.find("recording") != std::string::npos;
  })) << page_text(base, "nav");
  EXPECT_EQ(page_text(base, ".td-mic-menu"), "");

  // The microphone: the engine offers capture to the main page; taken when this computer has one,
  // else the user is told it was refused (a machine without audio input answers so).
  EXPECT_EQ(page_value(base, "!!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia)"), json(true));
  ASSERT_TRUE(page_value(base, "(document.querySelector('button[aria-label=\"Enable microphone\"]').click(), 1)").is_number());
  ASSERT_TRUE(eventually([&] { return page_text(base, ".td-mic-menu").find("Default microphone") != std::string::npos; }));
  ASSERT_TRUE(page_value(base, "([...document.querySelectorAll('.td-mic-menu [role=menuitem]')].find((b) => b.innerText === 'Default microphone').click(), 1)").is_number());
  std::string outcome;
  EXPECT_TRUE(eventually([&] {
    if (page_value(base, "!!document.querySelector('button[aria-label=\"Microphone active\"]')") == json(true)) outcome = "active";
    else if (page_text(base, ".td-toast-container").find("Microphone access was denied or is not supported") != std::string::npos) outcome = "refused";
    return !outcome.empty();
  }, std::chrono::seconds(30)));

  // One request mirrored from the bridge: the bar counts it.
  EXPECT_EQ(page_text(base, ".td-approvals-badge"), "");
  const json answer = call("POST", base + "/permission/request", {{"id", "t1"}, {"cwd", "~/project"}, {"command", "make test"}});
  EXPECT_EQ(answer.value("displayed", false), true) << answer.dump();
  EXPECT_TRUE(eventually([&] { return page_text(base, ".td-approvals-badge") == "1 to approve"; }))
      << page_text(base, "nav") << logs_of(program.home);
}

}  // namespace
}  // namespace td::web
