// The extension gallery under /gallery/ of a real control server: requests go to an HTTPS
// registry stand-in, held-back versions come from the HTTPS wiki stand-in, and the answers are
// edited only where a held-back version would reach the editor.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/base64.h"
#include "cloud/gallery.h"
#include "cloud/gallery_standin.h"
#include "control/dispatch_harness.h"
#include "control/gallery_proxy.h"
#include "support/test_clock.h"
#include "workspace/wiki_standin.h"

namespace td::cloud::gallery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::GalleryStandIn;
using workspace::testing::WikiStandIn;

// Builds a gallery entry for whatever publisher and name are given. The versions keep their order,
// and with none given the array is present but empty.
json chatgpt(const std::string& publisher, const std::string& name, std::initializer_list<const char*> versions) {
  json entry = {{"publisher", {{"publisherName", publisher}}}, {"extensionName", name}, {"versions", json::array()}};
  for (const char* v : versions) entry["versions"].push_back({{"version", v}});
  return entry;
}

class GalleryProxyTest : public ::testing::Test {
 protected:
  // wiki_ must be built first: gallery_ serves with the certificate files from the wiki's folder.
  // That order comes from the member declarations, not from this list.
  GalleryProxyTest()
      : wiki_(test::test_dir() / ("wiki-" + unique())), gallery_(test::test_dir() / ("gallery-" + unique()), dir_of_wiki()) {
    ::setenv("TD_TEST_CA_BUNDLE", wiki_.ca_file().c_str(), 1);
    fs::create_directories(base::config_dir());
    std::ofstream(base::config_dir() / "wiki.json") << json{{"base", wiki_.base_url()}}.dump();
    std::ofstream(base::config_dir() / "extension-registry.json") << json{{"base_url", gallery_.base_url()}}.dump();
    // Comes last, when the certificate variable and both address files are in place.
    use({});
  }
  // The body runs before the members are destroyed, so the control API lets go of the Gallery
  // while proxy_ still exists.
  ~GalleryProxyTest() override {
    control::gallery_proxy().reset();
    ::unsetenv("TD_TEST_CA_BUNDLE");
  }
  // A fresh gallery behind the control API, with nothing held back in its cache yet.
  void use(Gallery::Options options) {
    // emplace ends the earlier Gallery together with its cached list, so the new one must be
    // installed right after, before another request comes in.
    proxy_.emplace(Gallery::Boundaries{.clock = clock_}, options);
    install_gallery_proxy(*proxy_);
  }

  // The process id keeps parallel runs apart, and the counter keeps folders apart within one run:
  // in process 4120 the first fixture gets wiki-4120-1 and gallery-4120-2.
  static std::string unique() {
    static int n = 0;
    return std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
  fs::path dir_of_wiki() const { return wiki_.ca_file().parent_path(); }

  // Changes the wiki's document, not a list the Gallery has already cached. Call it before the
  // first request that needs the list.
  void hold_back(const json& document) {
    wiki_.put("/api/v1/pages/velk/codex/files/runtime/bad-versions.json", document.dump());
  }
  // Counts how often the file's name occurs in the wiki's request log, which shows whether an
  // answer came from the cache.
  std::size_t held_back_fetches() const {
    const std::string log = wiki_.requests();
    std::size_t n = 0;
    for (std::size_t at = log.find("bad-versions.json"); at != std::string::npos; at = log.find("bad-versions.json", at + 1)) ++n;
    return n;
  }

  // A failed transfer is recorded as a test failure and gives an empty Reply, so the checks after
  // it still run. An error status such as 404 or 502 is a normal reply.
  test::Reply call(const std::string& method, const std::string& target, net::Headers headers = {},
                   std::string body = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = server_.url(target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    // A test should see the control server's own answer and not the page a redirect leads to.
    request.follow_redirects = false;
    const auto answer = net::fetch(request);
    EXPECT_TRUE(answer.has_value()) << method << " " << target << ": " << (answer ? "" : answer.error());
    if (!answer) return {};
    return test::Reply{answer->status, answer->headers, answer->body};
  }

  // The order of these members matters: gallery_ needs the wiki's certificates when it is built,
  // and proxy_ comes after clock_, so it is destroyed before the clock it was given.
  WikiStandIn wiki_;
  GalleryStandIn gallery_;
  test::DispatchHarness server_;
  // The gallery has no waits of its own; the test moves its clock on past the cache's hour.
  test::TestClock clock_{test::TestClock::Mode::manual};
  // Optional because use() makes it, and may make it again with other options in the middle of a
  // test.
  std::optional<Gallery> proxy_;
};

// Leaves out access-control-allow-origin, as that field depends on the Origin of the request.
void expect_cors(const test::Reply& reply) {
  EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
  EXPECT_EQ(reply.header("access-control-max-age"), "86400");
}

// The gallery's own answer names every origin; the control API's CORS origin rule then puts the
// caller's Origin in its place or takes it out.
TEST(GalleryRules, CorsHeadersComeInTheirOrder) {
  net::Response response;
  cors(response);
  // Copied into plain pairs so that one comparison covers names, values, order and the absence of
  // further fields.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : response.headers) fields.emplace_back(field.name, field.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "GET, POST, OPTIONS"},
      {"access-control-allow-headers", "*"},
      {"access-control-max-age", "86400"}};
  EXPECT_EQ(fields, expected);
}

TEST(GalleryRules, IdentifiersHeldBackLatestVersionsAndForwardedHeaders) {
  const std::vector<std::string> list = {"1.2.0", "1.3.0"};
  struct Case {
    json entry;
    std::vector<std::string> held;
    bool held_back;
  };
  const Case cases[] = {
      {chatgpt("OpenAI", "ChatGPT", {"1.3.0"}), list, true},   // the name compares without case
      {chatgpt("openai", "chatgpt", {"1.3.0-beta"}), list, false},  // the version compares exactly
      {chatgpt("openai", "chatgpt", {"1.3.0"}), {}, false},   // nothing held back
      {chatgpt("openai", "codex-audio", {"9"}), {}, true},    // always hidden
      {chatgpt("other", "chatgpt", {"1.3.0"}), list, false},
      {json{{"extensionName", "chatgpt"}, {"versions", {{{"version", "1.3.0"}}}}}, list, false},  // no publisher
      {json::array(), list, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latest_is_held_back(c.entry, c.held), c.held_back) << c.entry.dump();
  }
  // Lower-casing goes beyond ASCII: "ÄBC" and "Ünï" become "äbc.ünï", with a dot between publisher
  // and name.
  EXPECT_EQ(extension_identifier(chatgpt("ÄBC", "Ünï", {})), "äbc.ünï");

  // Header names compare without case, so the mixed spellings here must pass as well.
  for (const char* name : {"Accept", "content-type", "X-Market-User-Id", "x-market-client-id", "VSCode-SessionId"}) {
    EXPECT_TRUE(forwards_request_header(name)) << name;
  }
  // Credentials must not reach the registry. The user agent and the accepted encoding are set by
  // the gallery itself, so the caller's values are dropped too.
  for (const char* name : {"authorization", "Cookie", "user-agent", "accept-encoding", "origin", "host"}) {
    EXPECT_FALSE(forwards_request_header(name)) << name;
  }
}

TEST(GalleryRules, TheQueryFilterRemovesHeldBackEntriesAndKeepsTheOrder) {
  json document = {{"results",
                    {{{"extensions",
                       {chatgpt("a", "first", {"1"}), chatgpt("OpenAI", "codex-audio", {"1"}),
                        chatgpt("openai", "chatgpt", {"1.4.0", "1.3.0", "1.2.0", "1.1.0"}), chatgpt("z", "last", {"1"})}}},
                     {{"other", 1}},
                     {{"extensions", {chatgpt("openai", "codex-audio", {})}}}}}};
  // Four removals: codex-audio in the first result, versions 1.3.0 and 1.2.0 of chatgpt, and
  // codex-audio in the third result. A hidden extension counts once, even with no versions listed.
  EXPECT_EQ(filter_query_response(document, {"1.2.0", "1.3.0"}), 4u);
  const json& first = document["results"][0]["extensions"];
  ASSERT_EQ(first.size(), 3u) << document.dump();
  EXPECT_EQ(first[0]["extensionName"], "first");
  // The versions between the first and the last go, and the rest keep their order. The extension
  // itself stays because versions are left.
  EXPECT_EQ(first[1]["versions"], json::parse(R"([{"version":"1.4.0"},{"version":"1.1.0"}])"));
  EXPECT_EQ(first[2]["extensionName"], "last");
  // A list that loses its last entry stays as an empty array. The result in the middle, without
  // extensions, is passed over.
  EXPECT_TRUE(document["results"][2]["extensions"].empty());

  // A document without results is left alone and counts nothing.
  json nothing = {{"totals", 0}};
  EXPECT_EQ(filter_query_response(nothing, {"1"}), 0u);
}

TEST_F(GalleryProxyTest, APreflightIsAnsweredHereAndSendsNothingUpstream) {
  const auto reply = call("OPTIONS", "/gallery/x");
  EXPECT_EQ(reply.status, 204);
  EXPECT_TRUE(reply.body.empty());
  expect_cors(reply);
  EXPECT_TRUE(gallery_.requests().empty());
}

TEST_F(GalleryProxyTest, OnlyTheGallerysOwnHeadersGoUpstreamWithTheQueryBehindTheRestPath) {
  gallery_.answer("/vscode/gallery/vscode/a/b", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "plain"}});
  const auto reply = call("GET", "/gallery/vscode/a/b?a=1&b=2",
                          {{"Authorization", "Bearer secret"}, {"Cookie", "session_token=s"}, {"User-Agent", "editor"},
                           {"Accept", "application/json"}, {"X-Market-Client-Id", "VSCode 1.9"},
                           {"X-Other", "1"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "plain");
  EXPECT_EQ(reply.header("content-type"), "text/plain");
  expect_cors(reply);
  // The registry's bytes never run as script of the control API's origin.
  EXPECT_EQ(reply.header("content-security-policy"), "sandbox");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");

  // The same path without a query must go upstream without a question mark left at its end.
  call("GET", "/gallery/vscode/a/b");
  const auto sent = gallery_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], "/vscode/gallery/vscode/a/b?a=1&b=2");
  EXPECT_EQ(sent[1]["path"], "/vscode/gallery/vscode/a/b");
  const json& headers = sent[0]["headers"];
  EXPECT_EQ(headers["user-agent"], json::array({"tessaren-desktop gallery"}));
  // Asks for unencoded bytes, because an encoded answer cannot be filtered.
  EXPECT_EQ(headers["accept-encoding"], json::array({"identity"}));
  EXPECT_EQ(headers["accept"], json::array({"application/json"}));
  EXPECT_EQ(headers["x-market-client-id"], json::array({"VSCode 1.9"}));
  for (const char* dropped : {"authorization", "cookie", "x-other"}) {
    EXPECT_FALSE(headers.contains(dropped)) << dropped << ": " << headers.dump();
  }
}

TEST_F(GalleryProxyTest, AHeldBackLatestVersionIsA404AndTheHeldBackListIsFetchedOnceAnHour) {
  // The document is deliberately uneven: a number among the versions and a build without any. Both
  // are skipped, and the build after them still counts, as 1.2.0 below depends on it.
  hold_back({{"builds", {{{"versions", {"1.3.0", 7}}}, {{"name", "no versions"}}, {{"versions", {"1.2.0"}}}}}});

  gallery_.answer_json("/vscode/gallery/vscode/openai/chatgpt/latest", chatgpt("openai", "chatgpt", {"1.2.0"}));
  const auto held = call("GET", "/gallery/vscode/openai/chatgpt/latest");
  EXPECT_EQ(held.status, 404);
  EXPECT_EQ(held.body, R"({"error":"held back by Tessaren"})");
  // The exact length shows that nothing, such as a line break, follows the JSON text.
  EXPECT_EQ(held.body.size(), 33u);
  EXPECT_EQ(held.header("content-type"), "application/json");
  expect_cors(held);
  EXPECT_TRUE(test::wait_for_log("[gallery] the newest /vscode/openai/chatgpt/latest is held back: answered 404 so "
                                 "the editor uses the filtered query"));

  // A version not held back passes with its bytes as they came; the list comes from the cache.
  gallery_.answer_json("/vscode/gallery/vscode/openai/chatgpt/latest", chatgpt("openai", "chatgpt", {"1.4.0"}));
  const auto passed = call("GET", "/gallery/vscode/openai/chatgpt/latest");
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, chatgpt("openai", "chatgpt", {"1.4.0"}).dump(2));
  EXPECT_EQ(held_back_fetches(), 1u);

  // The list was fetched at clock time 0. At 3599 s it still comes from the cache; one second more
  // makes the full hour of 3600 s, and the next request fetches it again.
  clock_.advance(std::chrono::seconds(3599));
  call("GET", "/gallery/vscode/openai/chatgpt/latest");
  EXPECT_EQ(held_back_fetches(), 1u);
  clock_.advance(std::chrono::seconds(1));
  call("GET", "/gallery/vscode/openai/chatgpt/latest");
  EXPECT_EQ(held_back_fetches(), 2u);
}

TEST_F(GalleryProxyTest, TheHiddenExtensionIsA404EvenWithoutTheHeldBackDocument) {
  // No bad-versions.json on the wiki: the list is empty.
  gallery_.answer_json("/vscode/gallery/vscode/openai/codex-audio/latest", chatgpt("openai", "codex-audio", {"2"}));
  // This extension is hidden by the gallery's own rule, so the 404 needs no list.
  EXPECT_EQ(call("GET", "/gallery/vscode/openai/codex-audio/latest").status, 404);
  // With an empty list the version held back in other tests passes here: a missing document blocks
  // nothing else.
  gallery_.answer_json("/vscode/gallery/vscode/openai/chatgpt/latest", chatgpt("openai", "chatgpt", {"1.3.0"}));
  EXPECT_EQ(call("GET", "/gallery/vscode/openai/chatgpt/latest").status, 200);
}

TEST_F(GalleryProxyTest, AQueryAnswerLosesHeldBackEntriesAndComesBackCompact) {
  hold_back({{"builds", {{{"versions", {"1.2.0", "1.3.0"}}}}}});
  const json upstream = {{"results",
                          {{{"extensions",
                             {chatgpt("openai", "codex-audio", {"1"}), chatgpt("openai", "chatgpt", {"1.4.0", "1.3.0", "1.2.0"})}},
                            {"resultMetadata", json::array()}}}}};
  // Sent with an indent of four, while the expected body is compact. The difference shows that a
  // query answer is parsed and written out again.
  gallery_.answer("/vscode/gallery/extensionquery",
                  {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", upstream.dump(4)}});
  const auto reply = call("POST", "/gallery/extensionquery", {{"Content-Type", "application/json"}}, R"({"filters":[]})");
  EXPECT_EQ(reply.status, 200);
  const json expected = {{"results",
                          {{{"extensions", {chatgpt("openai", "chatgpt", {"1.4.0"})}}, {"resultMetadata", json::array()}}}}};
  EXPECT_EQ(reply.body, expected.dump());
  // Three entries: the codex-audio extension as a whole, and versions 1.3.0 and 1.2.0 of chatgpt.
  EXPECT_TRUE(test::wait_for_log("[gallery] hid 3 held-back extension entries from the marketplace"));
  // The editor's query goes upstream unchanged; the filter works on the answer.
  EXPECT_EQ(gallery_.requests().at(0)["body"], R"({"filters":[]})");

  // Nothing to remove: re-serialised all the same, and no line is written.
  const json plain = {{"results", {{{"extensions", {chatgpt("a", "b", {"1"})}}}}}};
  gallery_.answer("/vscode/gallery/extensionquery",
                  {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", plain.dump(4)}});
  EXPECT_EQ(call("POST", "/gallery/extensionquery").body, plain.dump());
  // Counts over the log of the whole process, so a test placed before this one that makes the
  // gallery hide something in a query would change the number.
  EXPECT_EQ(test::count_of(test::log_text(), "[gallery] hid"), 1u);
}

TEST_F(GalleryProxyTest, AnEncodedAnswerComesBackByteForByte) {
  // Encoded bytes are not read: a hidden entry inside them stays, and binary bytes pass intact.
  // Only this test's lines count: the log of the process holds the tests before it.
  const std::size_t log_start = test::log_text().size();
  // Plain JSON that is merely labelled as encoded below. If the gallery read it, the hidden entry
  // would vanish and the indent would change, so equal bytes prove that the label alone decides.
  const std::string listed = json{{"results", {{{"extensions", {chatgpt("openai", "codex-audio", {"1"})}}}}}}.dump(4);
  // The length is given because the text holds zero bytes: 6 bytes in front, 7 of JSON and 2 for
  // the line end make 15. Without it the string would stop at the first zero.
  const std::string binary("\x1f\x8b\x08\x00\xff\x00{\"a\":1}\r\n", 15);
  // "BR" in capitals must count as an encoding too, and comes back in the same spelling.
  for (const auto& [encoding, bytes] : {std::pair<std::string, std::string>{"gzip", binary}, {"BR", listed}}) {
    gallery_.answer("/vscode/gallery/extensionquery",
                    {{"status", 200},
                     {"headers", {{"Content-Type", "application/json"}, {"Content-Encoding", encoding}}},
                     {"body_b64", base::base64_encode(bytes)}});
    // body_b64 carries the bytes above, since a JSON string cannot hold arbitrary binary data.
    const auto reply = call("POST", "/gallery/extensionquery");
    EXPECT_EQ(reply.status, 200) << encoding;
    EXPECT_EQ(reply.header("content-encoding"), encoding);
    EXPECT_EQ(reply.body, bytes) << encoding;
  }
  const std::string log = test::log_text();
  // The start is capped at the log's length, because substr throws when it lies beyond the end.
  EXPECT_EQ(test::count_of(log.substr(std::min(log_start, log.size())), "[gallery] hid"), 0u);
}

TEST_F(GalleryProxyTest, AnUnreachableSlowOrCutShortRegistryIsA502) {
  // Puts in a Gallery that waits 500 ms for the registry, so the delayed answer below comes too
  // late and the test stays short.
  use({.upstream = std::chrono::milliseconds(500)});
  gallery_.answer("/vscode/gallery/slow", {{"status", 200}, {"delay", 3}, {"body", "late"}});
  const auto slow = call("GET", "/gallery/slow");
  EXPECT_EQ(slow.status, 502);
  EXPECT_TRUE(slow.body.starts_with("marketplace unreachable: ")) << slow.body;
  expect_cors(slow);

  // A body cut short is no answer to pass on as if it were whole.
  gallery_.answer("/vscode/gallery/cut", {{"status", 200}, {"cut", true}, {"body", "{\"results\":"}});
  const auto cut = call("GET", "/gallery/cut");
  EXPECT_EQ(cut.status, 502);
  EXPECT_TRUE(cut.body.starts_with("marketplace unreachable: ")) << cut.body;

  // The new address takes effect without another use(), because the running Gallery looks it up
  // again. Nothing is expected to listen on the free port, so the connection fails at once instead
  // of running into the time limit.
  std::ofstream(base::config_dir() / "extension-registry.json", std::ios::trunc)
      << json{{"base_url", "https://127.0.0.1:" + std::to_string(test::free_port())}}.dump();
  const auto closed = call("GET", "/gallery/vscode/a/b");
  EXPECT_EQ(closed.status, 502);
  EXPECT_TRUE(closed.body.starts_with("marketplace unreachable: ")) << closed.body;
}

}  // namespace
}  // namespace td::cloud::gallery
