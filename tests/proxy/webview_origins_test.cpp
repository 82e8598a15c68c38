// The web-view origins store over the proxy's routes and on disk: the stored form, recordings
// that race, a damaged file, a write that fails and a writer killed half-way.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/outward/webview_origins.h"
#include "proxy_test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using td::test::ProxyUnderTest;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kWebviewOriginsFolder = td::test::test_dir();

// Fixture for tests that share one store path in the process's private folder. SetUp clears the
// store and its ".bad" copy before each test; nothing is cleaned afterwards, so what a test leaves
// lasts until the next SetUp.
class WebviewOrigins : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    // The path may be a folder rather than a file, as the failed-write test leaves it; remove_all
    // takes either.
    fs::remove_all(td::proxy::webview_origins_path(), ignored);
    fs::remove(bad_path(), ignored);
  }
  static fs::path bad_path() { return td::proxy::webview_origins_path().string() + ".bad"; }
  static std::string stored() { return td::test::read_file(td::proxy::webview_origins_path()); }
  // Writes the raw text directly, bypassing the program's writer, so a test can plant damaged or
  // non-object content. The temporary stream closes at the end of its statement, so the text is on
  // disk when this returns.
  static void store(const std::string& text) {
    fs::create_directories(td::proxy::webview_origins_path().parent_path());
    std::ofstream(td::proxy::webview_origins_path(), std::ios::binary) << text;
  }

  // Returns refusals and server errors as ordinary responses; callers check the status themselves.
  td::net::HttpResponse post(const ProxyUnderTest& proxy, const std::string& body) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = proxy.url("/api/webview-origins");
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}};
    return td::test::fetch_ok(request);
  }
};

TEST_F(WebviewOrigins, RecordsOneServerInItsStoredForm) {
  ProxyUnderTest proxy;
  EXPECT_EQ(td::test::get(proxy.url("/api/webview-origins")).body, R"({"ok":true,"origins":{}})");

  const auto answer = post(proxy, R"({"url":"http://localhost:5173/a","name":"  Vite  ","aiThread":"t1"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto origin = nlohmann::json::parse(answer.body)["origin"];
  EXPECT_EQ(origin["name"], "Vite");
  EXPECT_EQ(origin["port"], 5173);
  EXPECT_EQ(origin["restart"], "");
  EXPECT_TRUE(origin["at"].is_number() && origin["at"].get<std::int64_t>() > 0);
  EXPECT_TRUE(td::test::wait_for_log("[webview-origins] port 5173 recorded (thread 't1', restart none)"));

  // The time differs on every run, so the recorded value is spliced into the expected text. The
  // rest is compared byte for byte: two-space indent, keys in alphabetical order, absent texts as
  // "", no newline at the end.
  const std::string at = origin["at"].dump();
  EXPECT_EQ(stored(), "{\n  \"5173\": {\n    \"aiThread\": \"t1\",\n    \"at\": " + at +
                          ",\n    \"cwd\": \"\",\n    \"name\": \"Vite\",\n    \"port\": 5173,\n"
                          "    \"reason\": \"\",\n    \"restart\": \"\",\n    \"url\": \"http://localhost:5173/a\"\n  }\n}");
  const auto listed = nlohmann::json::parse(td::test::get(proxy.url("/api/webview-origins")).body);
  EXPECT_EQ(listed["origins"]["5173"], origin);
  // The trailing dot leaves the store itself out of the match, while a leftover sibling such as a
  // ".bad" copy would fail the test.
  for (const auto& file : fs::directory_iterator(td::proxy::webview_origins_path().parent_path())) {
    EXPECT_THAT(file.path().filename().string(), ::testing::Not(HasSubstr("webview-origins.json.")));
  }
}

TEST_F(WebviewOrigins, TextsAreTrimmedCutAndTyped) {
  ProxyUnderTest proxy;
  // 120 characters of two bytes each, 240 bytes in all. They must come back whole, which shows
  // that the limit counts characters; a cut at 120 bytes would keep only 60.
  std::string e_acute;
  for (int i = 0; i < 120; ++i) e_acute += "\xc3\xa9";
  // Trimming comes before cutting: 3 spaces and 130 letters give 120 letters, where cutting first
  // would leave 117. The restart text starts with U+2003, so trimming must cover Unicode spaces
  // too. A number where text belongs becomes "" and does not refuse the recording.
  const nlohmann::json body = {{"url", "127.0.0.1:3000"},
                               {"name", std::string(3, ' ') + std::string(130, 'n')},
                               {"aiThread", e_acute},
                               {"reason", 42},
                               {"restart", "\xe2\x80\x83npm run dev\t"},
                               {"cwd", std::string(500, 'c')}};
  const auto answer = post(proxy, body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto origin = nlohmann::json::parse(answer.body)["origin"];
  EXPECT_EQ(origin["name"], std::string(120, 'n'));
  EXPECT_EQ(origin["aiThread"], e_acute);
  EXPECT_EQ(origin["reason"], "");
  EXPECT_EQ(origin["restart"], "npm run dev");
  EXPECT_EQ(origin["cwd"], std::string(400, 'c'));
  EXPECT_TRUE(td::test::wait_for_log("[webview-origins] port 3000 recorded (thread '" + e_acute + "', restart given)"));

  // In turn: unparsable text, a local host without a port, a port on a foreign host, a url that is
  // not text, and a body that is not an object. All get the same answer.
  for (const std::string bad : {"not json", R"({"url":"http://localhost/a"})", R"({"url":"http://example.com:80/"})",
                                R"({"url":5173})", "[]"}) {
    const auto refused = post(proxy, bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body,
              R"({"error":"url must be a local server (localhost, 127.0.0.1 or <port>.localhost) with a port"})");
  }
}

TEST_F(WebviewOrigins, KeepsOtherMembersOrdersPortsAndReplacesSamePort) {
  store(R"({"note":"added by hand","3000":{"port":3000,"url":"old"}})");
  ProxyUnderTest proxy;
  // The first url has no explicit port: 3000 comes from the host name, and its entry must replace
  // the one planted above.
  for (const std::string url : {"http://3000.localhost/", "http://localhost:10000", "http://localhost:5173"}) {
    ASSERT_EQ(post(proxy, nlohmann::json{{"url", url}}.dump()).status, 200);
  }
  // ordered_json keeps the order of the file; plain json would sort the keys itself and prove
  // nothing. Keys sort as text, so "10000" comes before "3000".
  const auto store = nlohmann::ordered_json::parse(stored());
  std::vector<std::string> names;
  for (const auto& [name, _] : store.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"10000", "3000", "5173", "note"}));
  EXPECT_EQ(store["3000"]["url"], "http://3000.localhost/");
  EXPECT_EQ(store["note"], "added by hand");
}

TEST_F(WebviewOrigins, ParallelRecordingsAllLand) {
  ProxyUnderTest proxy;
  std::vector<std::future<long>> running;
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop goes on changing it. Each recording adds one
    // port to the same file, so an update lost between two requests would leave fewer than 20
    // entries.
    running.push_back(std::async(std::launch::async, [&, i] {
      return post(proxy, nlohmann::json{{"url", "http://localhost:" + std::to_string(4000 + i)}}.dump()).status;
    }));
  }
  for (auto& one : running) EXPECT_EQ(one.get(), 200);
  EXPECT_EQ(nlohmann::json::parse(stored()).size(), 20u);
}

TEST_F(WebviewOrigins, DamagedStoreIsKeptAsideNonObjectIsReplaced) {
  ProxyUnderTest proxy;
  store("{\"3000\": {trunc");
  EXPECT_EQ(td::test::get(proxy.url("/api/webview-origins")).body, R"({"ok":true,"origins":{}})");
  ASSERT_EQ(post(proxy, R"({"url":"http://localhost:5173"})").status, 200);
  // The copy must hold the damaged text unchanged, while the new store starts empty and gains just
  // the recorded port.
  EXPECT_EQ(td::test::read_file(bad_path()), "{\"3000\": {trunc");
  EXPECT_TRUE(td::test::wait_for_log("[webview-origins] webview-origins.json is damaged"));
  EXPECT_EQ(nlohmann::json::parse(stored()).size(), 1u);

  // These parse as JSON but cannot hold ports, so a recording must put an object in their place.
  for (const std::string other : {"[]", "null", "\"x\""}) {
    store(other);
    ASSERT_EQ(post(proxy, R"({"url":"http://localhost:5173"})").status, 200);
    const auto now = nlohmann::json::parse(stored());
    EXPECT_TRUE(now.is_object() && now.contains("5173")) << other;
  }
}

TEST_F(WebviewOrigins, FailedWriteIsAnErrorAndKeepsNothingHalfWritten) {
  // A folder where the file belongs: the rename onto it fails.
  fs::create_directories(td::proxy::webview_origins_path());
  ProxyUnderTest proxy;
  const auto answer = post(proxy, R"({"url":"http://localhost:5173"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_THAT(answer.body, HasSubstr(R"({"error":"webview origins not saved: )"));
  EXPECT_TRUE(fs::is_directory(td::proxy::webview_origins_path()));
}

TEST_F(WebviewOrigins, WriterKilledMidWriteLeavesAWholeStore) {
  nlohmann::json big = nlohmann::json::object();
  // 3000 entries of over 200 bytes make a file of more than 600 KB, so that a write takes long
  // enough for the kill to land inside one.
  for (int port = 1000; port < 4000; ++port) big[std::to_string(port)] = {{"url", std::string(200, 'u')}};
  // This first store has no "round" member, so seeing one later proves that a write of the child
  // has landed.
  ASSERT_TRUE(td::proxy::write_webview_origins(big));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never leaves this loop, so it cannot run on into the checks below. Only entry
    // "1000" changes, which keeps the count at 3000 whichever round was the last to land.
    for (int round = 0;; ++round) {
      big["1000"]["round"] = round;
      (void)td::proxy::write_webview_origins(big);
    }
  }
  // Let the child get well into its writes, then kill it wherever it is.
  while (stored().find("\"round\"") == std::string::npos) usleep(1000);
  ::kill(child, SIGKILL);
  // Waiting for the child's end means that no writer is left to change the file between the two
  // reads below.
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto after = td::proxy::read_webview_origins();
  EXPECT_EQ(after.size(), 3000u);
  // Parses the raw file without exceptions, where cut-off text comes back as discarded, so this
  // check does not depend on how the program's reader treats damage.
  EXPECT_EQ(nlohmann::json::parse(stored(), nullptr, false).is_discarded(), false);
}

}  // namespace
