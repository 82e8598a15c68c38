/*
 * Checks the routes that describe the running program and the one that tails its log, over HTTP
 * against a server in the test process. Build facts come from environment variables that the
 * routes read at each request, so a test sets them and asks again without a restart. The log tests
 * write the file themselves and then ask for parts of it by byte offset. The last test calls the
 * reading function directly, with small limits that are easy to trace.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "control/dispatch_harness.h"
#include "control/health_routes.h"

namespace {

using td::test::DispatchHarness;

// Must name each variable that set_build sets; one left out would carry its value into later
// tests.
constexpr const char* kBuildVariables[] = {"TD_BUILD_SHA",   "TD_BUILD_LOCAL", "TD_BUILD_DIRTY",
                                           "TD_BUILD_EPOCH", "TD_BUILD_STAMP", "TD_APP_VERSION"};

class HealthRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness_ = new DispatchHarness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  // Starts from a known state even when the shell that runs the tests has some of these variables
  // set.
  void SetUp() override {
    for (const char* name : kBuildVariables) ::unsetenv(name);
  }
  // The call is virtual: for LogTail it runs that class's SetUp, so the log file is removed after
  // each test as well.
  void TearDown() override { SetUp(); }

  // Takes the dirty mark as text because its exact spelling matters to /buildinfo. The other
  // values are fixed, and each call overwrites what was set before.
  static void set_build(const char* dirty) {
    ::setenv("TD_BUILD_SHA", "0123abc", 1);
    ::setenv("TD_BUILD_LOCAL", "May 22 1:05 PM", 1);
    ::setenv("TD_BUILD_DIRTY", dirty, 1);
    ::setenv("TD_BUILD_EPOCH", "1747915500", 1);
    ::setenv("TD_BUILD_STAMP", "0123abc-1747915500", 1);
    ::setenv("TD_APP_VERSION", "1.0.770", 1);
  }

  static DispatchHarness& http() { return *harness_; }
  static DispatchHarness* harness_;
};
DispatchHarness* HealthRoutes::harness_ = nullptr;

TEST_F(HealthRoutes, HealthReportsTheBuildFromTheEnvironment) {
  set_build("true");
  td::test::Reply reply = http().get("/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  nlohmann::json body = reply.json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["service"], "tessaren-desktop-control");
  // The expected port comes from the process's runtime port settings, not from the harness's
  // port().
  EXPECT_EQ(body["port"], td::base::get_runtime_ports().control);
  EXPECT_EQ(body["version"], "1.0.770");
  EXPECT_EQ(body["build_sha"], "0123abc");
  EXPECT_EQ(body["build_dirty"], "true");
  EXPECT_EQ(body["build_epoch"], "1747915500");
  EXPECT_EQ(body["build_local"], "May 22 1:05 PM");
  // The stamp is set in the environment, but /health leaves it out; /buildinfo reports it.
  EXPECT_FALSE(body.contains("build_stamp"));
  EXPECT_EQ(body["narrative"],
            "TD control API is up. Running exe is build 0123abc (built May 22 1:05 PM). Compare build_sha to `git "
            "rev-parse HEAD` to confirm it's the code you shipped.");
  EXPECT_EQ(body["_hints"]["related"][0], "/workspace/health");
  EXPECT_TRUE(body["_hints"]["eval"].get<std::string>().starts_with("POST /eval with {\"js\":\"...\"}"));
}

// Covers both cases at once: the SHA is set to bytes that are not valid UTF-8 and so cannot stand
// in a JSON string, while SetUp has left the other variables unset.
TEST_F(HealthRoutes, MissingOrUnreadableVariablesTakeTheirDefaults) {
  ::setenv("TD_BUILD_SHA", "\xff\xfe", 1);
  for (const char* target : {"/health", "/buildinfo"}) {
    SCOPED_TRACE(target);
    nlohmann::json body = http().get(target).json();
    EXPECT_EQ(body["build_sha"], "unknown");
    EXPECT_EQ(body["build_local"], "unknown");
    EXPECT_EQ(body["build_dirty"], "unknown");
    EXPECT_EQ(body["build_epoch"], "0");  // a text, not a number
    // The version falls back to an empty text, not to "unknown" like most of its neighbours.
    EXPECT_EQ(body["version"], "");
  }
  EXPECT_EQ(http().get("/buildinfo").json()["build_stamp"], "unknown");
}

TEST_F(HealthRoutes, BuildinfoMarksADirtyBuildOnlyForTheExactTextTrue) {
  struct Case {
    const char* dirty;
    const char* sha_shown;
  };
  // "true" adds the "-dirty" suffix to the SHA; "True" and "1" do not, so neither letter case nor
  // other ways of saying yes are accepted.
  for (Case c : {Case{"true", "0123abc-dirty"}, Case{"True", "0123abc"}, Case{"1", "0123abc"}}) {
    SCOPED_TRACE(c.dirty);
    set_build(c.dirty);
    nlohmann::json body = http().get("/buildinfo").json();
    EXPECT_EQ(body["narrative"], std::string("Running exe IS build ") + c.sha_shown +
                                     " (built May 22 1:05 PM). If this equals the SHA you pushed, your build "
                                     "shipped; if not, it's STALE, rebuild before trusting any behavior.");
    // The /health narrative leaves the suffix out even when the mark is "true".
    EXPECT_EQ(http().get("/health").json()["narrative"].get<std::string>().find("-dirty"), std::string::npos);
  }
}

TEST_F(HealthRoutes, BuildinfoNamesThisProcess) {
  set_build("false");
  nlohmann::json body = http().get("/buildinfo").json();
  // The server runs inside the test process, so its process id and its executable are the test's
  // own.
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_EQ(body["install_path"], std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(body["dev"], false);
  EXPECT_EQ(body["build_stamp"], "0123abc-1747915500");
  std::string id = body["instance_id"];
  EXPECT_TRUE(id.starts_with("td-" + std::to_string(::getpid()) + "-")) << id;
  // The id stays the same from one request to the next, so a changed id points to another process
  // instance.
  EXPECT_EQ(http().get("/buildinfo").json()["instance_id"], id);
  EXPECT_EQ(body["_hints"]["related"], (nlohmann::json{"/health", "/workspace/health", "/ports"}));
}

TEST_F(HealthRoutes, CdpInfoNamesTheConfiguredPortAndTheLinuxNote) {
  nlohmann::json body = http().get("/cdp-info").json();
  td::base::PortConfig ports = td::base::get_runtime_ports();
  // Built from the same runtime settings that the route is expected to use, so the test holds for
  // any configured host and port.
  std::string url = "http://" + ports.hostname + ":" + std::to_string(ports.cdp);
  EXPECT_EQ(body["cdp_port"], ports.cdp);
  EXPECT_EQ(body["cdp_url"], url);
  EXPECT_EQ(body["cdp_json"], url + "/json");
  EXPECT_TRUE(body["note"].get<std::string>().starts_with("No CDP on Linux: WebKitGTK has no Chrome DevTools"));
}

TEST_F(HealthRoutes, ConsoleIsAnHtmlPage) {
  td::test::Reply reply = http().get("/console");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(reply.body.find("<html"), std::string::npos);
}

// The log file the tail route reads, written by the test.
class LogTail : public HealthRoutes {
 protected:
  // The base SetUp has to be called by hand, since this one replaces it. Removing a file that does
  // not exist is not an error, so this also works when there is no log yet.
  void SetUp() override {
    HealthRoutes::SetUp();
    path_ = td::base::dirs_path("tessaren-desktop.log");
    std::filesystem::remove(path_);
  }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // bytes are in the file before the next request reads it.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // The query is given with its question mark, or empty for none.
  static nlohmann::json tail(const std::string& query) { return http().get("/logs/tail" + query).json(); }

  std::filesystem::path path_;
};

TEST_F(LogTail, WithoutAUsableOffsetAnswersTheLastWindow) {
  std::string log;
  // Stops at 100,001 bytes, more than the 65,536-byte window, so a full answer and a windowed one
  // differ.
  for (int i = 0; log.size() < 100'000; ++i) log += "line " + std::to_string(i) + "\n";
  write(log);
  // Zero, an offset past the end, and text that is not a non-negative number all count as no
  // offset.
  for (const char* query : {"", "?offset=0", "?offset=999999999", "?offset=abc", "?offset=-5", "?offset="}) {
    SCOPED_TRACE(query);
    nlohmann::json body = tail(query);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["size"], log.size());
    EXPECT_EQ(body["offset"], log.size());
    EXPECT_EQ(body["data"], log.substr(log.size() - 65'536));
  }
}

TEST_F(LogTail, FollowsNewBytesFromTheReturnedOffset) {
  write("first\n");
  nlohmann::json body = tail("");
  EXPECT_EQ(body["data"], "first\n");
  std::uint64_t offset = body["offset"];
  // An offset equal to the size means nothing new and gives empty data. One past the size would
  // give the last window again, so a client that polls must send back exactly what it was given.
  EXPECT_EQ(tail("?offset=" + std::to_string(offset))["data"], "");
  EXPECT_EQ(tail("?offset=" + std::to_string(offset))["offset"], offset);

  std::ofstream(path_, std::ios::binary | std::ios::app) << "second\n";
  body = tail("?offset=" + std::to_string(offset));
  EXPECT_EQ(body["data"], "second\n");
  // 6 bytes of "first\n" plus 7 of "second\n".
  EXPECT_EQ(body["offset"], 13);
  // Offset 3 is the "s" in "first"; had the second value counted, the data would be "ond\n".
  EXPECT_EQ(tail("?offset=3&offset=9")["data"], "st\nsecond\n");  // the first occurrence counts
}

// One answer carries at most 256 KiB; its offset is still the file's size, so the bytes the
// cap left out are not shown by the next call either.
TEST_F(LogTail, MoreThanOneAnswerHoldsReturnsTheFirstPartAndTheSize) {
  std::string log;
  for (int i = 0; log.size() < 600'000; ++i) log += "entry " + std::to_string(i) + " with some words\n";
  write(log);
  // Starts at 1 because 0 would ask for the last window instead of reading forward from an offset.
  nlohmann::json body = tail("?offset=1");
  EXPECT_EQ(body["size"], log.size());
  EXPECT_EQ(body["offset"], log.size());
  EXPECT_EQ(body["data"], log.substr(1, 262'144));
  std::ofstream(path_, std::ios::binary | std::ios::app) << "next\n";
  // Following on from the returned size gives just what was appended after that answer.
  EXPECT_EQ(tail("?offset=" + std::to_string(log.size()))["data"], "next\n");
}

// SetUp has removed the file. The offset goes back to 0 rather than staying at 10, so the client's
// next call starts afresh.
TEST_F(LogTail, AMissingLogAnswersEmpty) {
  nlohmann::json body = tail("?offset=10");
  // The hints are copied from the answer itself, so the comparison is exact for the other members
  // and also fails on an extra one.
  EXPECT_EQ(body, (nlohmann::json{{"_hints", body["_hints"]}, {"data", ""}, {"offset", 0}, {"ok", true}, {"size", 0}}));
}

TEST(ReadLogTail, TheCapMayEndInsideACharacter) {
  auto path = td::test::test_dir() / "utf8.log";
  // The literal is split after \xa9 because a hex escape takes in as many hex digits as follow,
  // and "c" and "d" are hex digits. The file holds 2 + 2 + 2 + 3 = 9 bytes.
  std::ofstream(path, std::ios::binary) << "ab\xc3\xa9" "cd\xe2\x82\xac";  // "ab", "é", "cd", "€"
  // Two bytes from offset 1 end inside "é": the bytes are returned as read, the offset is the size.
  auto first = td::control::routes::read_log_tail(path, 1, 64, 2);
  EXPECT_EQ(first.data, "b\xc3");
  EXPECT_EQ(first.offset, 9u);
  EXPECT_EQ(first.size, 9u);
  // Offset 6 is the first byte of "€", and a cap of 3 takes in the whole character, which also
  // ends the file.
  auto last = td::control::routes::read_log_tail(path, 6, 64, 3);
  EXPECT_EQ(last.data, "\xe2\x82\xac");
  EXPECT_EQ(last.offset, 9u);
}

}  // namespace
