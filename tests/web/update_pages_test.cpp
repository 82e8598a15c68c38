// The update banner and the About dialog of the main page, answered with the status the updater
// keeps after it found and staged 1.0.771 for this 1.0.770 AppImage copy.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main_page_fixture.h"
#include "core/updater/status.h"

namespace td::shell::web_test {
namespace {

class UpdatePagesTest : public MainPageTest {
 protected:
  // Reads the page's whole visible text again and again until it contains part, and returns the
  // last reading. The outcome of pump_until is dropped, so text without part can come back too;
  // callers check it again and print it on failure.
  std::string body_text_once(Window& window, const std::string& part) {
    std::string last;
    pump_until([&] {
      auto v = eval(window, "document.body.innerText");
      // A failed evaluation or a value that is not a string counts as empty text, so the wait goes
      // on instead of get() throwing.
      last = v && v->is_string() ? v->get<std::string>() : "";
      return last.find(part) != std::string::npos;
    });
    return last;
  }
};

TEST_F(UpdatePagesTest, TheBannerAndAboutShowTheStagedUpdate) {
  auto manifest = updater::parse_manifest(
      R"({"manifest_version":1,"version":"1.0.771","linux":{"appimage":{"installer_url":"https://release.invalid/T.AppImage","installer_sha256":"ab"}}})");
  ASSERT_TRUE(manifest);
  updater::UpdaterStatus status;
  // The About answer below says plain 1.0.770, so finding the -62 in the banner shows that its
  // text comes from this status.
  status.current_version = "1.0.770-62";
  status.latest_version = "1.0.771";
  status.update_available = true;
  status.installable = true;
  status.staged_version = "1.0.771";
  status.tier = "override";
  status.latest_is_public = true;
  status.manifest = *manifest;
  // Both answers are set before main_page() opens the window, so a page that asks while loading
  // finds them. The lambda keeps its own copy of status.
  scripted["updater_get_status"] = [status](const json&) -> Scripted { return updater::status_json(status); };
  scripted["get_about_info"] = [](const json&) -> Scripted {
    return json{{"td",
                 {{"version", "1.0.770"}, {"channel", "override"}, {"profile", "release"}, {"package", "AppImage"},
                  {"sha", std::string(40, 'a')}, {"dirty", false}, {"build_time", "Dec 19 11:00 PM"},
                  {"build_epoch", "1766185200"}, {"signed", false}, {"path", "/home/u/Tessaren.AppImage"}}},
                {"vd", {{"reachable", false}, {"version", nullptr}, {"endpoint", nullptr}, {"path", nullptr}, {"signed", false}}},
                {"links", json::object()}};
  };
  auto window = main_page();
  ASSERT_TRUE(window);
  const std::string banner = body_text_once(*window, "is ready");
  EXPECT_NE(banner.find("Tessaren 1.0.770-62, version 1.0.771"), std::string::npos) << banner;
  EXPECT_NE(banner.find("is ready · verified, restart to apply"), std::string::npos) << banner;

  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new Event('show-about')); 1"));
  // The leading v matters: the banner already shows 1.0.770-62, which would end a wait for the
  // bare number before the dialog is up.
  const std::string about = body_text_once(*window, "v1.0.770");
  EXPECT_NE(about.find("v1.0.770 · override"), std::string::npos) << about;
  EXPECT_NE(about.find("AppImage"), std::string::npos) << about;
}

}  // namespace
}  // namespace td::shell::web_test
