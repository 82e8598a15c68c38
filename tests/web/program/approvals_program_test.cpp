// The real program under a display, signed in to the cloud stand-in: approval requests posted to
// the control API show as cards on the main page, a relay that cannot reach the bridge keeps the
// card, an expiry on the bridge removes it with a toast, and a page link opens quietly with the
// link-opened toast.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "integration/program_log.h"
#include "support/fake_cloud.h"
#include "web/program/page_calls.h"

namespace td::web {
namespace {

using nlohmann::json;
using testing_support::AppHome;
using testing_support::program_log;
using testing_support::read_text;

using program::call;
using program::eventually;
using program::page_value;
using program::page_text;
using program::SignedInProgram;

constexpr const char* kCards = R"JS([...document.querySelectorAll('.td-approval-card')].map((c) => ({
  key: c.dataset.card, title: c.querySelector('h3').innerText, text: c.innerText})))JS";

TEST(ProgramApprovalsTest, RequestsShowAsCardsAndALinkOpensQuietly) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  SignedInProgram program;
  const AppHome& home = program.home;
  ASSERT_FALSE(program.base.empty()) << read_text(home.log());
  const std::string base = program.base;

  // The approval stack listens once the main page has mounted.
  ASSERT_TRUE(eventually([&] {
    return page_value(base, "!!document.querySelector('[data-part=approval-prompts]')") == json(true);
  })) << read_text(home.log()) << program_log(home);
  ASSERT_TRUE(eventually([&] { return page_value(base, "document.querySelectorAll('[role=tab]').length") >= json(3); }));

  for (const char* id : {"a1", "a2", "a3", "a4"}) {
    const json answer = call("POST", base + "/permission/request", {{"id", id}, {"cwd", "~/project"}, {"command", "make test"}});
    EXPECT_EQ(answer.value("displayed", false), true) << answer.dump();
  }
  json cards;
  ASSERT_TRUE(eventually([&] {
    cards = page_value(base, kCards);
    return cards.is_array() && cards.size() == 3;
  })) << cards.dump();
  EXPECT_EQ(cards[0]["key"], "a4");
  for (const auto& c : cards) {
    EXPECT_EQ(c["title"], "Command needs approval");
    EXPECT_NE(c["text"].get<std::string>().find("A command wants to run in ~/project."), std::string::npos) << c.dump();
  }
  EXPECT_NE(page_text(base, "[data-part=approval-prompts]").find("+1 older waiting. Answer these and they show."),
            std::string::npos);

  // Deny with no bridge to relay it: the card stays with the error.
  ASSERT_TRUE(page_value(base, R"JS(([...document.querySelectorAll('[data-card=a3] button')].find((b) => b.innerText === 'Deny').click(), 1))JS")
                  .is_number());
  EXPECT_TRUE(eventually([&] {
    return page_text(base, "[data-card=a3]").find("Could not reach Velk Bridge to deliver your choice.") != std::string::npos;
  })) << page_text(base, "[data-part=approval-prompts]");

  // The bridge says a4 expired: its card goes and the page says why.
  call("POST", base + "/permission/dismiss", {{"id", "a4"}, {"decision", "expired"}});
  EXPECT_TRUE(eventually([&] {
    cards = page_value(base, kCards);
    return cards.is_array() && cards.size() == 3 && cards[0]["key"] == "a3";
  })) << cards.dump();
  EXPECT_TRUE(eventually([&] {
    return page_text(base, "body").find("An approval request expired on Velk Bridge before it was answered.") != std::string::npos;
  }));

  // A page link with no browser profiles opens in a webview tab, and the toast says so.
  ASSERT_TRUE(page_value(base, "(window.dispatchEvent(new CustomEvent('tessaren-open-url', {detail: 'https://example.com/docs'})), 1)")
                  .is_number());
  EXPECT_TRUE(eventually([&] {
    return page_text(base, ".td-link-toast").find("Opened example.com in Tessaren Webview (wv)") != std::string::npos;
  })) << page_text(base, "body");
  EXPECT_EQ(page_value(base, "!!document.querySelector('[role=dialog]')"), json(false));
}

}  // namespace
}  // namespace td::web
