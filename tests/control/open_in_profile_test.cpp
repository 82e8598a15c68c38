// POST /open-in-profile over loopback, with no browser and the recording stand-in of the desktop's
// URL opener as the opener's default handler, and GET /auth/browser-status, which reports the
// sign-in page the route last sent to a browser beside the fixture's census of running browsers.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "core/ai/consent_window.h"
#include "base/dirs.h"
#include "base/setup_flags.h"
#include "control/browser_open.h"
#include "control/browser_routes.h"
#include "control/browsers.h"
#include "control/dispatch_harness.h"
#include "control/picker_state.h"
#include "control/signin_watch.h"
#include "control/url_opener.h"
#include "shell/recording_app_shell.h"
#include "support/test_clock.h"
#include "windows/wiki_link_standin.h"

namespace {

using nlohmann::json;
using td::test::DispatchHarness;
using td::test::log_text;
using td::test::test_dir;
using td::test::wait_for_log;
using namespace std::chrono_literals;

// The macro is joined to the literal at compile time, so it must itself expand to a string
// literal. install_opening adds "/xdg-open" and "/gio" to this folder unless a test names another
// one.
const std::string kOpenerDir = TD_SOURCE_DIR "/tests/standins/url-opener";

// The arguments of every call of the opener stand-in, oldest first.
std::vector<json> opener_calls() {
  std::vector<json> calls;
  // A missing file gives a stream that reads nothing, so "no file yet" and "no calls" both come
  // out as an empty list. SetUp removes the file, which makes the count start at zero in each test
  // of the fixture.
  std::ifstream in(test_dir() / "opener.jsonl");
  // Each line is one call, written as a JSON array of its arguments. json::parse throws on a line
  // that is cut short, so the record has to be complete when it is read.
  for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
  return calls;
}

// Children of this process that ended and were not reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the entries of /proc that begin with a digit from 1 to 9 are processes; the rest, such
    // as "self" or "meminfo", are passed over.
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read. Its stat file then yields no line, and
    // the entry is skipped instead of failing the count.
    if (!std::getline(in, line)) continue;
    // The second field of stat is the program's name in parentheses, and that name may hold spaces
    // or a ")" of its own. Searching from the end finds the real close: in "812 (a) b) Z 700" the
    // text after the last ")" is " Z 700", which gives state Z and parent 700.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

// Stands in for the waiting side of a picker request: keeps what it was sent.
struct RecordedAnswer final : td::base::detail::PendingAnswer<json> {
  // Empty until the first finish; finished() reports just whether it is set.
  std::optional<json> value;
  // The first answer wins and a later one is turned away with false. The exception is not kept: an
  // answer without a value is stored as JSON null, so `value` being set means "answered", not
  // "succeeded".
  bool finish(std::exception_ptr, std::optional<json> v) override {
    if (value) return false;
    value = v.value_or(json());
    return true;
  }
  bool finished() override { return value.has_value(); }
};

// Drives the routes through one harness and one app shell shared by the suite, while each test
// gets its own openings and consent window. What the process remembers between requests, such as
// the last sign-in page sent and the log, therefore carries over from test to test; SetUp resets
// only the environment, the files and the installed opening. Tests compare counts before and after
// where earlier tests may have left lines.
class OpenInProfile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_dir();
    // The fixture keeps its own share of the shell that it passes to the harness, so a test can
    // read back which calls the routes made on it.
    app_ = std::make_shared<td::shell::RecordingAppShell>();
    harness_ = new DispatchHarness(app_);
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
    app_.reset();
  }
  // The opener variables live in the process environment and would stay set for the next test, so
  // a test that makes the openers fail or linger relies on this reset. It also has to come before
  // any open, because the openers are started with the environment of that moment.
  void SetUp() override {
    ::setenv("TD_OPENER_RECORD", (test_dir() / "opener.jsonl").c_str(), 1);
    ::unsetenv("TD_OPENER_EXIT");
    ::unsetenv("TD_OPENER_STAY");
    ::unsetenv("TD_GIO_EXIT");
    // Removing a file that is not there is no error, so these lines also work for the first test.
    // Without them a browser bias, a setup flag or a session token written by one test would steer
    // the opens of the next.
    std::filesystem::remove(test_dir() / "opener.jsonl");
    std::filesystem::remove(bias_file());
    std::filesystem::remove(td::base::dirs_path("setup-flags.json"));
    std::filesystem::remove(td::base::dirs_path("tessaren-session.txt"));
    // Emptied and made anew so that the census starts with no running browser; the entry that one
    // test adds would otherwise be detected in later ones.
    std::filesystem::remove_all(proc());
    std::filesystem::create_directories(proc());
    // Never destroyed: a watch a test started may still look after that test.
    static auto* const watch = new td::control::SigninWatch({.clock = td::base::system_clock()},
                                                            {.window_pause = 10ms, .interval = 20ms, .deadline = 20s});
    install_opening(*watch, {.settle = 10s, .reap_interval = 50ms, .window_looks = 2, .window_look_interval = 10ms});
  }
  // gtest calls this before it destroys the fixture, so the routes let go of the opening while it
  // and the consent window still exist.
  void TearDown() override { td::control::testing::uninstall_browser_routes(); }

  // The opener's pauses in a test.
  struct Pauses {
    // How long an open waits for a launcher to end. One that runs longer is left running and the
    // open is answered as done.
    std::chrono::milliseconds settle;
    std::chrono::milliseconds reap_interval;
    // With a capture asked for, the open looks for its window this many times, one interval apart,
    // when none appears: 10 looks of 300 ms make 3 s.
    int window_looks;
    std::chrono::milliseconds window_look_interval;
  };
  // The routes answer with this watch and an opener of these pauses on `clock`, which sees no
  // browser and asks no desktop: every open goes to the desktop's URL opener, the stand-ins in
  // `launchers` (xdg-open, then gio open). The running browsers are those of the fixture's proc().
  void install_opening(td::control::SigninWatch& watch, Pauses pauses, td::base::Clock& clock = td::base::system_clock(),
                       const std::string& launchers = kOpenerDir) {
    // The launchers are tried in the order given, and each entry is the start of an argument list,
    // which is why "open" stands beside gio. With no program folders and no default handler to
    // find, nothing else can take the address before them.
    td::control::UrlOpener opener({.places = {.program_dirs = {},
                                              .home = test_dir() / "home",
                                              .config_home = test_dir() / "home/.config",
                                              .flatpak_exports = "/nonexistent",
                                              .system_mimeapps = {},
                                              .default_handler_query = {}},
                                   .front = {},
                                   .launchers = {{launchers + "/xdg-open"}, {launchers + "/gio", "open"}},
                                   .activation = {},
                                   .clock = clock},
                                  {.settle = pauses.settle,
                                   .reap_interval = pauses.reap_interval,
                                   .window_looks = pauses.window_looks,
                                   .window_look_interval = pauses.window_look_interval});
    // Openings are added and never replaced, so one installed earlier in the test stays alive
    // after the routes move to the next. Each lives on the heap, which keeps its address when the
    // vector grows. The census lambda works out proc() at every call, so process entries that a
    // test adds after this point are seen.
    openings_.push_back(std::make_unique<td::control::routes::BrowserOpening>(td::control::routes::BrowserOpening{
        .clock = clock,
        .signin_watch = watch,
        .opener = std::move(opener),
        .running_browsers = [] { return td::ai::auth_browser_state_in(proc()); },
        .consent_window = consent_}));
    td::control::routes::install_browser_opening(*openings_.back());
  }
  // The process entries the census of running browsers lists.
  static std::filesystem::path proc() { return test_dir() / "proc"; }
  // Needs an installed opening, which SetUp provides. Tests that change only the pauses or the
  // launchers pass this watch on, so they keep the one already in use.
  td::control::SigninWatch& current_watch() const { return openings_.back()->signin_watch; }
  // The routes answer as before, opening the pages of the wiki and forum of `links` signed in.
  void install_wiki_links(td::windows::WikiLinkSettings links) {
    // Works on a copy of the latest opening, so the clock, the watch, the opener and the consent
    // window stay as they were and only the wiki links differ.
    auto opening = std::make_unique<td::control::routes::BrowserOpening>(*openings_.back());
    opening->wiki_links = std::move(links);
    openings_.push_back(std::move(opening));
    td::control::routes::install_browser_opening(*openings_.back());
  }

  // The appdata folder has to exist before a test writes here: an ofstream makes no folders and
  // would fail without a word, leaving the open without a bias.
  static std::filesystem::path bias_file() { return test_dir() / "appdata" / "td-browser-bias.txt"; }
  // Returns just the parsed answer, so callers tell success from failure by its "ok" or "error"
  // field and not by an HTTP status.
  static json open(const json& body) { return harness_->post("/open-in-profile", body.dump()).json(); }
  static json browser_status() { return harness_->get("/auth/browser-status").json(); }

  static std::shared_ptr<td::shell::RecordingAppShell> app_;
  static DispatchHarness* harness_;
  // The consent window the openings remember.
  td::ai::ConsentWindow consent_;
  // Declared after consent_, so the openings are destroyed first and do not outlast the consent
  // window they were built with.
  std::vector<std::unique_ptr<td::control::routes::BrowserOpening>> openings_;
};
std::shared_ptr<td::shell::RecordingAppShell> OpenInProfile::app_;
DispatchHarness* OpenInProfile::harness_ = nullptr;

// Runs first: nothing has been sent to a browser in this process yet.
TEST_F(OpenInProfile, BrowserStatusBeforeAnySignInOpen) {
  const json status = browser_status();
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["destination"], "");
  // Minus one says that no sign-in page was ever sent. After an open the field is an unsigned
  // count of whole seconds, where 0 means "just now".
  EXPECT_EQ(status["sent_seconds_ago"], -1);
  EXPECT_EQ(status["detected"], false);
  EXPECT_EQ(status["brand"], "");
  EXPECT_EQ(status["titles"], json::array());
  EXPECT_THAT(status["_hints"]["note"].get<std::string>(), ::testing::StartsWith("Pairs the dispatched destination"));
}

TEST_F(OpenInProfile, BodiesWithoutAUrlOpenNothing) {
  for (const std::string body : {"", "not json", "[]", "{}", R"({"url": ""})", R"({"url": 5})", R"({"url": null})"}) {
    // Posted through the harness and not through open(), which takes JSON and could not send an
    // empty or malformed body. All of these bodies get the same answer, whether the text is not
    // JSON, is no object, or holds a url that is absent, empty or of another type.
    const json answer = harness_->post("/open-in-profile", body).json();
    EXPECT_EQ(answer["error"], "missing url") << body;
    EXPECT_FALSE(answer.contains("ok")) << body;
  }
  EXPECT_TRUE(opener_calls().empty());
}

TEST_F(OpenInProfile, OnlyWebAddressesReachTheOpener) {
  // A known record is put in place first, so the check at the end can tell "left alone" from
  // "overwritten" or "cleared".
  td::control::set_picker_last_open(json{{"url", "before"}});
  const std::string other = "only http and https addresses are opened";
  const std::string space = "the address holds a space, which a web address carries only as %20";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///etc/passwd", other},
      {"javascript:alert(1)", other},
      {"--help", other},
      {"-https://example.com/", other},
      {"ftp://example.com/x", other},
      {"tessaren://settings", other},
      {"/auth/intent?token=t", other},
      {"https://exa mple.com/", space},
      {"HTTPS://example.com/a b", space},
      {"https://example.com/\tx", "the address holds a line break, a tab or another control character"},
      {"https://exa\"mple.com/", "the address holds a quote (\") in its host name"},
      {"http://a'b.example/auth/intent", "the address holds a quote (') in its host name"},
      {"https://:80/x", "the address is not a well-formed http or https address (its host name cannot be read)"},
  };
  for (const auto& [url, reason] : cases) {
    EXPECT_EQ(open({{"url", url}})["error"], "Failed to open browser: " + reason) << url;
  }
  EXPECT_TRUE(opener_calls().empty());
  EXPECT_EQ(td::control::picker_last_open(), (json{{"url", "before"}}));
}

TEST_F(OpenInProfile, PlainAddressOpensInTheBackgroundAsOneArgument) {
  // Read before the open and not assumed empty, because a sign-in page sent by an earlier test is
  // still reported.
  const json status_before = browser_status()["destination"];
  const json answer = open({{"url", "https://example.com/page?q=1&token=SECRET&x=$(id);`id`"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  // With no browser in the body and no bias file, the answer names the defaults chrome and
  // Default. They say what was asked for; the method field below says that the desktop's handler
  // took the address.
  EXPECT_EQ(answer["browser"], "chrome");
  EXPECT_EQ(answer["profile"], "Default");
  EXPECT_EQ(answer["fresh"], false);
  EXPECT_EQ(answer["background"], true);
  EXPECT_EQ(answer["foregroundReason"], nullptr);
  // No Chrome among the fixture's browsers: the desktop's handler opens it.
  EXPECT_EQ(answer["method"], "fallback-default-browser");
  EXPECT_EQ(answer["consent_hwnd"], nullptr);
  EXPECT_EQ(answer["_hints"]["related"],
            (json{"/browser-profiles", "/open-url", "/browser-picker/last-open", "/claude/authorize-in-browser"}));
  // Braces around one string make a JSON array of one element, so this expects a single call with
  // a single argument. A shell in between would have split the address at "&" and ";" and run the
  // two id commands.
  EXPECT_EQ(opener_calls(), (std::vector<json>{json{"https://example.com/page?q=1&token=SECRET&x=$(id);`id`"}}));

  const auto record = td::control::picker_last_open();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["url"], "https://example.com/page?q=1&token=SECRET&x=$(id);`id`");
  EXPECT_EQ((*record)["destination"], "browser:chrome:Default");
  EXPECT_EQ((*record)["fresh"], false);
  EXPECT_EQ((*record)["consent_hwnd"], nullptr);
  EXPECT_EQ((*record)["ok"], true);
  EXPECT_TRUE((*record)["ts"].is_number_unsigned());

  EXPECT_TRUE(wait_for_log("[browser] open-in-profile: https://example.com/page?q=1&token=***&x=$(id);`id` in "
                           "chrome:Default fresh=false"));
  // Checked after the wait above, when the line about this open is known to be in the log. The
  // token is masked in the log only: the opener and the last-open record carry the full address.
  EXPECT_EQ(log_text().find("SECRET"), std::string::npos);
  // Not a sign-in page: nothing is recorded for the sign-in status.
  EXPECT_EQ(browser_status()["destination"], status_before);
}

// A boolean "background" in the body decides by itself. Without one, a reason that is not blank, a
// picker id or a sign-in page brings the browser to the front, and everything else stays behind.
// The reason is trimmed and handed back even where the explicit flag overrules it, as in the case
// with reason "x".
TEST_F(OpenInProfile, ForegroundRules) {
  struct Case {
    const char* name;
    json body;
    bool background;
    json reason;
  };
  const std::string plain = "https://example.com/docs";
  const std::string intent = "https://cloud.example/auth/intent?token=t1";
  // The last case sends the text "false" and not the boolean. It counts as absent, so the plain
  // page stays in the background; read as false it would have come to the front.
  const std::vector<Case> cases = {
      {"plain", {{"url", plain}}, true, nullptr},
      {"plain with a reason", {{"url", plain}, {"foregroundReason", "  the user asked  "}}, false, "the user asked"},
      {"blank reason is no reason", {{"url", plain}, {"foregroundReason", " \t "}}, true, nullptr},
      {"picker choice", {{"url", plain}, {"id", "open-7"}}, false, nullptr},
      {"explicit foreground", {{"url", plain}, {"background", false}}, false, nullptr},
      {"explicit background beats a reason", {{"url", plain}, {"background", true}, {"foregroundReason", "x"}}, true,
       "x"},
      {"cloud sign-in", {{"url", intent}}, false, nullptr},
      {"cloud sign-in asked to stay behind", {{"url", intent}, {"background", true}}, true, nullptr},
      {"oauth consent", {{"url", "https://idp.example/oauth/authorize?client_id=c"}}, false, nullptr},
      {"claude sign-in", {{"url", "https://claude.ai/login"}}, false, nullptr},
      {"claude cli sign-in", {{"url", "https://claude.example/cai/oauth/callback?code=c"}}, false, nullptr},
      {"claude other page", {{"url", "https://claude.ai/new"}}, true, nullptr},
      {"wrong type of background", {{"url", plain}, {"background", "false"}}, true, nullptr},
  };
  for (const auto& c : cases) {
    const json answer = open(c.body);
    EXPECT_EQ(answer["ok"], true) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["background"], c.background) << c.name;
    EXPECT_EQ(answer["foregroundReason"], c.reason) << c.name;
  }
  EXPECT_EQ(opener_calls().size(), cases.size());
  EXPECT_TRUE(wait_for_log("[browser] FOREGROUND open (gated reason): the user asked :: https://example.com/docs"));
  // The reason "x" was overruled by the explicit background flag, so that open must not be logged
  // as a foreground one.
  EXPECT_EQ(td::test::count_of(log_text(), "FOREGROUND open (gated reason): x ::"), 0u);
}

TEST_F(OpenInProfile, SignInPageIsRecordedForTheBrowserStatus) {
  const json answer =
      open({{"url", "http://127.0.0.1:9/auth/intent?token=it_1&install_id=i"}, {"browser", "default"}, {"fresh", true}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["background"], false);
  EXPECT_EQ(answer["fresh"], true);
  EXPECT_EQ(opener_calls(), (std::vector<json>{json{"http://127.0.0.1:9/auth/intent?token=it_1&install_id=i"}}));

  const json status = browser_status();
  // The destination is the browser's display name followed by the profile in parentheses:
  // "default" gives "your default browser", and the profile left out of the body gives "Default".
  EXPECT_EQ(status["destination"], "your default browser (Default)");
  // Whole seconds since the open; a loaded machine can take one or two to start the opener.
  ASSERT_TRUE(status["sent_seconds_ago"].is_number_unsigned()) << status.dump();
  EXPECT_LT(status["sent_seconds_ago"].get<unsigned>(), 30u);
  EXPECT_EQ(status["detected"], false);
  EXPECT_EQ(status["brand"], "");
  EXPECT_TRUE(wait_for_log(
      "[approve] assisted sign-in OFF, Velk auto-approve loop NOT armed; the user clicks Approve themselves"));
  EXPECT_EQ(td::test::count_of(log_text(), "auto-approve reconcile loop armed"), 0u);

  // A browser the census sees running: the status says it was seen.
  std::filesystem::create_directories(proc() / "4242");
  std::ofstream(proc() / "4242" / "comm") << "chromium\n";
  // The census is taken anew for each status request, so the process entry written just above
  // shows at once. A "comm" file is enough for it to count, and the name's line end is not part of
  // the brand.
  const json seen = browser_status();
  EXPECT_EQ(seen["detected"], true) << seen.dump();
  EXPECT_EQ(seen["brand"], "chromium");
  EXPECT_EQ(seen["destination"], "your default browser (Default)");
}

TEST_F(OpenInProfile, BiasFileChoosesTheBrowserOfSignInPagesOnly) {
  struct Case {
    const char* bias;
    const char* url;
    const char* browser;
    const char* profile;
    // Null where the page is no sign-in: the status would then still show the previous case's
    // destination, so it is not compared.
    const char* status;
    const char* narration;  // the sign-in narration's log line
  };
  // A leading "browser:" is dropped, and the rest is split at its first colon only:
  // "firefox:work:main" gives the browser firefox and the profile "work:main". Blanks around the
  // text are ignored, a missing profile becomes Default, and an empty file gives chrome. The last
  // case has a valid bias but an ordinary page, so it too opens with the default.
  const std::vector<Case> cases = {
      {"browser:edge:Profile 2\n", "https://velk.example/auth/intents/x", "edge", "Profile 2", "Microsoft Edge (Profile 2)",
       "[auth] Opening the Velk sign-in in Edge (Profile 2)\u2026"},
      {"  brave  ", "https://claude.ai/login", "brave", "Default", "Brave (Default)",
       "[auth] Opening the Claude sign-in in Brave (Default)\u2026"},
      {"firefox:work:main", "https://a.example/cai/oauth/x", "firefox", "work:main", "Firefox (work:main)",
       "[auth] Opening the Claude sign-in in Firefox (work:main)\u2026"},
      {"", "https://velk.example/auth/intent?token=t", "chrome", "Default", "Google Chrome (Default)",
       "[auth] Opening the Velk sign-in in Chrome (Default)\u2026"},
      {"edge:Profile 3", "https://example.com/not-a-sign-in", "chrome", "Default", nullptr, nullptr},
  };
  // The log spans the whole process and earlier tests have sent sign-in pages too, so the check
  // below counts from here: four of the five cases add a line.
  const std::size_t narrated = td::test::count_of(log_text(), "[auth] Opening the ");
  for (const auto& c : cases) {
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the open reads it. Opening it also empties what the previous case wrote.
    std::ofstream(bias_file()) << c.bias;
    const json answer = open({{"url", c.url}});
    EXPECT_EQ(answer["browser"], c.browser) << c.bias;
    EXPECT_EQ(answer["profile"], c.profile) << c.bias;
    if (c.status) {
      EXPECT_EQ(browser_status()["destination"], c.status) << c.bias;
    }
    if (c.narration) {
      EXPECT_TRUE(wait_for_log(c.narration)) << c.bias;
    }
  }
  // Only sign-in pages are narrated.
  EXPECT_EQ(td::test::count_of(log_text(), "[auth] Opening the "), narrated + 4);
  EXPECT_TRUE(wait_for_log("[browser] auth-browser bias (td-browser-bias.txt): Velk consent \u2192 edge:Profile 2"));
  EXPECT_TRUE(wait_for_log("[browser] auth-browser bias (td-browser-bias.txt): Claude consent \u2192 brave:Default"));
  EXPECT_EQ(opener_calls().size(), cases.size());
}

TEST_F(OpenInProfile, OpenerFailuresAreAnsweredAndNothingIsRecorded) {
  td::control::set_picker_last_open(json{{"url", "before"}});
  ::setenv("TD_OPENER_EXIT", "4", 1);
  ::setenv("TD_GIO_EXIT", "5", 1);
  // The second launcher is tried once the first has failed, and the error names both results in
  // that order. It is reported only when no launcher is left.
  EXPECT_EQ(open({{"url", "https://example.com/"}, {"browser", "default"}})["error"],
            "Failed to open browser: default open failed: xdg-open exited with status 4; gio exited with status 5");
  install_opening(current_watch(), {.settle = 10s, .reap_interval = 50ms, .window_looks = 2, .window_look_interval = 10ms},
                  td::base::system_clock(), (test_dir() / "no-openers").string());
  // These launchers do not exist, so each fails to start instead of exiting with a status. No
  // browser is named here, so chrome was wanted and the message first says that none was found;
  // the request for "default" above has no such part.
  EXPECT_EQ(open({{"url", "https://example.com/"}})["error"],
            "Failed to open browser: no browser exe found, default open failed: xdg-open: No such file or directory; "
            "gio: No such file or directory");
  EXPECT_EQ(td::control::picker_last_open(), (json{{"url", "before"}}));
}

// Without a desktop environment xdg-open waits for the browser it started: the open is answered
// anyway, and the opener is left running and reaped once it ends.
TEST_F(OpenInProfile, OpenerThatKeepsRunningIsNeitherAwaitedNorEnded) {
  // "[s]" keeps the pattern from matching the shell that runs pgrep.
  auto opener_runs = [] {
    return std::system("pgrep -f 'url-opener/xdg-open https://example.com/[s]low' >/dev/null") == 0;
  };
  // The short settle time makes the open give up waiting early, and zero window looks keep any
  // other pause out of the measured time.
  install_opening(current_watch(), {.settle = 300ms, .reap_interval = 20ms, .window_looks = 0, .window_look_interval = 0ms});
  ::setenv("TD_OPENER_STAY", "4", 1);
  const auto started = std::chrono::steady_clock::now();
  const json answer = open({{"url", "https://example.com/slow"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  // The limit lies above the 300 ms settle time, with room for a slow machine, and below the time
  // the opener stays. An open that waited for the opener to end would go past it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
  EXPECT_TRUE(wait_for_log("[browser] xdg-open still runs 300 ms after the open"));
  // Still running: its record line is there and the stand-in has not been killed. The line may come
  // a while after the open: the stand-in is a python program, slow to start on a loaded machine.
  const auto recorded_until = std::chrono::steady_clock::now() + 3s;
  while (opener_calls().empty() && std::chrono::steady_clock::now() < recorded_until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(opener_calls().size(), 1u);
  EXPECT_TRUE(opener_runs());
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The wait has an end of its own, so an opener that never stops fails the check below instead of
  // hanging the test.
  while (opener_runs() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(opener_runs());
  // Ended by itself and reaped: no zombie is left behind.
  const auto reap_until = std::chrono::steady_clock::now() + 5s;
  while (zombie_children() > 0 && std::chrono::steady_clock::now() < reap_until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(OpenInProfile, WindowCaptureWaitsItsLooksOnlyWhenAsked) {
  // The looks wait on a clock of the test's, which each wait moves on by its length at once.
  static td::test::TestClock clock;
  // The clock is static because the opening installed here refers to it until the fixture is
  // destroyed, which is after the locals of this test are gone.
  install_opening(current_watch(), {.settle = 10s, .reap_interval = 50ms, .window_looks = 10, .window_look_interval = 300ms},
                  clock);
  auto took = [](bool capture) {
    const auto started = clock.now();
    const json answer = open({{"url", "https://example.com/"}, {"capture_window", capture}});
    EXPECT_EQ(answer["consent_hwnd"], nullptr);
    return clock.now() - started;
  };
  // Ten looks of 300 ms each come to exactly 3 s. The equality can be exact because only waits
  // move this clock, not the real time the opener takes.
  EXPECT_EQ(took(true), 3s);
  EXPECT_EQ(took(false), 0s);
}

TEST_F(OpenInProfile, AssistedSignInWatchesForTheSessionFile) {
  td::base::set_setup_flag("assisted_signin", true);
  EXPECT_EQ(open({{"url", "https://velk.example/auth/intent?token=t2"}})["ok"], true);
  EXPECT_TRUE(wait_for_log("[approve] Velk auto-approve reconcile loop armed (re-drives every new/reopened consent "
                           "until the token lands)"));
  // SetUp's watch looks every 20 ms, so 100 ms leaves room for several looks. None of them may end
  // the loop while the session file is missing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(td::test::count_of(log_text(), "auto-approve reconcile loop done"), 0u);
  std::ofstream(td::base::dirs_path("tessaren-session.txt")) << "S";
  EXPECT_TRUE(wait_for_log("[approve] Velk session token landed, auto-approve reconcile loop done"));

  // Not a cloud sign-in page: no watch.
  const auto armed = td::test::count_of(log_text(), "reconcile loop armed");
  EXPECT_EQ(open({{"url", "https://idp.example/oauth/authorize?x=1"}})["ok"], true);
  // A line that must not appear cannot be waited for, so the test gives a wrongly started watch
  // time to log before it compares the counts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(td::test::count_of(log_text(), "reconcile loop armed"), armed);
}

TEST_F(OpenInProfile, AssistedSignInWatchGivesUpAtItsDeadline) {
  // Test time: the watch looks every 20 ms and the 20 minutes pass at once, with no session file.
  static td::test::TestClock clock;
  // Built without pauses of its own, so the watch keeps its default 20-minute deadline, unlike the
  // 20 s one from SetUp. It is never destroyed because its loop may still be running when the test
  // returns.
  static auto* const watch = new td::control::SigninWatch({.clock = clock});
  // Only the watch runs on test time; the opening keeps the system clock through the default
  // argument, so launching the opener is timed as usual.
  install_opening(*watch, {.settle = 10s, .reap_interval = 50ms, .window_looks = 2, .window_look_interval = 10ms});
  td::base::set_setup_flag("assisted_signin", true);
  EXPECT_EQ(open({{"url", "https://velk.example/auth/intents/abc"}})["ok"], true);
  EXPECT_TRUE(wait_for_log("[approve] Velk auto-approve loop hit the 20-min deadline with no token, stopping (user can "
                           "still sign in; the cascade auto-resumes on a late sign-in)"));
}

TEST_F(OpenInProfile, PickerRequestsGetTheRecordAndMovedWindowsClose) {
  auto waiting = std::make_shared<RecordedAnswer>();
  // The waiter has to be registered before the open that carries its id, since the open looks it
  // up, answers it and removes it before the request returns.
  td::control::add_picker_waiter("open-9", td::base::Answer<json>(waiting));
  const json answer = open({{"url", "https://example.com/picked"}, {"id", "open-9"}, {"destination", {{"kind", "x"}}}});
  EXPECT_EQ(answer["ok"], true);
  ASSERT_TRUE(waiting->value);
  EXPECT_EQ((*waiting->value)["url"], "https://example.com/picked");
  // The waiter gets back the destination object from the request body, where an open without one
  // records a text such as "browser:chrome:Default".
  EXPECT_EQ((*waiting->value)["destination"], (json{{"kind", "x"}}));
  EXPECT_FALSE(td::control::take_picker_waiter("open-9"));
  // The shell is shared by the suite and SetUp does not clear it, so this also needs the tests
  // before it to have emitted nothing.
  EXPECT_TRUE(app_->calls_of("emit").empty());

  // An id that starts with "tbw-move:" names a window to close once the page is open. The prefix
  // is cut off, so "tbw-move:tbw-3" emits tbw-close with the label "tbw-3".
  EXPECT_EQ(open({{"url", "https://example.com/moved"}, {"id", "tbw-move:tbw-3"}})["ok"], true);
  const auto emits = app_->calls_of("emit");
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].event, "tbw-close");
  EXPECT_EQ(emits[0].payload, (json{{"label", "tbw-3"}}));

  // A failed open closes nothing.
  ::setenv("TD_OPENER_EXIT", "1", 1);
  ::setenv("TD_GIO_EXIT", "1", 1);
  EXPECT_TRUE(open({{"url", "https://example.com/moved"}, {"id", "tbw-move:tbw-4"}}).contains("error"));
  EXPECT_EQ(app_->calls_of("emit").size(), 1u);
}

// A wiki page opens in the browser through the single-use signed-in link the wiki mints; the
// records of the open, which any caller may read back, keep the page's own address.
TEST_F(OpenInProfile, TheLastOpenKeepsTheWikiPageWithoutItsSingleUseLogin) {
  td::workspace::testing::WikiStandIn wiki(test_dir() / "open-in-profile-wiki");
  const std::string base = wiki.base_url();
  install_wiki_links(td::test::wiki_links_of(wiki));
  // The session file is what lets the open ask the wiki for a signed-in link, so it must be in
  // place before the open.
  std::ofstream(td::base::dirs_path("tessaren-session.txt")) << "session-1";
  wiki.put("/api/auth/browser-session", R"({"url": "https://127.0.0.1/auth/browser-session?login=ONCE"})");
  auto waiting = std::make_shared<RecordedAnswer>();
  td::control::add_picker_waiter("open-wiki", td::base::Answer<json>(waiting));

  const std::string page = base + "/docs/page?a=1";
  EXPECT_EQ(open({{"url", page}, {"id", "open-wiki"}})["ok"], true);
  ASSERT_EQ(opener_calls().size(), 1u);
  // The opener gets the minted link with the page's path and query added as "next". The link
  // already has a query, so "&" joins them, and "/docs/page?a=1" is percent-encoded so that its
  // own "?" and "=" stay inside that one value.
  EXPECT_EQ(opener_calls()[0][0], "https://127.0.0.1/auth/browser-session?login=ONCE&next=%2Fdocs%2Fpage%3Fa%3D1");
  const json last = harness_->get("/browser-picker/last-open").json()["last_open"];
  EXPECT_EQ(last["url"], page);
  ASSERT_TRUE(waiting->value);
  EXPECT_EQ((*waiting->value)["url"], page);
  EXPECT_EQ(log_text().find("ONCE"), std::string::npos);

  // A signed-in link the picker reports is kept without its login too.
  harness_->post("/browser-picker/opened", json{{"url", "https://w.example/auth/browser-session?t=ONCE&next=/p#x"}}.dump());
  // The query and the fragment are both dropped, and "next" goes with them: the record keeps the
  // address up to its path.
  EXPECT_EQ(harness_->get("/browser-picker/last-open").json()["last_open"]["url"], "https://w.example/auth/browser-session");
  std::filesystem::remove(td::base::dirs_path("tessaren-session.txt"));
}

TEST(OpenInProfileRules, SingleUseLoginsAreLeftOut) {
  using td::control::without_single_use_login;
  // Only the browser-session path loses its query or fragment. An ordinary page keeps even a query
  // named "token", and text that is no address comes back unchanged.
  EXPECT_EQ(without_single_use_login("https://w/auth/browser-session?t=1&next=%2Fp"), "https://w/auth/browser-session");
  EXPECT_EQ(without_single_use_login("https://w/auth/browser-session#t=1"), "https://w/auth/browser-session");
  EXPECT_EQ(without_single_use_login("https://w/page?token=mine"), "https://w/page?token=mine");
  EXPECT_EQ(without_single_use_login("not a url ?x"), "not a url ?x");
}

TEST(OpenInProfileRules, ConsentAddresses) {
  using td::control::routes::is_consent_url;
  using td::control::routes::is_profile_consent_url;
  // The host is compared without regard to case, so "CLAUDE.com" matches, and the intent pages
  // match both as "/auth/intent" and below "/auth/intents/".
  for (const char* url : {"https://velk.example/auth/intent?token=t", "https://velk.example/auth/intents/x",
                          "https://idp.example/oauth/authorize?c=1", "https://claude.ai/login",
                          "https://CLAUDE.com/login"}) {
    EXPECT_TRUE(is_consent_url(url)) << url;
    EXPECT_TRUE(is_profile_consent_url(url)) << url;
  }
  // The Claude CLI's sign-in pages count for a profile open only.
  EXPECT_FALSE(is_consent_url("https://a.example/cai/oauth/callback"));
  EXPECT_TRUE(is_profile_consent_url("https://a.example/cai/oauth/callback"));
  // Near misses: the host must match as a whole, so "notclaude.ai" does not count, and "/login"
  // must be the entire path, so "/login/extra" does not either.
  for (const char* url : {"https://claude.ai/new", "https://claude.ai/login/extra", "https://notclaude.ai/login",
                          "https://example.com/login", "https://example.com/auth/login"}) {
    EXPECT_FALSE(is_consent_url(url)) << url;
    EXPECT_FALSE(is_profile_consent_url(url)) << url;
  }
}

TEST(OpenInProfileRules, ACapturedWindowIsRememberedForTheSignInsCleanUp) {
  test_dir();  // the private log
  td::ai::ConsentWindow consent;
  // A handle of 0 means that no window was captured: nothing is remembered and no line is logged.
  td::control::routes::remember_consent_window(consent, 0, "(direct open)");
  EXPECT_FALSE(consent.remembered());
  EXPECT_EQ(log_text().find("recorded consent window hwnd=0"), std::string::npos);
  td::control::routes::remember_consent_window(consent, 42, "(direct open)");
  EXPECT_TRUE(consent.remembered());
  EXPECT_TRUE(wait_for_log("[browser] recorded consent window hwnd=42 (direct open), so it can be raised and closed later"));
  td::control::routes::remember_consent_window(consent, 0, "(direct open)");  // an earlier window stays
  EXPECT_TRUE(consent.remembered());
}

TEST(OpenInProfileRules, BiasTextsAndBrowserNames) {
  using td::control::routes::browser_display_name;
  using td::control::routes::parse_browser_bias;
  // A bias needs a browser name. Blank text, a bare "browser:" prefix and a profile with nothing
  // before its colon all give no bias, which leaves the choice to the defaults.
  EXPECT_FALSE(parse_browser_bias(" \n"));
  EXPECT_FALSE(parse_browser_bias("browser:"));
  EXPECT_FALSE(parse_browser_bias(":Work"));
  // The line end goes, carriage return included, while the space inside "Profile 1" stays.
  const auto edge = parse_browser_bias("browser:edge:Profile 1\r\n");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->browser, "edge");
  EXPECT_EQ(edge->profile, "Profile 1");
  const auto brave = parse_browser_bias("brave");
  ASSERT_TRUE(brave);
  EXPECT_EQ(brave->profile, "Default");
  EXPECT_EQ(browser_display_name(""), "your default browser");
  EXPECT_EQ(browser_display_name("default"), "your default browser");
  EXPECT_EQ(browser_display_name("chrome"), "Google Chrome");
  // A browser without a display name of its own is shown by the name it was given.
  EXPECT_EQ(browser_display_name("vivaldi"), "vivaldi");
}

}  // namespace
