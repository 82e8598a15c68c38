// The real program under a display, signed in to the cloud stand-in: the main page's native
// commands open the settings, ports and profile windows, and the control API's route the API
// explorer; each window carries its page's title and shows that page's first part, and a second
// request brings the open window forward instead of making another. The main page shows its own
// copy of the explorer on the page-wide event.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/program/page_calls.h"

namespace td::web {
namespace {

using nlohmann::json;

using program::call;
using program::eventually;
using program::invoke_from_page;
using program::logs_of;
using program::page_value_in;

constexpr const char* kPage =
    "{title: document.title, text: document.body.innerText, h2: [...document.querySelectorAll('h2')].map((h) => h.textContent.trim())}";

std::string text(const json& v, const char* member) {
  return v.is_object() && v[member].is_string() ? v[member].get<std::string>() : "";
}

// The page of the window that `route` names, once it shows `part`.
json page_showing(const std::string& base, const std::string& route, const std::string& part) {
  json page;
  eventually([&] {
    page = page_value_in(base, route, kPage);
    return text(page, "text").find(part) != std::string::npos;
  });
  return page;
}

// The window's title, as its tab reports it once the page has set it.
std::string window_title(const std::string& base, const std::string& label, const std::string& expected) {
  std::string title;
  eventually([&] {
    const json state = call("GET", base + "/tbw/state?label=" + label);
    title = state.is_object() && state["tabs"].is_array() && state["tabs"].size() == 1 ? text(state["tabs"][0], "title") : "";
    return title == expected;
  });
  return title;
}

TEST(ProgramToolWindowsTest, TheCommandsOpenEachWindowOnItsBuiltPage) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  program::SignedInProgram program;
  ASSERT_FALSE(program.base.empty()) << logs_of(program.home);
  const std::string& base = program.base;
  // The main page is up once it publishes its actions: the settings window asks it for its values.
  ASSERT_TRUE(eventually([&] {
    const json listed = call("GET", base + "/ui/actions");
    if (!listed.is_object() || !listed["actions"].is_array()) return false;
    for (const auto& a : listed["actions"]) {
      if (a.value("id", "") == "settings.localSnapshot") return true;
    }
    return false;
  })) << logs_of(program.home);

  struct Case {
    std::string command, label, title, part;
  };
  const std::vector<Case> cases = {
      {"open_settings_window", "settings-window", "Settings - Tessaren", "Settings are stored on this machine."},
      {"open_ports_window", "ports-window", "Ports - Tessaren", "Frontend: Linux host"},
      {"open_profile_window", "profile-window", "Your Profile - Tessaren", "Public profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const json args = c.command == "open_settings_window" ? json{{"via", "the tool windows test"}} : json::object();
    json answer;
    ASSERT_TRUE(eventually([&] {
      answer = invoke_from_page(base, c.command, args);
      return answer.is_object();
    })) << logs_of(program.home);
    EXPECT_EQ(answer, (json{{"value", nullptr}}));
    EXPECT_EQ(window_title(base, c.label, c.title), c.title) << logs_of(program.home);
    const json page = page_showing(base, "/" + c.label, c.part);
    EXPECT_EQ(text(page, "title"), c.title) << page.dump();
    EXPECT_NE(text(page, "text").find(c.part), std::string::npos) << page.dump() << logs_of(program.home);
    EXPECT_EQ(text(page, "text").find("is not built yet"), std::string::npos) << page.dump();
  }
  // The settings window's sections, its own first: the desktop's, titled with the product's name.
  const json settings = page_value_in(base, "/settings-window", kPage);
  ASSERT_TRUE(settings.is_object() && settings["h2"].is_array() && !settings["h2"].empty()) << settings.dump();
  EXPECT_EQ(settings["h2"][0], "Tessaren");
  EXPECT_NE(logs_of(program.home).find("[settings] Settings window opened via the tool windows test (section -)"), std::string::npos);

  // Asked again with a section, the open window comes forward and jumps there: still one window.
  EXPECT_EQ(invoke_from_page(base, "open_settings_window", {{"section", "tessaren.wake"}, {"via", "again"}}),
            (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([&] {
    return logs_of(program.home).find("[settings] Settings window opened via again (section tessaren.wake)") != std::string::npos;
  }));
  const json state = call("GET", base + "/tbw/state?label=settings-window");
  EXPECT_EQ(state["tabs"].size(), 1u) << state.dump();

  // The API explorer opens on the control API's route, in a window of its own on its built page.
  const json opened = call("POST", base + "/api-explorer/open", json::object());
  EXPECT_EQ(opened.value("ok", false), true) << opened.dump();
  const json explorer = page_showing(base, "/api-explorer", "Health & Build");
  EXPECT_EQ(text(explorer, "title"), "API Explorer") << explorer.dump();
  EXPECT_NE(text(explorer, "text").find("/health"), std::string::npos) << explorer.dump();
  EXPECT_EQ(text(explorer, "text").find("is not built yet"), std::string::npos) << explorer.dump();
  EXPECT_TRUE(eventually([&] { return logs_of(program.home).find("[api-explorer] created") != std::string::npos; }));
  EXPECT_EQ(call("POST", base + "/api-explorer/open", json::object()).value("ok", false), true);
  const std::string logs = logs_of(program.home);
  const auto created = logs.find("[api-explorer] created");
  EXPECT_EQ(logs.find("[api-explorer] created", created + 1), std::string::npos) << "a second explorer window";

  // The main page's own copy of the explorer, over its content, opened by the page-wide event and
  // closed by Escape.
  constexpr const char* kInPage =
      "(() => { const e = document.querySelector('[role=dialog] [data-part=api-explorer]'); return e ? e.innerText : ''; })()";
  ASSERT_TRUE(program::page_value(base, "(window.dispatchEvent(new CustomEvent('td-open-api-explorer')), 1)").is_number());
  json in_page;
  EXPECT_TRUE(eventually([&] {
    in_page = program::page_value(base, kInPage);
    return in_page.is_string() && in_page.get<std::string>().find("Health & Build") != std::string::npos;
  })) << in_page.dump();
  ASSERT_TRUE(program::page_value(base, "(window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 1)").is_number());
  EXPECT_TRUE(eventually([&] { return program::page_value(base, kInPage) == ""; }));

  // The control API's close twin closes each window: its page leaves the frame bus.
  for (const char* label : {"settings-window", "ports-window", "profile-window", "api-explorer"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(call("POST", base + "/window/close", {{"label", label}}).value("ok", false), true);
    EXPECT_TRUE(eventually([&] { return page_value_in(base, std::string("/") + label, "1").is_null(); }));
  }
}

}  // namespace
}  // namespace td::web
