// The layout API's page side over loopback against the proxy's real listener, in raw HTTP: page
// events, captions, every bridged request with its record, wait and refusal, replies that come
// late, twice or on another route, the panel API's messages and control commands, the
// shared-workspace apply with its refusals in order, and the panel catalog. A test page is an
// event stream this test holds open and answers from. Each test runs in a process of its own.

#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "layout/api/bridges.h"
#include "core/layout/shared_ws/catalog.h"
#include "proxy/layout_test_documents.h"
#include "proxy/raw_http.h"
#include "proxy_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using td::test::ProxyUnderTest;
using td::test::raw_call;
using td::test::RawReply;
using td::test::StreamReader;
namespace fs = std::filesystem;

// Routes passed to call() are given relative to this prefix; the panel API lies outside it and
// takes whole paths through panel().
const std::string& kApi = td::test::kLayoutApi;
const std::string& kShellOrigin = td::test::kShellOriginLine;
// Compared as part of the exact reply body, so a change in the wording of the proxy's hint has to
// be repeated here.
const std::string kNoBrowserHint =
    "No Tessaren browser session is currently connected (SSE count is zero). Ask the user to surface the Tessaren "
    "tab; TD's auto-reconnect fires on visibilitychange/focus. Verify with 'velk-cli tessaren probe' (should show "
    "browser_connected: true), then retry.";

json tab(const std::string& id, const std::string& name, const std::string& type = "web") {
  return td::test::layout_tab(id, name, type);
}
// The tests that publish this layout rely on its details: the tab "docs" sits at index 0 of the
// pane "right", next to a pane "vs" that holds the tab "code". "Docs" and "Doctor" share their
// first letters on purpose of the name lookup tests.
json base_layout() { return td::test::two_pane_layout({tab("docs", "Docs"), tab("doctor", "Doctor")}); }

// The editor page as the layout API sees it: one event stream, read record by record.
class TestPage {
 public:
  // Returns once the greeting has been read, so the proxy already counts a connected browser when
  // the test makes its next call, and next() starts at the first record after the greeting.
  explicit TestPage(std::uint16_t port) : stream_(port, kApi + "/events") {
    EXPECT_THAT(stream_.next("\"type\":\"connected\"}\n\n"), HasSubstr("connected"));
  }
  // The next record other than a heartbeat; null when none comes.
  json next(std::chrono::milliseconds limit = 20s) {
    // The limit applies to each read, not to the whole loop: every skipped record starts the wait
    // afresh.
    for (;;) {
      const std::string record = stream_.next("\n\n", limit);
      // An empty read is how the stream reader reports that no full record came in time. The null
      // it becomes fails an is_object() check or a comparison in the test instead of hanging it.
      if (record.empty()) return nullptr;
      const std::size_t data = record.find("data: ");
      // A block without a data field carries no event and is passed over.
      if (data == std::string::npos) continue;
      // Exceptions are off, so text that is no JSON gives a discarded value; it is no object,
      // skips the heartbeat check and is returned as it is, to fail the caller's comparison.
      json value = json::parse(record.substr(data + 6), nullptr, false);
      if (value.is_object() && value.value("type", "") == "heartbeat") continue;
      return value;
    }
  }
  void close() { stream_.close(); }

 private:
  StreamReader stream_;
};

// Starts a fresh proxy for each test, with the caller's side in call(), later() and panel() and
// the page's side in TestPage. A bridged request blocks until the page replies, so a test sends it
// with later(), reads the record with TestPage::next(), answers with a PUT that carries the
// record's key, and then collects the reply from the future.
class LayoutPageSide : public ::testing::Test {
 protected:
  LayoutPageSide() = default;
  // Initialising the proxy here replaces the default initialiser of the member, so just one proxy
  // is built, with the given timing.
  explicit LayoutPageSide(td::layout::BridgeTiming bridges) : proxy_(options(bridges)) {}
  static td::proxy::RouterOptions options(td::layout::BridgeTiming bridges = {}) {
    // A heartbeat once an hour stays out of the way of tests that last seconds; the other settings
    // keep their defaults.
    return {.layout_events = {.heartbeat = 1h}, .layout_api = {.bridge = bridges}};
  }

  // No body and an empty body are different things here: std::nullopt stands for a request without
  // one. Extra header fields are passed as raw lines, each with its own CRLF.
  RawReply call(const std::string& method, const std::string& sub, const std::optional<std::string>& body = std::nullopt,
                const std::string& fields = {}) {
    return raw_call(proxy_.port(), method, kApi + sub, body, fields);
  }
  RawReply call_with(const std::string& method, const std::string& sub, const json& body, const std::string& fields = {}) {
    return call(method, sub, std::optional<std::string>(body.dump()), fields);
  }
  // Runs the call on a thread of its own, because the test thread must go on to play the page.
  // With a deferred launch the request would not be sent before get(), and the page would wait for
  // a record that never comes. The arguments are captured by value since they may be gone before
  // the thread reads them. The future's destructor also waits for the call to end.
  std::future<RawReply> later(const std::string& method, const std::string& sub, std::optional<std::string> body) {
    return std::async(std::launch::async, [this, method, sub, body] { return call(method, sub, body); });
  }
  RawReply panel(const std::string& method, const std::string& path, const std::optional<std::string>& body) {
    return raw_call(proxy_.port(), method, path, body);
  }
  // Reads the revision from the published layout and gives 0 when there is no layout object or no
  // _rev in it.
  std::uint64_t rev() {
    const json doc = call("GET", "").json();
    return doc.is_object() ? doc.value("_rev", 0ull) : 0;
  }
  static std::string log() { return td::test::log_text(); }

  // The default initialiser serves the plain fixture; a derived fixture passes its own timing
  // through the other constructor.
  ProxyUnderTest proxy_{options()};
};

// One second of a bridge's wait lasts 10 ms here.
constexpr auto kUnit = 10ms;
class LayoutPageSideShortSeconds : public LayoutPageSide {
 protected:
  LayoutPageSideShortSeconds() : LayoutPageSide({.second = kUnit}) {}
};

// No TestPage is opened in this test, which is what makes the session count zero.
TEST_F(LayoutPageSide, WithoutAPageEveryBridgedRouteAndTheCaptionsAreRefusedAndNothingWaits) {
  const struct {
    const char* method;
    const char* path;
    const char* label;
  } routes[] = {
      {"GET", "/screenshot", "screenshot status"}, {"POST", "/notification", "notify send"},
      {"PATCH", "/audio", "audio"},                {"PATCH", "/recording", "recording"},
      {"PATCH", "/sharing", "sharing request"},    {"PATCH", "/screenshot", "screenshot capture"},
      {"DELETE", "/sharing", "sharing stop"},      {"POST", "/caption", "caption"},
      {"DELETE", "/caption", "caption hide"},
  };
  for (const auto& r : routes) {
    // The shell's origin is sent along so that the missing CORS header checked below is a property
    // of the refusal, not of a request without an origin.
    const RawReply reply = call(r.method, r.path, std::optional<std::string>("{}"), kShellOrigin);
    EXPECT_EQ(reply.status, 409) << r.method << " " << r.path;
    // Compares the exact text. nlohmann::json keeps object keys sorted, so "_hint" comes before
    // "error" whatever the order written here.
    EXPECT_EQ(reply.body, json({{"_hint", kNoBrowserHint},
                                {"error", fmt::format("{} refused: no browser session is connected", r.label)}})
                              .dump())
        << r.method << " " << r.path;
    EXPECT_EQ(reply.header("access-control-allow-origin"), std::nullopt) << r.path;
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
  const RawReply message = panel("PATCH", "/api/panels/webview/x",
                                 R"({"action": "postMessage", "message": {}, "panelId": "p"})");
  EXPECT_EQ(message.status, 409);
  EXPECT_EQ(message.json()["error"], "webview postMessage refused: no browser session is connected");
  // This route has a hint of its own, longer than the shared one and pinned by its length in bytes
  // alone.
  EXPECT_EQ(message.json()["_hint"].get<std::string>().size(), 255u);
  // A refused request must leave no slot behind, since there would be nobody to answer it.
  EXPECT_EQ(td::layout::pending_bridges(), 0u);

  // The fire-and-forget events still answer, to nobody.
  for (const char* sub : {"/nav", "/reload", "/recording", "/sharing", "/screenshot", "/tabs/alert", "/audio"}) {
    EXPECT_EQ(call("POST", sub).body, R"({"ok":true})") << sub;
  }
}

// The layout is published before the page connects, so its workspace_updated record is not in the
// page's stream and the first record read is that of the first event.
TEST_F(LayoutPageSide, EventsReachThePageAsRecordsAndChangeNoRevision) {
  ASSERT_EQ(call_with("PUT", "", base_layout()).status, 200);
  const std::uint64_t before = rev();
  TestPage page(proxy_.port());
  // The route decides the record's type: /nav overwrites the "other" it was sent, and /reload
  // drops "hard". A body that is no object, such as [1, 2], passes through unchanged, as there is
  // nowhere to put a type. /audio takes its type from event_type and falls back to audio_request.
  const struct {
    const char* sub;
    const char* body;
    json record;
    const char* line;
  } events[] = {
      {"/nav", R"({"url": "/x", "type": "other"})", {{"type", "nav"}, {"url", "/x"}}, "[workspace] Nav event"},
      {"/nav", "[1, 2]", {1, 2}, "[workspace] Nav event"},
      {"/reload", R"({"hard": true})", {{"type", "reload"}}, "[workspace] Reload event"},
      {"/recording", nullptr, {{"type", "recording_request"}}, "[workspace] Recording event"},
      {"/sharing", "{}", {{"type", "sharing_approval_request"}}, "[workspace] Sharing approval request"},
      {"/screenshot", "{}", {{"type", "screenshot_request"}}, "[workspace] Screenshot event"},
      {"/tabs/alert", R"({"tab": "t"})", {{"type", "tab_alert"}, {"tab", "t"}}, "[workspace] Tab alert event"},
      {"/audio", R"({"event_type": "beep"})", {{"type", "beep"}, {"event_type", "beep"}}, "[workspace] Audio event (beep)"},
      {"/audio", nullptr, {{"type", "audio_request"}}, "[workspace] Audio event (audio_request)"},
  };
  for (const auto& e : events) {
    const RawReply reply = call("POST", e.sub, e.body ? std::optional<std::string>(e.body) : std::nullopt);
    EXPECT_EQ(reply.body, R"({"ok":true})") << e.sub;
    // Reading one record per call keeps the stream in step with the table; an extra or missing
    // record would shift every later comparison.
    EXPECT_EQ(page.next(), e.record) << e.sub;
    EXPECT_THAT(log(), HasSubstr(e.line));
  }
  // The hide member is false and there is no text, yet the request counts as a hide, and the flag
  // travels to the page as it was sent.
  const json hidden = call("POST", "/caption", std::string(R"({"hide": false})")).json();
  EXPECT_EQ(hidden, (json{{"ok", true}, {"action", "hide"}, {"_hint", "Caption hidden."}}));
  EXPECT_EQ(page.next(), (json{{"type", "caption"}, {"action", "hide"}, {"hide", false}}));
  // The negative duration reaches the page unchanged, while the hint given to the caller speaks of
  // 30 seconds.
  const json shown = call("POST", "/caption", std::string(R"({"text": "Hi", "duration": -1})")).json();
  EXPECT_EQ(shown["action"], "show");
  EXPECT_THAT(shown["_hint"].get<std::string>(), ::testing::StartsWith("Caption shown. It AUTO-EXPIRES after 30s"));
  EXPECT_EQ(page.next(), (json{{"type", "caption"}, {"action", "show"}, {"text", "Hi"}, {"duration", -1}}));
  // Hiding by DELETE answers with a bare ok, and its record has no "hide" member, unlike the hide
  // by POST above.
  EXPECT_EQ(call("DELETE", "/caption").body, R"({"ok":true})");
  EXPECT_EQ(page.next(), (json{{"type", "caption"}, {"action", "hide"}}));
  EXPECT_THAT(log(), HasSubstr("[workspace] Caption show"));
  EXPECT_THAT(log(), HasSubstr("[workspace] Caption hide"));
  // Events and captions go past the layout document, so the revision is still the one read before
  // the page connected.
  EXPECT_EQ(rev(), before);
}

// Covers the full life of a bridge key: made for the request, announced in the record, used up by
// the first valid reply and unknown from then on.
TEST_F(LayoutPageSide, ABridgedRequestIsAnsweredByThePagesReplyOnceAndAnyReplyRouteCarriesIt) {
  TestPage page(proxy_.port());
  // "yes" is no boolean and becomes false, and "extra" does not reach the page: this route builds
  // its record from known fields.
  auto sharing = later("PATCH", "/sharing", std::string(R"({"share": "screen", "audio": "yes", "reason": "demo", "extra": 1})"));
  // The record has to be read before replying, as the key is found nowhere else.
  const json record = page.next();
  const std::string key = record.value("bridgeKey", "");
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(record, (json{{"type", "sharing_approval_request"}, {"bridgeKey", key}, {"shareType", "screen"},
                          {"audio", false}, {"reason", "demo"}}));
  const RawReply put = call_with("PUT", "/sharing", json{{"key", key}, {"granted", true}, {"stream", {{"id", 3}}}});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"ok":true})");
  const RawReply answered = sharing.get();
  EXPECT_EQ(answered.status, 200);
  // The caller receives the page's reply without its "key" member, which serves only to find the
  // waiting request.
  EXPECT_EQ(answered.json(), (json{{"granted", true}, {"stream", {{"id", 3}}}}));
  // The first reply consumed the key, so the same key now gives 404 like one that never existed.
  const RawReply again = call_with("PUT", "/sharing", json{{"key", key}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), (json{{"error", "Unknown bridge key: " + key}}));
  EXPECT_THAT(log(), HasSubstr(fmt::format("[workspace] sharing request share=screen audio=false timeout=60 (bridge={})", key)));

  // A reply on another sub-route, even the panel API's, reaches the request its key names.
  auto status = later("GET", "/screenshot", std::nullopt);
  const json asked = page.next();
  EXPECT_EQ(asked["type"], "sharing_status_request");
  EXPECT_EQ(panel("PUT", "/api/panels/webview/any", json{{"key", asked["bridgeKey"]}, {"sharing", false}}.dump()).body,
            R"({"ok":true})");
  EXPECT_EQ(status.get().body, R"({"sharing":false})");

  // Replies that are no JSON or carry no key text: refused, and the waiting request keeps waiting.
  auto notify = later("POST", "/notification", std::string(R"({"title": "Hi", "tag": "t", "type": "mine"})"));
  const json note = page.next();
  // The key is random, so it is compared with itself; the other members are fixed. The body's own
  // type "mine" wins over the route's default here, unlike on /nav.
  EXPECT_EQ(note, (json{{"type", "mine"}, {"bridgeKey", note["bridgeKey"]}, {"title", "Hi"}, {"tag", "t"}}));
  // A JSON string parses but has no members, and a numeric key is not text, so both count as a
  // missing key and not as a missing body.
  const struct {
    std::optional<std::string> body;
    int status;
    const char* error;
  } bad[] = {{std::nullopt, 400, "Missing JSON body"}, {std::string("{nope"), 400, "Missing JSON body"},
             {std::string(R"("text")"), 400, "Missing 'key' field"}, {std::string(R"({"key": 5, "status": "x"})"), 400, "Missing 'key' field"}};
  for (const auto& b : bad) {
    // Sixteen refused replies in all, sent while the notification is still waiting; the valid
    // reply after them proves that none of them disturbed it.
    for (const char* sub : {"/audio", "/notification", "/recording", "/screenshot"}) {
      const RawReply refused = call("PUT", sub, b.body);
      EXPECT_EQ(refused.status, b.status) << sub << " " << b.body.value_or("");
      EXPECT_EQ(refused.json()["error"], b.error);
    }
  }
  // Answers the notification through the recording route: the key alone chooses the request.
  EXPECT_EQ(call_with("PUT", "/recording", json{{"key", note["bridgeKey"]}, {"shown", true}}).status, 200);
  EXPECT_EQ(notify.get().body, R"({"shown":true})");
  EXPECT_THAT(log(), HasSubstr("[workspace] notification title=\"Hi\" tag=Some(\"t\") (bridge="));
  EXPECT_EQ(td::layout::pending_bridges(), 0u);
}

TEST_F(LayoutPageSideShortSeconds, EachBridgedRouteWaitsItsOwnTimeAndALateReplyIsUnknown) {
  // The screenshot case looks up a tab by name, which needs a published layout. It is published
  // before the page connects, to keep the update record out of the stream.
  ASSERT_EQ(call_with("PUT", "", base_layout()).status, 200);
  TestPage page(proxy_.port());
  const struct {
    const char* method;
    const char* sub;
    const char* body;
    // The expected wait in units. For sharing, the timeout is held between 10 and 600: 3 becomes
    // 10 and 7200 becomes 600, while "90" is text and gives the default of 60. For audio and
    // recording the action decides: a status query waits 10, an enable 90, a start 180, a pause
    // 30.
    int seconds;
    json record;  // the record's members besides bridgeKey
  } cases[] = {
      {"PATCH", "/sharing", R"({"timeout": 3})", 10, {{"type", "sharing_approval_request"}, {"shareType", "tab"}, {"audio", false}, {"reason", ""}}},
      {"PATCH", "/sharing", R"({"timeout": 600, "audio": true})", 600, {{"type", "sharing_approval_request"}, {"shareType", "tab"}, {"audio", true}, {"reason", ""}}},
      {"PATCH", "/sharing", R"({"timeout": 7200})", 600, {{"type", "sharing_approval_request"}, {"shareType", "tab"}, {"audio", false}, {"reason", ""}}},
      {"PATCH", "/sharing", R"({"timeout": "90"})", 60, {{"type", "sharing_approval_request"}, {"shareType", "tab"}, {"audio", false}, {"reason", ""}}},
      {"PATCH", "/audio", nullptr, 10, {{"type", "mic_toggle"}, {"action", "status"}}},
      {"PATCH", "/audio", R"({"action": "enable", "level": 2})", 90, {{"type", "mic_toggle"}, {"action", "enable"}, {"level", 2}}},
      {"PATCH", "/audio", R"({"action": "stop", "type": "x"})", 60, {{"type", "x"}, {"action", "stop"}}},
      {"PATCH", "/recording", nullptr, 180, {{"type", "recording_request"}, {"action", "start"}}},
      {"PATCH", "/recording", R"({"action": "pause"})", 30, {{"type", "recording_request"}, {"action", "pause"}}},
      {"PATCH", "/screenshot", R"({"scope": "panel", "name": "DOCS", "extra": 1, "method": 5})", 120,
       {{"type", "screenshot_request"}, {"scope", "panel"}, {"method", "element-capture"}, {"reason", ""}, {"panelId", "right"},
        {"tabIndex", 0}, {"name", "DOCS"}, {"extra", 1}}},
      {"DELETE", "/sharing", nullptr, 15, {{"type", "sharing_stop_request"}}},
      // The body's own key replaces the fresh one: no reply can reach the request.
      {"POST", "/notification", R"({"bridgeKey": "mine"})", 10, {{"type", "notification_request"}}},
  };
  // The requests wait side by side, so the test lasts about as long as the longest, 600 units or 6
  // s, and not the sum of 1785 units, nearly 18 s.
  std::vector<std::future<std::pair<RawReply, std::chrono::milliseconds>>> waits;
  for (const auto& c : cases) {
    const std::optional<std::string> body = c.body ? std::optional<std::string>(c.body) : std::nullopt;
    const std::string method = c.method;
    const std::string sub = c.sub;
    // Captures copies, since the loop's locals are gone long before the call returns. The time is
    // taken inside the task, so it does not grow while the test collects earlier results.
    waits.push_back(std::async(std::launch::async, [this, method, sub, body] {
      const auto start = std::chrono::steady_clock::now();
      RawReply reply = call(method, sub, body, kShellOrigin);
      return std::pair(reply, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }));
    // Read before the next request is started; otherwise the records of parallel requests could
    // arrive in a different order from the table.
    json record = page.next();
    ASSERT_TRUE(record.is_object()) << method << " " << sub;
    // The key differs from run to run and is left out of the comparison.
    record.erase("bridgeKey");
    EXPECT_EQ(record, c.record) << method << " " << sub << " " << c.body;
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto [reply, took] = waits[i].get();
    // For example, 90 units are 900 ms, so the reply must take at least 900 ms and less than 1800
    // ms. The margin allows for thread start and a loaded machine.
    const auto wanted = kUnit * cases[i].seconds;
    EXPECT_EQ(reply.status, 504) << cases[i].sub << " " << cases[i].body;
    EXPECT_EQ(reply.body, R"({"error":"Frontend did not reply in time"})");
    EXPECT_EQ(reply.header("access-control-allow-origin"), std::nullopt);
    EXPECT_GE(took, wanted) << cases[i].sub << " " << cases[i].body;
    EXPECT_LT(took, wanted + 900ms) << cases[i].sub << " " << cases[i].body;
  }
  // Requests that ran out of time must remove their slots as answered ones do.
  EXPECT_EQ(td::layout::pending_bridges(), 0u);
  // Too late: the slot went with its request.
  auto audio = later("PATCH", "/audio", std::nullopt);
  // The record is read at once, but the reply is sent only after the request has ended with 504,
  // so the key is well formed and no longer known.
  const std::string key = page.next()["bridgeKey"];
  EXPECT_EQ(audio.get().status, 504);
  EXPECT_EQ(call_with("PUT", "/audio", json{{"key", key}}).json()["error"], "Unknown bridge key: " + key);
}

// Follows a capture through its checks: the pane is looked up first, then the recording marker can
// hold it back, and then it goes to the page.
TEST_F(LayoutPageSide, AScreenshotFindsItsPaneOrRefusesAndWaitsOutARecording) {
  ASSERT_EQ(call_with("PUT", "", base_layout()).status, 200);
  TestPage page(proxy_.port());
  const RawReply missing = call("PATCH", "/screenshot", std::string(R"({"scope": "panel", "tabId": "zz"})"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (json{{"error", "Tab id 'zz' not found"}}));
  // "Do" begins both "Docs" and "Doctor" but is the whole name of neither, so the lookup finds
  // nothing. Case, on the other hand, does not matter: "DOCS" finds its tab in the timing test.
  const RawReply unnamed = call("PATCH", "/screenshot", std::string(R"({"scope": "panel", "name": "Do"})"));
  EXPECT_EQ(unnamed.status, 404);
  EXPECT_EQ(unnamed.json()["error"], "No tab found with name \"Do\"");

  // The marker lies under this test's own appdata directory, so a real recording on the machine
  // plays no part.
  const fs::path marker = td::test::test_dir() / "appdata" / "tessaren-desktop" / "recording-active.json";
  fs::create_directories(marker.parent_path());
  // An expires_at of 0 still counts as an active recording here.
  td::test::spit(marker, R"({"source": "obs", "expires_at": 0})");
  const RawReply busy = call("PATCH", "/screenshot", std::string(R"({"scope": "full"})"), kShellOrigin);
  // Has to go before the capture further down, which would otherwise get the busy answer too and
  // never reach the page.
  fs::remove(marker);
  // A busy capture is reported as 200 with an error in the body, and it carries the CORS header
  // that the refusals without a page lack.
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.json()["error"], "capture_busy");
  EXPECT_THAT(busy.json()["_hint"].get<std::string>(), ::testing::StartsWith("'full' via the velk-cli SSE bridge"));
  EXPECT_EQ(busy.header("access-control-allow-origin"), "tessaren-app://localhost");
  EXPECT_EQ(td::layout::pending_bridges(), 0u);

  // With the marker gone the capture goes to the page; a pane given by id is taken as it is.
  auto shot = later("PATCH", "/screenshot", std::string(R"({"scope": "panel", "panelId": "gone", "tabIndex": 4, "tabId": "docs"})"));
  const json record = page.next();  // the 404s and the busy answer sent nothing before this
  EXPECT_EQ(record["panelId"], "gone");
  EXPECT_EQ(record["tabIndex"], 4);
  EXPECT_EQ(record["tabId"], "docs");
  EXPECT_EQ(call_with("PUT", "/screenshot", json{{"key", record["bridgeKey"]}, {"png", "x"}}).status, 200);
  EXPECT_EQ(shot.get().body, R"({"png":"x"})");
  EXPECT_THAT(log(), HasSubstr("[workspace] screenshot scope=panel method=element-capture panel=Some(\"gone\") (bridge="));
}

TEST_F(LayoutPageSideShortSeconds, PanelMessagesAreCheckedPostedAndAnsweredWithThePagesStatus) {
  const std::string webview = "/api/panels/webview/anything";
  // No page is open yet, so a 400 here and not a 409 shows that the fields are checked before the
  // browser session. The second body has two faults and gets the message error, so that check
  // precedes the one on timeoutMs. A numeric name is no selector.
  const struct {
    const char* body;
    const char* error;
  } faults[] = {
      {R"({"action": "postMessage", "panelId": "p"})", "Missing required field: message (object)"},
      {R"({"action": "postMessage", "message": [], "timeoutMs": 0})", "Missing required field: message (object)"},
      {R"({"action": "postMessage", "message": {}, "awaitReply": {}, "panelId": "p"})", "awaitReply must be an object with a string \"type\""},
      {R"({"action": "postMessage", "message": {}, "awaitReply": "ready", "panelId": "p"})", "awaitReply must be an object with a string \"type\""},
      {R"({"action": "postMessage", "message": {}, "timeoutMs": 0, "panelId": "p"})", "timeoutMs must be a positive number"},
      {R"({"action": "postMessage", "message": {}, "timeoutMs": -5, "panelId": "p"})", "timeoutMs must be a positive number"},
      {R"({"action": "postMessage", "message": {}, "timeoutMs": "1000", "panelId": "p"})", "timeoutMs must be a positive number"},
      {R"({"action": "postMessage", "message": {}, "name": 7})", "Missing tab selector: name, panelId or tabId"},
  };
  for (const auto& f : faults) {
    const RawReply refused = panel("PATCH", webview, std::string(f.body));
    EXPECT_EQ(refused.status, 400) << f.body;
    EXPECT_EQ(refused.body, json({{"error", f.error}}).dump()) << f.body;
  }
  // Reports are the page's side of the exchange; a made-up key such as "expired" gets the same 404
  // as a used one.
  const struct {
    std::optional<std::string> body;
    int status;
    const char* error;
  } bad_reports[] = {{std::nullopt, 400, "Missing JSON body"},
                 {std::string(R"({"status": "posted"})"), 400, "Missing 'key' field"},
                 {std::string(R"({"key": "expired", "status": "posted"})"), 404, "Unknown bridge key: expired"}};
  for (const auto& r : bad_reports) {
    const RawReply refused = panel("PUT", webview, r.body);
    EXPECT_EQ(refused.status, r.status) << r.body.value_or("");
    EXPECT_EQ(refused.json()["error"], r.error);
  }
  // Webview accepts PATCH and PUT, but sandbox has no PUT, since its commands are broadcast and
  // nobody waits for a report.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", webview}, {"POST", webview}, {"DELETE", "/api/panels/sandbox/x"}, {"PUT", "/api/panels/sandbox/x"}}) {
    const RawReply unknown = panel(method, path, std::string("{}"));
    EXPECT_EQ(unknown.status, 404) << method << " " << path;
    EXPECT_EQ(unknown.body, R"({"error":"Unknown panel endpoint"})");
  }

  // Opened only now, so the refusals above ran without a session.
  TestPage page(proxy_.port());
  // The page's status word picks the HTTP status: posted, replied and timeout give 200, no_frame
  // 409, not_found 404 and not_webview 400. An unknown word or none at all gives 502. A timeout
  // also gains an error text, which names the awaited type if there was one and the page load if
  // not.
  const struct {
    json report;
    int status;
    json answer;
    const char* await_type;
  } reports[] = {
      {{{"status", "posted"}}, 200, {{"status", "posted"}}, nullptr},
      {{{"status", "replied"}, {"reply", {{"v", 1}}}}, 200, {{"status", "replied"}, {"reply", {{"v", 1}}}}, "ready"},
      {{{"status", "timeout"}}, 200, {{"status", "timeout"}, {"error", "timeout waiting for ready"}}, "ready"},
      {{{"status", "timeout"}}, 200, {{"status", "timeout"}, {"error", "timeout waiting for the page to load"}}, nullptr},
      {{{"status", "no_frame"}}, 409, {{"status", "no_frame"}}, nullptr},
      {{{"status", "not_found"}}, 404, {{"status", "not_found"}}, nullptr},
      {{{"status", "not_webview"}}, 400, {{"status", "not_webview"}}, nullptr},
      {{{"status", "odd"}}, 502, {{"status", "odd"}}, nullptr},
      {{{"detail", 1}}, 502, {{"detail", 1}}, nullptr},
  };
  for (const auto& r : reports) {
    // The tabId is a number, not text, so it must be missing from the selector in the record.
    json request = {{"action", "postMessage"}, {"message", {{"hello", 1}}}, {"panelId", "p"}, {"tabId", 3}};
    if (r.await_type) request["awaitReply"] = {{"type", r.await_type}};
    // Capturing by reference is sound because get() is called within the same round, before
    // request goes out of scope.
    auto posted = std::async(std::launch::async, [&] { return panel("PATCH", webview, request.dump()); });
    const json event = page.next();
    // Without awaitReply the record carries an explicit null, and without timeoutMs the default of
    // 30000.
    EXPECT_EQ(event, (json{{"type", "webview_post_message"}, {"bridgeKey", event["bridgeKey"]}, {"selector", {{"panelId", "p"}}},
                           {"message", {{"hello", 1}}}, {"awaitReply", request.value("awaitReply", json())}, {"timeoutMs", 30000}}));
    json reply = r.report;
    reply["key"] = event["bridgeKey"];
    EXPECT_EQ(panel("PUT", webview, reply.dump()).body, R"({"ok":true})");
    const RawReply answer = posted.get();
    EXPECT_EQ(answer.status, r.status) << r.report.dump();
    EXPECT_EQ(answer.json(), r.answer) << r.report.dump();
  }
  EXPECT_THAT(log(), HasSubstr(R"([workspace] webview postMessage -> {"panelId":"p"} (timeout 30000 ms))"));

  // Time-outs are rounded up and capped; the native wait is about five seconds more.
  for (const auto& [given, announced, seconds] :
       std::vector<std::tuple<double, int, int>>{{1234.2, 1235, 7}, {1e7, 600000, 605}}) {
    // No layout has been published in this test, so the name goes to the page as a selector
    // without being looked up by the proxy.
    const json request = {{"action", "postMessage"}, {"message", json::object()}, {"name", "Docs"}, {"timeoutMs", given}};
    const auto start = std::chrono::steady_clock::now();
    auto posted = std::async(std::launch::async, [&] { return panel("PATCH", webview, request.dump()); });
    EXPECT_EQ(page.next()["timeoutMs"], announced);
    // The page reads the record but never reports, so this returns when the proxy's own wait ends.
    const RawReply answer = posted.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 10ms * seconds);
    EXPECT_LT(took, 10ms * seconds + 900ms);
    EXPECT_EQ(answer.status, 200);
    // The "phase" member sets this apart from a timeout the page reported itself: the page stayed
    // silent.
    EXPECT_EQ(answer.json(), (json{{"status", "timeout"}, {"phase", "browser"},
                                   {"error", "timeout waiting for the page to load: the editor did not report back. Is the "
                                             "Tessaren window still open?"}}));
  }
}

TEST_F(LayoutPageSide, PanelControlCommandsAreStampedAndBroadcast) {
  ASSERT_EQ(call_with("PUT", "", base_layout()).status, 200);
  TestPage page(proxy_.port());
  // On the sandbox route postMessage is an ordinary command: it is broadcast and answered at once,
  // with no bridge key. The name is resolved to a tabId, the type is overwritten with the route's,
  // and the caller's session header becomes openedBySession.
  const RawReply found = raw_call(proxy_.port(), "PATCH", "/api/panels/sandbox/x",
                                  std::string(R"({"name": "Docs", "action": "postMessage", "type": "mine"})"),
                                  "x-velk-caller-session: s-1\r\n");
  EXPECT_EQ(found.body, R"({"ok":true})");
  EXPECT_EQ(page.next(), (json{{"name", "Docs"}, {"action", "postMessage"}, {"type", "sandbox_control"}, {"tabId", "docs"},
                               {"openedBySession", "s-1"}}));
  // A command that is no object cannot be stamped and is broadcast as it came.
  EXPECT_EQ(panel("PATCH", "/api/panels/webview/y", std::string("[1]")).body, R"({"ok":true})");
  EXPECT_EQ(page.next(), json::array({1}));
  // Neither this refusal nor the invalid body after it sends a record; the next one read belongs
  // to the command that follows them.
  const RawReply none = panel("PATCH", "/api/panels/webview/y", std::string(R"({"name": "Nope"})"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"], "No tab found with name \"Nope\"");
  const RawReply invalid = panel("PATCH", "/api/panels/webview/y", std::string("{bad"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, R"({"error":"Invalid JSON body"})");
  // The same unknown name passes when a panelId is given, as the pane is then known without a
  // lookup.
  EXPECT_EQ(panel("PATCH", "/api/panels/webview/y", std::string(R"({"panelId": "p", "name": "Nope"})")).body, R"({"ok":true})");
  EXPECT_EQ(page.next(), (json{{"panelId", "p"}, {"name", "Nope"}, {"type", "webview_control"}}));
  EXPECT_THAT(log(), HasSubstr("[workspace] Panel control: webview_control"));
}

// Builds a valid two-pane workspace with the editor first and the given tab second, so a test
// varies just the tab at root.second.tabs[0].
json manifest(json second_tab) {
  // The extra braces around the tabs matter: they make "tabs" an array with one object in it, not
  // the object itself.
  return {{"workspace_manifest", "1.0"},
          {"name", "Team"},
          {"root", {{"type", "split"}, {"direction", "horizontal"}, {"ratio", 0.4},
                    {"first", {{"type", "leaf"}, {"tabs", {{{"panel", "editor"}}}}}},
                    {"second", {{"type", "leaf"}, {"tabs", {std::move(second_tab)}}}}}}};
}

TEST_F(LayoutPageSide, ApplyRefusesInOrderThenReplacesTheLayoutKeepingTheVsCodePane) {
  const json good = manifest({{"panel", "webview"}, {"url", "https://example.com/a"}});
  // Each body passes the checks before the one it is meant to fail. "merge" is refused although
  // the workspace is missing too, so the mode is checked first. "Replace" fails on its capital
  // letter, while the number 1 is ignored as a mode and the missing workspace is reported. The
  // last body is valid and fails just because no page is open.
  const struct {
    std::optional<std::string> body;
    int status;
    json answer;
  } refusals[] = {
      {std::nullopt, 400, {{"error", "Invalid JSON body"}}},
      {std::string("[oops"), 400, {{"error", "Invalid JSON body"}}},
      {json{{"mode", "merge"}}.dump(), 501,
       {{"error", "mode \"merge\" is not supported yet; use \"replace\" (velk-cli tessaren workspace apply merges through "
                  "the granular routes)"}}},
      {json{{"mode", "Replace"}, {"workspace", good}}.dump(), 400, {{"error", "mode must be \"replace\""}}},
      {json{{"mode", 1}}.dump(), 400,
       {{"error", "Missing required field: workspace"}, {"code", "WORKSPACE_INVALID"}, {"errors", {"workspace is required"}}}},
      {json{{"workspace", manifest({{"panel", "webview"}, {"url", "http://localhost:5173/"}})}}.dump(), 400,
       {{"error", "Shared workspace is not valid (WORKSPACE_URL_LOCAL)"}, {"code", "WORKSPACE_URL_LOCAL"},
        {"errors", {"root.second.tabs[0].url: http://localhost:5173/ points at a local address that cannot travel"}}}},
      {json{{"workspace", good}, {"tabs", {{"root.tabs[0]", json::object()}}}}.dump(), 400,
       {{"error", "tabs: \"root.tabs[0]\" needs a url"}}},
      {json{{"workspace", good}, {"tabs", {{"root.second.tabs[0]", {{"url", "u"}}}}}, {"placeholders", json::array()}}.dump(), 400,
       {{"error", "placeholders must be an object keyed by tab path"}}},
      {json{{"workspace", good}, {"placeholders", {{"root.tabs[0].x", {{"url", "u"}}}}}}.dump(), 400,
       {{"error", "placeholders: \"root.tabs[0].x\" is not a tab path (expected e.g. root.second.tabs[0])"}}},
      {json{{"workspace", good}}.dump(), 409, {{"error", "No browser is connected to this workspace; open Tessaren's editor first"}}},
  };
  for (const auto& r : refusals) {
    const RawReply reply = call("POST", "/apply", r.body);
    EXPECT_EQ(reply.status, r.status) << r.body.value_or("");
    EXPECT_EQ(reply.json(), r.answer) << r.body.value_or("");
  }
  TestPage page(proxy_.port());
  // The same valid body now gets past the session check and stops at the next one, the missing
  // layout.
  const RawReply unpublished = call_with("POST", "/apply", json{{"workspace", good}});
  EXPECT_EQ(unpublished.status, 409);
  EXPECT_EQ(unpublished.json()["error"], "The editor has not published its layout yet; try again in a moment");

  ASSERT_EQ(call_with("PUT", "", base_layout()).status, 200);
  // The page was connected during this PUT, so its update record must be taken off the stream
  // before the one from the apply can be checked.
  ASSERT_EQ(page.next()["type"], "workspace_updated");
  const std::uint64_t before = rev();
  // The app tab has a placeholder entry under its tab path, with a url to show instead and a
  // reason that is passed back in the answer.
  const json request = {{"workspace", manifest({{"panel", "app"}, {"app", "maker/demo"}})},
                        {"placeholders", {{"root.second.tabs[0]", {{"url", "https://p.example/"}, {"reason", "soon"}}}}}};
  const RawReply applied = call_with("POST", "/apply", request, kShellOrigin);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.header("access-control-allow-origin"), "tessaren-app://localhost");
  const json answer = applied.json();
  EXPECT_EQ(answer["applied"], true);
  EXPECT_EQ(answer["name"], "Team");
  EXPECT_EQ(answer["editorPanelId"], "vs");
  // The whole apply counts as one change: the revision rises by one, and the page gets one record
  // with that number.
  EXPECT_EQ(answer["rev"], before + 1);
  EXPECT_EQ(answer["warnings"], json::array());
  EXPECT_EQ(answer["placeholders"], (json{{{"path", "root.second.tabs[0]"}, {"displayName", "demo (not available)"}, {"reason", "soon"}}}));
  // The manifest's editor tab is matched to the pane and tab that were already there, so their ids
  // survive and the running editor is not replaced.
  EXPECT_EQ(answer["tabs"]["root.first.tabs[0]"], (json{{"panelId", "vs"}, {"tabId", "code"}}));
  EXPECT_EQ(answer["root"]["first"]["id"], "vs");
  EXPECT_EQ(answer["root"]["ratio"], 0.4);
  EXPECT_EQ(page.next(), (json{{"rev", before + 1}, {"type", "workspace_updated"}}));
  const json live = call("GET", "").json();
  // The answer's tree is the one now published, with the same ids, so a caller can use it without
  // another GET.
  EXPECT_EQ(live["root"], answer["root"]);
  EXPECT_EQ(live["focusedPanelId"], "vs");
  // The manifest's name "Team" appears in the answer and the log, while the published layout keeps
  // its own name.
  EXPECT_EQ(live["meta"]["name"], "Desktop Default");
  EXPECT_THAT(log(), HasSubstr(fmt::format("[workspace] apply 'Team': 2 tab(s), 1 placeholder(s), 0 warning(s), rev {}", before + 1)));
}

TEST_F(LayoutPageSide, ThePanelCatalogIsServedWithTheProxysHeaders) {
  const RawReply reply = raw_call(proxy_.port(), "GET", "/api/panels/catalog", std::nullopt, kShellOrigin);
  EXPECT_EQ(reply.status, 200);
  // Compares the served text with the catalog built in this process, so additions to the catalog
  // need no change here; the capabilities are pinned separately.
  EXPECT_EQ(reply.body, td::layout::shared_ws::catalog().dump());
  EXPECT_EQ(reply.json()["capabilities"], json::array({"catalog", "apply", "shared-workspaces"}));
  EXPECT_EQ(reply.header("access-control-allow-origin"), "tessaren-app://localhost");
  EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, PATCH, OPTIONS");
}

}  // namespace
