// The desktop's browsers and their profiles (GET /browser-profiles) and opening a URL in one of
// them (POST /open-in-profile, POST /open-url directly and through the browser picker), over
// loopback, with a fixture home and argv recorders named as browsers in the fixture's program
// folder: the opener sees those only, and its default handler is the recording stand-in of the
// desktop's URL opener. The program's own places are checked as the environment names them.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/ai/consent_window.h"
#include "base/appdata_fixture.h"
#include "base/base64.h"
#include "base/front_hooks.h"
#include "base/tasks.h"
#include "control/browser_open.h"
#include "control/browser_routes.h"
#include "control/browsers.h"
#include "control/dispatch_harness.h"
#include "control/picker_state.h"
#include "control/url_opener.h"
#include "shell/recording_app_shell.h"
#include "support/test_clock.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::test::DispatchHarness;
using td::test::test_dir;
using namespace std::chrono_literals;

const std::string kRecorder = TD_SOURCE_DIR "/tests/standins/browser/recorder";
const std::string kOpenerDir = TD_SOURCE_DIR "/tests/standins/url-opener";

// Missing parent folders are made, and an existing file is replaced. Binary mode keeps the bytes
// as given, and the temporary stream is closed at the end of its statement, so the code under test
// reads a complete file.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that does not exist yet gives no lines, which the tests use as "nothing was started".
// Each line has to be a whole JSON value, because parse throws on anything else.
std::vector<json> json_lines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// Waits for the n-th line of a record a started program writes (the recorders are python: slow to
// start on a loaded machine).
std::vector<json> await_lines(const fs::path& path, std::size_t n) {
  // After 20 s the lines found so far are returned without an error, so a caller has to check
  // their number before it indexes them. A steady clock keeps the limit unaffected by changes to
  // the system time.
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto lines = json_lines(path);
  while (lines.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    lines = json_lines(path);
  }
  return lines;
}

// The harness and the recording shell are shared by the suite, while folders, places and openings
// belong to one test. Whatever the shell records therefore adds up over the tests, and a test that
// counts its calls has to start from the number it finds.
class Browsers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_dir();
    app_ = std::make_shared<td::shell::RecordingAppShell>();
    // The picker's requests are emitted to the window labelled "td", so the shell needs one of
    // that name for them to be seen.
    app_->add_window("td");
    harness_ = new DispatchHarness(app_);
  }
  static void TearDownTestSuite() {
    // The harness was built on the shell, so it goes first and the suite's own reference to the
    // shell after it.
    delete harness_;
    harness_ = nullptr;
    app_.reset();
  }
  void SetUp() override {
    // The counter gives each test a folder of its own, browsers-1, browsers-2 and so on. The
    // records are read by line count, so a folder used twice would bring the lines of an earlier
    // test along.
    root_ = test_dir() / ("browsers-" + std::to_string(++run_));
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    ::setenv("TD_BROWSER_RECORD", record().c_str(), 1);
    ::setenv("TD_OPENER_RECORD", opener_record().c_str(), 1);
    ::unsetenv("TD_OPENER_EXIT");
    ::unsetenv("TD_GIO_EXIT");
    // No default-handler query: the default comes from the fixture's mimeapps.list.
    places_ = {.program_dirs = {bin_.string()},
               .home = home_,
               .config_home = home_ / ".config",
               .flatpak_exports = root_ / "flatpak",
               .system_mimeapps = {},
               .default_handler_query = {}};
    // This comes last because the opener is built from places_ as it is at that moment; a place
    // changed afterwards is not certain to reach the routes.
    install_opening(td::base::system_clock(), 30s);
  }
  // The openings are members and die with the fixture, which happens after TearDown, so the routes
  // are detached while what they refer to is still alive.
  void TearDown() override { td::control::testing::uninstall_browser_routes(); }

  // The opener of the routes and the page command: only the fixture's places hold browsers, the
  // desktop's handler is the opener stand-in (xdg-open, then gio open) after `front` when one is
  // given, the hand-over may take long on a loaded machine, a reap is looked for often and no
  // window is.
  td::control::UrlOpener opener(std::function<bool(std::string_view)> front = {}) const {
    return td::control::UrlOpener({.places = places_,
                                   .front = std::move(front),
                                   .launchers = {{kOpenerDir + "/xdg-open"}, {kOpenerDir + "/gio", "open"}},
                                   .activation = {},
                                   .clock = td::base::system_clock()},
                                  {.settle = 10s, .reap_interval = 20ms, .window_looks = 0, .window_look_interval = 0ms});
  }
  // The open routes answer with the fixture's opener, the picker's wait on `clock`.
  void install_opening(td::base::Clock& clock, std::chrono::milliseconds picker_wait) {
    // Never destroyed: no open of these tests starts a watch, but one would outlive its test.
    static auto* const watch = new td::control::SigninWatch({.clock = td::base::system_clock()});
    // A test may install a second opening over the one from SetUp. The earlier one is kept rather
    // than replaced, and holding each by pointer keeps its address the same when the vector grows,
    // since the routes may still refer to it.
    openings_.push_back(std::make_unique<td::control::routes::BrowserOpening>(
        td::control::routes::BrowserOpening{.clock = clock,
                                            .signin_watch = *watch,
                                            .opener = opener(),
                                            .running_browsers = [] { return json::object(); },
                                            .consent_window = consent_,
                                            .picker_report_wait = picker_wait}));
    td::control::routes::install_browser_opening(*openings_.back());
  }

  // A recorder under a browser's program name.
  void install_browser(const std::string& program) { fs::create_symlink(kRecorder, bin_ / program); }
  // The same key is written first under Added Associations with another browser. A reader that
  // took the first matching line without regard to its section would answer other.desktop, and the
  // tests that rely on this default would fail.
  void set_default(std::string_view entry) {
    write(home_ / ".config/mimeapps.list",
          "[Added Associations]\nx-scheme-handler/https=other.desktop;\n[Default Applications]\n"
          "x-scheme-handler/https=" + std::string(entry) + ";\n");
  }
  fs::path record() const { return root_ / "browser.jsonl"; }
  fs::path opener_record() const { return root_ / "opener.jsonl"; }

  // A refusal comes back as JSON with an "error" member just like a success with "ok", so callers
  // get the parsed body and look at either.
  static json open(const json& body) { return harness_->post("/open-in-profile", body.dump()).json(); }

  static std::shared_ptr<td::shell::RecordingAppShell> app_;
  static DispatchHarness* harness_;
  static int run_;
  fs::path root_, home_, bin_;
  td::control::BrowserPlaces places_;
  // The consent window the openings remember.
  td::ai::ConsentWindow consent_;
  // Declared after consent_, so the openings, which are given that window, are destroyed before
  // it.
  std::vector<std::unique_ptr<td::control::routes::BrowserOpening>> openings_;
};
std::shared_ptr<td::shell::RecordingAppShell> Browsers::app_;
DispatchHarness* Browsers::harness_ = nullptr;
int Browsers::run_ = 0;

TEST_F(Browsers, ProfilesOfAFixtureHome) {
  // Three programs are installed but only two have profile folders. Chrome has none, and still has
  // to appear once, with the made-up entry "Default profile", because the program itself can be
  // opened.
  install_browser("chromium");
  install_browser("google-chrome-stable");
  install_browser("firefox");
  const fs::path chromium = home_ / ".config/chromium";
  // The email shown is taken from account_info. An empty list, as in Profile 1 below, gives "No
  // account" instead.
  write(chromium / "Default/Preferences", R"({"account_info": [{"email": "ada@example.com"}]})");
  // The picture beside the Preferences file becomes a data URL in the answer. Profile 1 has no
  // picture, and its avatar is null rather than left out.
  write(chromium / "Default/Google Profile Picture.png", "\x89PNG-bytes");
  write(chromium / "Profile 1/Preferences", R"({"account_info": []})");
  // The System and Guest folders do have a Preferences file, so they have to be left out by their
  // names; Profile 2 is left out because it lacks the file.
  write(chromium / "System Profile/Preferences", "{}");
  write(chromium / "Guest Profile/Preferences", "{}");
  write(chromium / "Profile 2/Other", "no Preferences: never used");
  // The snap copy of a native profile is hidden by it.
  write(home_ / "snap/chromium/common/chromium/Default/Preferences", R"({"account_info": [{"email": "snap@x"}]})");
  // Firefox: the install section decides the default over the profile sections' own lines.
  const fs::path firefox = home_ / ".mozilla/firefox";
  // Profile0 claims Default=1, yet the install section names def.work, so that is the profile
  // answered as dir "Default". The other one goes by its name, "default". Profile2 is listed here
  // but its folder is never made, and it does not appear in the answer.
  write(firefox / "profiles.ini",
        "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\nDefault=1\n\n"
        "[Profile1]\nName=work\nIsRelative=1\nPath=def.work\n\n"
        "[Profile2]\nName=unused\nPath=ghi.unused\n\n"
        "[Install4F96D1932A9F858E]\nDefault=def.work\nLocked=1\n");
  write(firefox / "abc.default/prefs.js", "");
  write(firefox / "def.work/prefs.js", "");
  // Firefox keeps the signed-in account in a file of its own. The profile without that file is
  // labelled from its name, "default profile".
  write(firefox / "def.work/signedInUser.json", R"({"accountData": {"email": "work@example.com"}})");
  set_default("firefox.desktop");
  // The spaces and the line end around the value are there to be trimmed: the answer carries just
  // browser:edge:Default.
  write(test_dir() / "appdata/td-browser-bias.txt", "  browser:edge:Default \n");

  const json answer = harness_->get("/browser-profiles").json();
  // The file lies in the folder shared by the whole run, and another test here expects an empty
  // bias. It is removed before the first ASSERT, which would leave the function and the file
  // behind.
  std::filesystem::remove(test_dir() / "appdata/td-browser-bias.txt");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["bias"], "browser:edge:Default");
  EXPECT_EQ(answer["_hints"]["related"], (json{"/open-in-profile", "/ports", "/health"}));
  // The default browser's two profiles lead although "Firefox" sorts after "Chromium". isDefault
  // is a property of the browser, so both of them carry it, and the other three do not.
  const json expected = json::array({
      // The default browser first, then by display name.
      {{"browser", "firefox"}, {"dir", "default"}, {"email", "default profile"}, {"isDefault", true},
       {"name", "Firefox"}},
      {{"browser", "firefox"}, {"dir", "Default"}, {"email", "work@example.com"}, {"isDefault", true},
       {"name", "Firefox"}},
      {{"avatar", "data:image/png;base64," + td::base::base64_encode("\x89PNG-bytes")},
       {"browser", "chromium"}, {"dir", "Default"}, {"email", "ada@example.com"}, {"isDefault", false},
       {"name", "Chromium"}},
      {{"avatar", nullptr}, {"browser", "chromium"}, {"dir", "Profile 1"}, {"email", "No account"},
       {"isDefault", false}, {"name", "Chromium"}},
      {{"browser", "chrome"}, {"dir", "Default"}, {"email", "Default profile"}, {"isDefault", false},
       {"name", "Google Chrome"}},
  });
  // The folder listing's order is the file system's: compare Chromium's two as a set.
  json profiles = answer["profiles"];
  // This has to stop the test on a wrong count, because the next line indexes entries 2 and 3.
  ASSERT_EQ(profiles.size(), expected.size()) << profiles.dump(1);
  // Entries 2 and 3 are Chromium's Default and Profile 1, in whichever order the folder was read;
  // swapping them when Profile 1 came first makes the comparison below exact.
  if (profiles[2]["dir"] == "Profile 1") std::swap(profiles[2], profiles[3]);
  EXPECT_EQ(profiles, expected) << profiles.dump(1);
}

TEST_F(Browsers, NoBrowserGivesNoProfilesAndNoBias) {
  const json answer = harness_->get("/browser-profiles").json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["profiles"], json::array());
  EXPECT_EQ(answer["bias"], "");
}

// The search goes folder by folder, and within a folder by the browser's program names. In the
// first folder google-chrome-stable therefore comes before google-chrome, both come before
// anything in the second folder, and the flatpak launcher is last.
TEST_F(Browsers, ProgramSearchOrderAndFlatpakLaunchers) {
  install_browser("google-chrome");
  install_browser("google-chrome-stable");
  const fs::path later = root_ / "later";
  fs::create_directories(later);
  fs::create_symlink(kRecorder, later / "google-chrome-stable");
  // The name is right but the file lacks the execute permission, so chromium has no candidate even
  // though a file called that is on the search path.
  write(later / "chromium", "not executable");
  fs::create_directories(root_ / "flatpak");
  // A flatpak launcher is named by its application id rather than by the program name, so it has
  // to be looked up separately.
  fs::create_symlink(kRecorder, root_ / "flatpak" / "com.google.Chrome");
  td::control::BrowserPlaces places = places_;
  places.program_dirs = {bin_.string(), later.string()};

  EXPECT_EQ(td::control::browser_exe_candidates("chrome", places),
            (std::vector<std::string>{(bin_ / "google-chrome-stable").string(), (bin_ / "google-chrome").string(),
                                      (later / "google-chrome-stable").string(),
                                      (root_ / "flatpak/com.google.Chrome").string()}));
  EXPECT_TRUE(td::control::browser_exe_candidates("chromium", places).empty());
  // A browser id that is not known gives an empty list and not an error; the open routes then fall
  // back to the desktop's handler.
  EXPECT_TRUE(td::control::browser_exe_candidates("netscape", places).empty());
  // "default": the default browser's own, then the fixed order (a path may come twice).
  set_default("google-chrome.desktop");
  const auto all = td::control::browser_exe_candidates("default", places);
  // Chrome's four paths come once as the default browser's and once more from the fixed order,
  // where no other browser is installed: 4 + 4 = 8. Entry 4 is thus the first path again.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0], (bin_ / "google-chrome-stable").string());
  EXPECT_EQ(all[4], (bin_ / "google-chrome-stable").string());
}

TEST_F(Browsers, OpensInANamedBrowserAndProfileWithArgumentsIntact) {
  for (const char* program : {"google-chrome-stable", "firefox", "opera"}) install_browser(program);
  // The address is full of characters a shell would act on. It has to arrive in the recorder as
  // one unchanged argument, which holds only if the program is started from an argument list and
  // no shell reads it.
  const std::string tricky = "https://example.com/a;b?c=$(id)&d=`id`&e='q\"'&f=-x";
  struct Case {
    json body;
    std::string method;
    std::string program;
    std::vector<std::string> args;
  };
  // The rows differ in how a profile is passed. Chrome and Opera take --profile-directory, left
  // out when profileDir is empty and set to Default when the member is absent. Firefox takes -P
  // with the name, and nothing for "Default". A fresh window is --new-window for the first kind
  // and -new-window for Firefox.
  const std::vector<Case> cases = {
      {{{"url", "https://example.com/"}, {"browser", "chrome"}, {"profileDir", "Profile 1"}, {"fresh", true}},
       "google-chrome-stable profile=Profile 1 fresh-window",
       "google-chrome-stable",
       {"--profile-directory=Profile 1", "--no-first-run", "--no-default-browser-check", "--new-window",
        "https://example.com/"}},
      {{{"url", tricky}, {"browser", "chrome"}, {"profileDir", ""}, {"fresh", true}},
       "google-chrome-stable fresh-window",
       "google-chrome-stable",
       {"--no-first-run", "--no-default-browser-check", "--new-window", tricky}},
      {{{"url", tricky}, {"browser", "firefox"}, {"profileDir", "Default"}},
       "firefox profile=Default",
       "firefox",
       {tricky}},
      {{{"url", "https://example.com/"}, {"browser", "firefox"}, {"profileDir", "work; rm -rf ~"}, {"fresh", true}},
       "firefox profile=work; rm -rf ~ fresh-window",
       "firefox",
       {"-P", "work; rm -rf ~", "-new-window", "https://example.com/"}},
      {{{"url", "https://example.com/"}, {"browser", "opera"}},
       "opera profile=Default",
       "opera",
       {"--profile-directory=Default", "--no-first-run", "--no-default-browser-check", "https://example.com/"}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    json body = c.body;
    body["capture_window"] = false;
    const json answer = open(body);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["method"], c.method) << body.dump();
    // The record grows by one line per start, so the n-th case waits for n lines. Waiting here,
    // before the next program is started, also makes sure that back() is this case's line.
    const auto lines = await_lines(record(), ++n);
    ASSERT_EQ(lines.size(), n) << body.dump();
    EXPECT_EQ(lines.back()["program"], c.program) << body.dump();
    EXPECT_EQ(lines.back()["args"], json(c.args)) << body.dump();
  }
  // A named browser that is installed must not also go to the desktop's handler, or the address
  // would be opened twice.
  EXPECT_TRUE(json_lines(opener_record()).empty());
}

TEST_F(Browsers, DefaultAndUnknownBrowsersGoToTheDefaultHandler) {
  install_browser("firefox");
  // The desktop entry's name is not the program's name: org.mozilla.firefox.desktop has to be
  // recognised as firefox before the recorder installed above can be found.
  set_default("org.mozilla.firefox.desktop");
  // The default browser in a fresh window: Firefox's own form.
  json answer = open({{"url", "https://example.com/f"}, {"browser", "default"}, {"fresh", true}, {"capture_window", false}});
  EXPECT_EQ(answer["method"], "firefox profile=Default fresh-window") << answer.dump();
  const auto lines = await_lines(record(), 1);
  ASSERT_EQ(lines.size(), 1u);
  // The profile is reported as Default but not passed on, so Firefox chooses its own default
  // profile.
  EXPECT_EQ(lines[0]["args"], (json{"-new-window", "https://example.com/f"}));

  // Without a fresh window the desktop's handler opens it; an unlisted browser falls back to it.
  answer = open({{"url", "https://example.com/d"}, {"browser", "default"}, {"capture_window", false}});
  // The handler was what the request asked for here. For the unlisted browser below it is a
  // substitute, and the method says so with "fallback-", so the caller can tell that its choice
  // was not honoured.
  EXPECT_EQ(answer["method"], "default-browser");
  answer = open({{"url", "https://example.com/n"}, {"browser", "netscape"}, {"capture_window", false}});
  EXPECT_EQ(answer["method"], "fallback-default-browser");
  // xdg-open refuses: gio open takes it.
  ::setenv("TD_OPENER_EXIT", "3", 1);
  answer = open({{"url", "https://example.com/g"}, {"browser", "netscape"}, {"capture_window", false}});
  // The answer is the same whichever launcher took the address; only the record shows that gio was
  // needed.
  EXPECT_EQ(answer["method"], "fallback-default-browser");
  // Three requests leave four lines. For the last address xdg-open writes its line and then fails
  // with status 3, after which gio is started with "open" before the address.
  EXPECT_EQ(json_lines(opener_record()),
            (std::vector<json>{json{"https://example.com/d"}, json{"https://example.com/n"}, json{"https://example.com/g"},
                               json{"open", "https://example.com/g"}}));
  ::setenv("TD_GIO_EXIT", "4", 1);
  answer = open({{"url", "https://example.com/x"}, {"browser", "netscape"}, {"capture_window", false}});
  // TD_OPENER_EXIT is still set from above, so both launchers fail, and the error names each with
  // its status in the order tried. SetUp unsets both variables, so the next test starts with
  // working launchers.
  EXPECT_EQ(answer["error"], "Failed to open browser: no browser exe found, default open failed: xdg-open exited "
                             "with status 3; gio exited with status 4");
}

TEST_F(Browsers, RefusedAddressesAndProfilesStartNothing) {
  // Chrome is installed on purpose: if a refused request did get through, there would be a program
  // to start and a line in the record to show it.
  install_browser("google-chrome-stable");
  struct Case {
    const char* route;
    json body;
    std::string error;
  };
  // An address has to be refused before a browser is chosen, on both routes, which differ only in
  // the error's prefix. Values beginning with a dash matter because a browser would read
  // --gpu-launcher=/bin/sh as an option and not as an address or a profile name.
  const std::vector<Case> cases = {
      {"/open-url", {{"url", "file:///etc/passwd"}, {"direct", true}},
       "Failed to open: only http and https addresses are opened"},
      {"/open-url", {{"url", "--gpu-launcher=/bin/sh"}, {"browser", "chrome"}},
       "Failed to open: only http and https addresses are opened"},
      {"/open-in-profile", {{"url", "javascript:alert(1)"}}, "Failed to open browser: only http and https addresses are opened"},
      {"/open-url", {{"url", "https://example.com/a b"}, {"direct", true}},
       "Failed to open: the address holds a space, which a web address carries only as %20"},
      {"/open-url", {{"url", "https://exa\"mple.com/"}, {"browser", "chrome"}},
       "Failed to open: the address holds a quote (\") in its host name"},
      {"/open-in-profile", {{"url", "https://example.com/"}, {"profileDir", "--gpu-launcher=/bin/sh"}},
       "Failed to open browser: a profile name may not begin with '-'"},
  };
  for (const auto& c : cases) {
    const auto reply = harness_->post(c.route, c.body.dump());
    EXPECT_EQ(reply.json()["error"], c.error) << c.body.dump();
  }
  // The whole answer of a refused direct open, besides the front door's safety note.
  json refused = harness_->post("/open-url", R"({"url":"file:///x","direct":true})").json();
  // The safety note is added to answers outside the route. Without it, the exact text shows that a
  // refusal has no other member, such as "ok" or "method".
  refused.erase("_safety");
  EXPECT_EQ(refused.dump(), R"({"error":"Failed to open: only http and https addresses are opened"})");
  // That nothing starts cannot be waited for, so a program started by mistake gets a short while
  // to write its line before the records are read.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(json_lines(record()).empty());
  EXPECT_TRUE(json_lines(opener_record()).empty());
}

// The page command's open: a named browser and profile, the default browser through the front
// opener or the desktop's handler, and the refusals, each with the answer the page reads.
TEST_F(Browsers, ThePageCommandOpensInAProfileOrThroughTheDefaultHandler) {
  install_browser("firefox");
  // The lambda owns its copy of the opener, because the coroutine runs on the task executor's
  // threads while this one blocks in get(). The strings are taken by value and moved on for the
  // same reason: the coroutine must not refer to a caller's temporaries.
  auto run = [opener = opener()](std::string url, std::string profile, std::string browser, bool fresh) {
    return boost::asio::co_spawn(
               td::base::task_executor(),
               opener.open_in_browser_profile(std::move(url), std::move(profile), std::move(browser), fresh),
               boost::asio::use_future)
        .get();
  };

  const auto named = run("https://example.com/a?b=$(id)", "work", "firefox", true);
  // The result holds either the page's JSON or an error text, so the success is asserted before it
  // is dereferenced; the error is printed when there is one.
  ASSERT_TRUE(named) << named.error();
  // "detail" has the same wording as the HTTP route's "method", while browser, profile and fresh
  // repeat what was asked for.
  EXPECT_EQ(*named, (json{{"ok", true}, {"browser", "firefox"}, {"profile", "work"}, {"fresh", true},
                          {"detail", "firefox profile=work fresh-window"}}));
  const auto started = await_lines(record(), 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["args"], (json{"-P", "work", "-new-window", "https://example.com/a?b=$(id)"}));

  // The default browser, not fresh: the desktop's handler when no front opener takes it...
  const auto plain = run("https://example.com/docs", "Default", "default", false);
  ASSERT_TRUE(plain) << plain.error();
  // The profile was given as "Default" but is missing from the answer: the desktop's handler takes
  // just an address, so no profile is promised.
  EXPECT_EQ(*plain, (json{{"ok", true}, {"browser", "default"}}));
  const auto handed = await_lines(opener_record(), 1);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], (json{"https://example.com/docs"}));
  // ...and the front opener when it does.
  std::vector<std::string> fronted;
  // The callback writes to fronted by reference, so the vector is declared before the opener that
  // holds the callback. Returning true tells the opener that the address has been taken.
  const td::control::UrlOpener with_front = opener([&fronted](std::string_view url) {
    fronted.emplace_back(url);
    return true;
  });
  // Empty profile and browser names mean the same as the defaults, and the answer gives the
  // browser back as "default".
  const auto front = boost::asio::co_spawn(td::base::task_executor(),
                                           with_front.open_in_browser_profile("https://example.com/front", "", "", false),
                                           boost::asio::use_future)
                         .get();
  ASSERT_TRUE(front) << front.error();
  // The "front" member appears only when the front opener took the address; the answer above,
  // which went through the handler, does not have it.
  EXPECT_EQ(*front, (json{{"ok", true}, {"browser", "default"}, {"front", true}}));
  EXPECT_EQ(fronted, (std::vector<std::string>{"https://example.com/front"}));

  struct Refusal {
    std::string url, profile, browser;
    bool fresh;
    std::string error;
  };
  // The missing address is reported by itself, without the "Failed to open" prefix. The firefox
  // rows show that an installed browser makes no difference to a bad scheme or a profile name
  // beginning with a dash.
  for (const auto& c : std::vector<Refusal>{
           {"", "Default", "default", false, "missing url"},
           {"file:///etc/passwd", "Default", "default", false, "Failed to open: only http and https addresses are opened"},
           {"javascript:alert(1)", "work", "firefox", true, "Failed to open: only http and https addresses are opened"},
           {"https://example.com/", "--gpu-launcher=/bin/sh", "firefox", false,
            "Failed to open: a profile name may not begin with '-'"},
       }) {
    const auto refused = run(c.url, c.profile, c.browser, c.fresh);
    ASSERT_FALSE(refused) << c.url;
    EXPECT_EQ(refused.error(), c.error) << c.url;
  }
  ::setenv("TD_OPENER_EXIT", "3", 1);
  ::setenv("TD_GIO_EXIT", "4", 1);
  // No front opener is set in this one, so both failing launchers are tried and the command has
  // nothing left to fall back to.
  const auto failed = run("https://example.com/none", "Default", "default", false);
  ASSERT_FALSE(failed);
  // The text goes on with the outcome of the second launcher, so just its beginning is compared.
  EXPECT_THAT(failed.error(), ::testing::StartsWith("Failed to open: default open failed: xdg-open exited with status 3"));
  std::this_thread::sleep_for(200ms);
  // The one line is from the named open at the top. Opens of the default browser go to the
  // handler's record, and the refusals start nothing.
  EXPECT_EQ(json_lines(record()).size(), 1u);
}

TEST_F(Browsers, DirectOpenUrlAnswersHowItOpened) {
  install_browser("firefox");
  // No "direct" is given here. Naming a browser is enough to bypass the picker, since there is
  // nothing left for the user to choose.
  const json answer =
      harness_->post("/open-url", json{{"url", "https://example.com/"}, {"browser", "firefox"}, {"fresh", true}}.dump())
          .json();
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["routed"], "direct");
  // Without a profileDir this route reports no profile at all, while /open-in-profile fills in
  // "profile=Default".
  EXPECT_EQ(answer["method"], "firefox fresh-window");
  // An ordinary page stays in the background when the request says nothing about it; the sign-in
  // opens below are the ones that come forward.
  EXPECT_EQ(answer["background"], true);
  EXPECT_EQ(answer["_hints"]["related"], (json{"/open-in-profile", "/browser-profiles"}));
  EXPECT_EQ(harness_->post("/open-url", "{}").json()["error"], "missing 'url' field");
  // signin: direct, and in front even when asked for the background.
  const json signin = harness_->post("/open-url", json{{"url", "https://example.com/s"}, {"signin", true},
                                                       {"background", true}}.dump())
                          .json();
  EXPECT_EQ(signin["routed"], "direct");
  EXPECT_EQ(signin["background"], false);
  // A sign-in page comes to the front; the Claude CLI's sign-in pages count as one only for a
  // profile open.
  for (const auto& [url, background] : std::vector<std::pair<std::string, bool>>{
           {"https://idp.example/oauth/authorize?c=1", false}, {"https://claude.example/cai/oauth/callback", true}}) {
    const json opened = harness_->post("/open-url", json{{"url", url}, {"direct", true}}.dump()).json();
    EXPECT_EQ(opened["ok"], true) << url << ": " << opened.dump();
    EXPECT_EQ(opened["background"], background) << url;
  }
}

// Two picker requests at once: each gets its own id and is woken by its own report only; a report
// after a request stopped waiting only changes the last open.
TEST_F(Browsers, PickerWaitsForItsOwnReport) {
  // A wait of 20 s leaves time for both events and reports to pass on a loaded machine; neither
  // request is meant to reach this limit.
  install_opening(td::base::system_clock(), 20s);
  // The shell is shared by the suite and keeps its calls, so the two events of this test are the
  // ones after this position.
  const std::size_t before = app_->calls_of("emit_to").size();
  // The request does not return until its report arrives or the wait ends, so each runs on a
  // thread of its own while the test plays the page.
  auto ask = [](std::string url) {
    return std::async(std::launch::async, [url] {
      return harness_->post("/open-url", json{{"url", url}, {"trigger", "t"}}.dump()).json();
    });
  };
  auto first = ask("https://one.example/");
  auto second = ask("https://two.example/");
  // Both requests' events, with their ids.
  std::vector<json> events;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const auto calls = app_->calls_of("emit_to");
    // The events are read once, when both are there. Collecting them as they come would add the
    // first one again on the next round.
    if (calls.size() >= before + 2) {
      for (std::size_t i = before; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].label, "td");
        EXPECT_EQ(calls[i].event, "browser-open-request");
        events.push_back(calls[i].payload);
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(events.size(), 2u);
  // The two requests race, so either event may come first; the address is what ties an id to its
  // request. An address that was not found gives an empty id, which the check on "open-" below
  // catches for the second request.
  const auto id_of = [&](std::string_view url) {
    for (const auto& e : events) {
      if (e["url"] == url) return e["id"].get<std::string>();
    }
    return std::string();
  };
  const std::string two = id_of("https://two.example/");
  EXPECT_THAT(two, ::testing::StartsWith("open-"));
  // These three values are the same for both requests, so it does not matter which one came first.
  // A request that does not mention "fresh" passes null on, which keeps "not said" apart from
  // false.
  EXPECT_EQ(events[0]["must_show"], true);
  EXPECT_EQ(events[0]["fresh"], nullptr);
  EXPECT_EQ(events[0]["trigger"], "t");

  // The second request is reported first. If waiting requests were woken in their order of
  // arrival, or all together, the first would return here as well.
  const json reported = harness_->post("/browser-picker/opened",
                                       json{{"id", two}, {"url", "https://two.example/"},
                                            {"destination", "browser:chrome:Default"}, {"fresh", true}}
                                           .dump())
                            .json();
  EXPECT_EQ(reported["recorded"]["ok"], true);
  const json second_answer = second.get();
  EXPECT_EQ(second_answer["opened"], true) << second_answer.dump();
  EXPECT_EQ(second_answer["id"], two);
  // Destination and freshness are the page's own: the request named neither, so they can have come
  // only from the report.
  EXPECT_EQ(second_answer["destination"], "browser:chrome:Default");
  EXPECT_EQ(second_answer["fresh"], true);
  EXPECT_EQ(second_answer["routed"], "browser-picker");
  // The first still waits: no report of its own came.
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
  const std::string one = id_of("https://one.example/");
  // A page that knows the opened window's handle: it becomes the sign-in window to close later.
  consent_.forget();
  harness_->post("/browser-picker/opened",
                 json{{"id", one}, {"url", "https://one.example/"}, {"ok", false}, {"consent_hwnd", 77}}.dump());
  const json first_answer = first.get();
  // The report said "ok": false, yet the answer has opened true, which here means that a report
  // came. The page's own verdict is kept with the last open, checked at the end.
  EXPECT_EQ(first_answer["opened"], true);
  EXPECT_EQ(first_answer["consent_hwnd"], 77);
  EXPECT_TRUE(consent_.remembered());
  // The handle is logged twice, once by the route that took the report and once by the request it
  // woke, so both places have seen the same window.
  EXPECT_TRUE(td::test::wait_for_log("[browser] recorded consent window hwnd=77 (picker/opened)"));
  EXPECT_TRUE(td::test::wait_for_log(
      "[browser] recorded consent window hwnd=77 from the open, so it can be raised and closed later"));
  consent_.forget();
  EXPECT_EQ(harness_->get("/browser-picker/last-open").json()["last_open"]["ok"], false);
}

TEST_F(Browsers, PickerWithoutAReportAnswersPendingAndALateReportOnlyRecords) {
  // The program's 30 s wait for the report passes at once on a clock of the test's.
  static td::test::TestClock clock;
  // This replaces the opening from SetUp, so the route keeps its full limit of 30 s while the test
  // does not have to sit through it.
  install_opening(clock, 30s);
  const json answer = harness_->post("/open-url", json{{"url", "https://late.example/"}, {"fresh", false}}.dump()).json();
  // Running out of time is not an error: the answer says that the open is pending and still
  // carries the id, so that a later report can refer to it.
  EXPECT_EQ(answer["pending"], true) << answer.dump();
  EXPECT_EQ(answer["opened"], false);
  const std::string id = answer["id"];
  const json late =
      harness_->post("/browser-picker/opened", json{{"id", id}, {"url", "https://late.example/"}}.dump()).json();
  // No request is waiting for this id any more, and the report is accepted all the same.
  EXPECT_EQ(late["ok"], true);
  const json last = harness_->get("/browser-picker/last-open").json()["last_open"];
  EXPECT_EQ(last["url"], "https://late.example/");
  // The late report named no destination, which is kept as null rather than guessed.
  EXPECT_EQ(last["destination"], nullptr);
  EXPECT_EQ(last["fresh"], false);
  EXPECT_TRUE(last["ts"].is_number_unsigned());
}

// The program's own places, as the environment names them: PATH's folders in its order (an empty
// entry kept), then the fixed ones it does not name; HOME, else "/"; XDG_CONFIG_HOME when absolute.
TEST(ProgramBrowserPlaces, TheEnvironmentNamesTheDesktopsPlaces) {
  struct Case {
    std::optional<std::string> path, home, config;
    std::vector<std::string> dirs;
    fs::path home_dir, config_home;
  };
  // In the first row /usr/bin is already in PATH, so it keeps its place there and only /snap/bin,
  // /usr/local/bin and /bin are appended. In the second it is /bin that is not repeated. In the
  // third nothing is set: the fixed four stand alone, home is "/", and the relative config path is
  // ignored in favour of "/.config".
  const std::vector<Case> cases = {
      {"/opt/a::/usr/bin:/b", "/h", std::nullopt,
       {"/opt/a", "", "/usr/bin", "/b", "/snap/bin", "/usr/local/bin", "/bin"}, "/h", "/h/.config"},
      {"/bin", "/h", "/x/config", {"/bin", "/snap/bin", "/usr/local/bin", "/usr/bin"}, "/h", "/x/config"},
      {std::nullopt, std::nullopt, "relative", {"/snap/bin", "/usr/local/bin", "/usr/bin", "/bin"}, "/", "/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(no PATH)"));
    // An absent value unsets the variable, which differs from setting it to an empty text. The
    // overrides end with each round, so PATH is not left changed for the tests that start
    // programs.
    const td::test::ScopedEnv path("PATH", c.path), home("HOME", c.home), config("XDG_CONFIG_HOME", c.config);
    const td::control::BrowserPlaces places = td::control::desktop_browser_places();
    EXPECT_EQ(places.program_dirs, c.dirs);
    EXPECT_EQ(places.home, c.home_dir);
    EXPECT_EQ(places.config_home, c.config_home);
    // The remaining places do not depend on the environment, so they are the same in each row.
    EXPECT_EQ(places.flatpak_exports, "/var/lib/flatpak/exports/bin");
    EXPECT_EQ(places.system_mimeapps,
              (std::vector<fs::path>{"/etc/xdg/mimeapps.list", "/usr/share/applications/mimeapps.list"}));
    EXPECT_EQ(places.default_handler_query, (std::vector<std::string>{"xdg-settings", "get", "default-web-browser"}));
  }
}

// The program's opener: the desktop's places, the front opener and activation token of the desktop
// layer, then xdg-open and gio open; a test run that names a folder of browsers gets that folder's
// only, and neither front opener nor token. Only the front opener and the token are asked here,
// recorders in the desktop layer's slot.
TEST(ProgramBrowserPlaces, TheProgramsOpenerIsTheDesktopsUnlessATestRunNamesItsBrowsers) {
  std::vector<std::string> fronted;
  // The recorders stand in the slot until the test ends, also while the second opener is built
  // below. That opener must therefore leave them alone by its own rule and not because nothing is
  // installed. fronted is declared first, since the callback refers to it.
  td::base::ScopedInstall<td::base::front::FrontLinks> links(
      td::base::front::front_links(),
      td::base::front::FrontLinks{.open =
                                      [&fronted](std::string_view url) {
                                        fronted.emplace_back(url);
                                        return true;
                                      },
                                  .activation_token = [] { return std::optional<std::string>("token-1"); }});
  // The token is read back from the environment prepared for a child, under both names that
  // programs look for. A name that was not set reads as empty, so "|" means that no token was
  // given.
  auto token_of = [](const td::control::UrlOpener& opener) {
    td::base::ChildLaunch launch;
    opener.activate(launch);
    std::map<std::string, std::string> env(launch.env.begin(), launch.env.end());
    return env["XDG_ACTIVATION_TOKEN"] + "|" + env["DESKTOP_STARTUP_ID"];
  };
  {
    // The test run may itself have been started with this variable set, so the ordinary case has
    // to clear it first.
    const td::test::ScopedEnv unset("TD_TEST_BROWSERS", std::nullopt);
    const td::control::UrlOpener desktop(td::control::program_url_opener_boundaries(td::base::system_clock()));
    EXPECT_EQ(desktop.places().program_dirs, td::control::desktop_browser_places().program_dirs);
    EXPECT_EQ(desktop.places().default_handler_query, td::control::desktop_browser_places().default_handler_query);
    EXPECT_EQ(desktop.launchers(), (std::vector<std::vector<std::string>>{{"xdg-open"}, {"gio", "open"}}));
    // Building an opener calls nothing by itself; the front opener is asked here, and the record
    // holds exactly this address afterwards.
    EXPECT_TRUE(desktop.open_front("https://example.com/front"));
    EXPECT_EQ(fronted, (std::vector<std::string>{"https://example.com/front"}));
    EXPECT_EQ(token_of(desktop), "token-1|token-1");
  }
  // The folder is named but never created, because the test compares the places and starts nothing
  // from them.
  const fs::path dir = test_dir() / "test-run-browsers";
  const td::test::ScopedEnv named("TD_TEST_BROWSERS", dir.string());
  const td::test::ScopedEnv home("HOME", (dir / "home").string());
  const td::test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  const td::control::UrlOpener fixture(td::control::program_url_opener_boundaries(td::base::system_clock()));
  const td::control::BrowserPlaces& places = fixture.places();
  EXPECT_EQ(places.program_dirs, (std::vector<std::string>{dir.string()}));
  EXPECT_EQ(places.home, dir / "home");
  // With XDG_CONFIG_HOME cleared, the config folder follows from the HOME set above; a value from
  // the machine would lead out of the test's folder.
  EXPECT_EQ(places.config_home, dir / "home/.config");
  EXPECT_EQ(places.flatpak_exports, dir / "flatpak");
  // The system's lists are left out, and the query below runs a program of the named folder, so
  // the default browser of the machine cannot decide a test's result.
  EXPECT_TRUE(places.system_mimeapps.empty());
  EXPECT_EQ(places.default_handler_query,
            (std::vector<std::string>{(dir / "xdg-settings").string(), "get", "default-web-browser"}));
  // The launchers are given by full path, so a search through PATH cannot find the desktop's real
  // ones.
  EXPECT_EQ(fixture.launchers(),
            (std::vector<std::vector<std::string>>{{(dir / "xdg-open").string()}, {(dir / "gio").string(), "open"}}));
  // The front opener is still installed and would have returned true, so false shows that it was
  // not asked; the count stays at the one address from the block above.
  EXPECT_FALSE(fixture.open_front("https://example.com/not-in-front"));
  EXPECT_EQ(fronted.size(), 1u);
  EXPECT_EQ(token_of(fixture), "|");
}

TEST(BrowserReaders, ProfilesIni) {
  using td::control::parse_profiles_ini;
  // Four profile sections give three profiles. Profile0 has no Name and takes its Path, "noname",
  // instead; Profile2 has no Path and is dropped; ProfileX counts although its suffix is not a
  // number. General is no profile, and the CR at the line ends must not become part of a value.
  auto profiles = parse_profiles_ini(
      "[General]\r\nStartWithLastProfile=1\r\n[Profile0]\r\nPath=noname\r\nDefault=1\r\n"
      "[Profile1]\r\nName=abs\r\nIsRelative=0\r\nPath=/abs/path\r\n[Profile2]\r\nName=nopath\r\n"
      "[ProfileX]\r\nName=last\r\nPath=p\r\nDefault=yes\r\n");
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].name, "noname");
  EXPECT_TRUE(profiles[0].is_default);
  // Profile0 says nothing about IsRelative, and a path without that line is taken as relative.
  EXPECT_TRUE(profiles[0].is_relative);
  EXPECT_EQ(profiles[1].path, "/abs/path");
  EXPECT_FALSE(profiles[1].is_relative);
  EXPECT_EQ(profiles[2].name, "last");
  // Only the value 1 makes a default, so "yes" does not.
  EXPECT_FALSE(profiles[2].is_default);
}

TEST(BrowserReaders, DefaultApplicationListsAndEntryNames) {
  using td::control::mimeapps_web_handler;
  // Without an https line the http one serves. When the key comes twice the later line wins, and
  // of its list "b.desktop;c.desktop" the first entry is taken.
  EXPECT_EQ(mimeapps_web_handler("[Default Applications]\nx-scheme-handler/http=a.desktop\n"
                                 "x-scheme-handler/http=b.desktop;c.desktop\n"),
            "b.desktop");
  // The https line is preferred over http, and the spaces around the key, the value and the list's
  // entries are trimmed.
  EXPECT_EQ(mimeapps_web_handler("[Default Applications]\nx-scheme-handler/http=a.desktop\n"
                                 " x-scheme-handler/https = h.desktop ; x\n"),
            "h.desktop");
  EXPECT_EQ(mimeapps_web_handler("[Added Associations]\nx-scheme-handler/https=a.desktop\n"), std::nullopt);
  // An empty value counts as no handler, and a line without "=" is passed over.
  EXPECT_EQ(mimeapps_web_handler("[Default Applications]\nx-scheme-handler/https=\nnoequals\n"), std::nullopt);

  // Known browsers are recognised by a part of the entry's name, so "mozilla-thing" is still
  // firefox. An entry that matches none is returned with its spaces trimmed but with its capitals
  // and its suffix kept.
  const std::pair<const char*, const char*> entries[] = {
      {"chromium-browser.desktop", "chromium"}, {"google-chrome.desktop", "chrome"},
      {"microsoft-edge.desktop", "edge"},       {"org.mozilla.firefox.desktop", "firefox"},
      {"mozilla-thing.desktop", "firefox"},     {"brave-browser.desktop", "brave"},
      {"vivaldi-stable.desktop", "vivaldi"},    {"opera.desktop", "opera"},
      {" Org.Qutebrowser.desktop ", "Org.Qutebrowser.desktop"},
  };
  for (const auto& [entry, id] : entries) EXPECT_EQ(td::control::browser_id_of_entry(entry), id) << entry;

  // A fresh window needs a browser whose own option for it is known here. Opera and unknown
  // browsers therefore give "default", as does no detected browser, and both spellings of Edge
  // give the same id.
  const std::pair<std::optional<std::string>, const char*> fresh[] = {
      {std::nullopt, "default"}, {"chromium", "chromium"}, {"chrome", "chrome"}, {"msedge", "edge"},
      {"edge", "edge"},          {"firefox", "firefox"},   {"opera", "default"}, {"Org.Qutebrowser", "default"},
  };
  for (const auto& [detected, id] : fresh) EXPECT_EQ(td::control::fresh_default_browser_id(detected), id);
}

}  // namespace
