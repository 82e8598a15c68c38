/*
 * Sends HTTP requests to the port routes and checks both the JSON replies and what is left in
 * ports.json. One harness serves all the fixture's tests, so the saved file, the port map and the
 * installed dock wire are shared state that is put back around each test. A save is checked by
 * reading the file back, while the ports in force come from get_runtime_ports and must stay as
 * they were. The last test skips HTTP and passes hand-made JSON straight to label_widget_ports.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/port_config.h"
#include "base/port_map.h"
#include "control/dispatch_harness.h"
#include "control/dock_wire.h"
#include "control/port_routes.h"

namespace {

using td::test::DispatchHarness;

// Keeps one server for the whole suite and resets around it, so a test may change the file, the
// map or the wire without undoing it itself.
class PortRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness_ = new DispatchHarness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    // remove_all rather than remove, because AFailedSaveIsReported leaves a directory with a child
    // at this path.
    std::filesystem::remove_all(ports_file());
    td::base::port_map().reset();
    td::control::routes::install_port_routes(program_wire_);
  }
  // The same reset runs afterwards, so a fake map or wire installed by the last test does not stay
  // in place for other suites in the process.
  void TearDown() override { SetUp(); }

  // The program's own wire: no page answers it in these tests.
  static inline const td::control::DockWire program_wire_{};

  static std::filesystem::path ports_file() { return td::base::dirs_path("ports.json"); }
  // A parse failure is recorded without stopping the test, since a fatal assertion cannot be used
  // in a function that returns a value; the default set is returned instead.
  static td::base::PortConfig saved() {
    std::ifstream in(ports_file());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = td::base::PortConfig::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(td::base::PortConfig{});
  }
  // A failed assertion here ends only this helper: the calling test is marked failed but runs on.
  static void save(const td::base::PortConfig& ports) { ASSERT_TRUE(ports.save().has_value()); }
  // Read in binary so that a before-and-after comparison covers the exact bytes, line ends
  // included.
  static std::string file_text() {
    std::ifstream in(ports_file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static DispatchHarness& http() { return *harness_; }
  static DispatchHarness* harness_;
};
DispatchHarness* PortRoutes::harness_ = nullptr;

TEST_F(PortRoutes, PortsAnswersTheSetInForce) {
  // The expected values come from the running process; SetUp has deleted the file, so they cannot
  // come from there.
  td::base::PortConfig ports = td::base::get_runtime_ports();
  nlohmann::json body = http().get("/ports").json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["code_server"], ports.code_server);
  EXPECT_EQ(body["proxy"], ports.proxy);
  EXPECT_EQ(body["control"], ports.control);
  EXPECT_EQ(body["cdp"], ports.cdp);
  EXPECT_EQ(body["hostname"], ports.hostname);
  EXPECT_EQ(body["_hints"]["related"], (nlohmann::json{"/ports/all", "/health", "/cdp-info"}));
}

TEST_F(PortRoutes, SetWritesTheFileForTheNextLaunchOnly) {
  td::base::PortConfig before;
  before.code_server = 7390;
  before.hostname = "localhost";
  save(before);

  nlohmann::json body = http().post("/ports/set", R"({"control": 47090})").json();
  EXPECT_EQ(body, (nlohmann::json{{"applies", "next launch"}, {"ok", true}}));
  // Only control changes: code_server 7390 has to survive from the saved file, which shows that
  // the request is merged into the saved set rather than replacing it.
  td::base::PortConfig after = before;
  after.control = 47090;
  EXPECT_EQ(saved(), after);
  EXPECT_EQ(http().get("/ports").json()["control"], td::base::get_runtime_ports().control);
  // Without this, the line above would also pass if the save had changed the running ports, as
  // both sides would then read 47090.
  EXPECT_NE(td::base::get_runtime_ports().control, 47090);
  EXPECT_TRUE(td::test::wait_for_log(
      "[ports] saved via /ports/set: code_server=7390 proxy=47083 control=47090 cdp=47085 host=localhost "
      "(applies next launch)"));
}

// Each member that is a port from 0 to 65535, or a text host name, is saved; any other member is
// skipped and the rest saved; a body that is not an object writes the saved set back unchanged.
// The page command set_ports takes members the same way (tests/app/command_table_test.cpp).
TEST_F(PortRoutes, SetSavesTheGoodMembersAndSkipsTheRest) {
  td::base::PortConfig before;
  before.code_server = 7390;
  before.hostname = "localhost";
  // change makes the expected edits on a copy of the starting set; the none lambda stands for a
  // body that alters nothing.
  struct Case {
    std::string body;
    std::function<void(td::base::PortConfig&)> change;
  };
  const auto none = [](td::base::PortConfig&) {};
  // Bad members are dropped one by one: with control 70000 and cdp 47099, only cdp is saved. 0 and
  // 65535 are the accepted ends of the range. 18446744073709551615 is 2^64-1, whose low 16 bits
  // are 65535, so a careless narrowing would turn it into a valid port.
  const Case cases[] = {
      {"", none},
      {"not json", none},
      {"[47090]", none},
      {"null", none},
      {"7", none},
      {"{}", none},
      {R"({"other": "kept out"})", none},
      {R"({"proxy": 0})", [](auto& p) { p.proxy = 0; }},
      {R"({"proxy": 1, "cdp": 65535})", [](auto& p) { p.proxy = 1; p.cdp = 65535; }},
      {R"({"control": 70000, "cdp": 47099})", [](auto& p) { p.cdp = 47099; }},
      {R"({"proxy": -1, "control": 47090})", [](auto& p) { p.control = 47090; }},
      {R"({"proxy": 4.5, "code_server": 7391})", [](auto& p) { p.code_server = 7391; }},
      {R"({"proxy": "80", "cdp": null, "control": true, "code_server": 18446744073709551615})", none},
      {R"({"hostname": "127.0.0.1", "proxy": 41000})", [](auto& p) { p.hostname = "127.0.0.1"; p.proxy = 41000; }},
      {R"({"hostname": 5, "proxy": 41000})", [](auto& p) { p.proxy = 41000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Saved afresh for each case, so that one case's changes do not leak into the next.
    save(before);
    // Moved back an hour so that a rewrite gives a clearly different time even on a file system
    // with coarse timestamps.
    std::filesystem::last_write_time(ports_file(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // Read back rather than reusing the value just set, because the file system may round it.
    const auto written_before = std::filesystem::last_write_time(ports_file());
    EXPECT_EQ(http().post("/ports/set", c.body).json(), (nlohmann::json{{"applies", "next launch"}, {"ok", true}}));
    td::base::PortConfig after = before;
    c.change(after);
    EXPECT_EQ(saved(), after);
    // Written whole even when nothing changed.
    EXPECT_NE(std::filesystem::last_write_time(ports_file()), written_before);
  }
}

// Guards against an unsafe host name: only our loopback names are saved, and nothing of a request
// naming another is.
TEST_F(PortRoutes, SetRefusesAHostNameThatIsNotOurLoopbackAndWritesNothing) {
  td::base::PortConfig before;
  before.hostname = "localhost";
  save(before);
  const std::string file_before = file_text();
  for (const char* host : {"127.0.0.2", "example.com", "localhost\nforged line", ""}) {
    SCOPED_TRACE(host);
    // dump escapes the line break, so the body is valid JSON and the refusal is about the name,
    // not a parse error.
    const std::string body = nlohmann::json{{"hostname", host}, {"proxy", 41000}}.dump();
    EXPECT_EQ(http().post("/ports/set", body).json(),
              (nlohmann::json{{"error", "hostname must be a loopback host name: 127.0.0.1 or localhost"}, {"ok", false}}));
    EXPECT_EQ(file_text(), file_before);
  }
}

TEST_F(PortRoutes, AFailedSaveIsReported) {
  // A non-empty directory where the file belongs makes the write fail, whether the file is opened
  // directly or renamed into place.
  std::filesystem::create_directories(ports_file() / "in-the-way");
  nlohmann::json body = http().post("/ports/set", R"({"control": 47090})").json();
  EXPECT_EQ(body["ok"], false);
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

TEST_F(PortRoutes, CheckTriesToBindTheLoopbackPort) {
  td::test::PortHolder busy;
  std::uint16_t free = td::test::free_port();
  struct Case {
    std::string body;
    std::uint16_t port;
    bool available;
  };
  // The harness's own port counts as in use like any other held port. A missing member, a body
  // that is not JSON and the text "80" are all taken as port 0, which can be bound because the
  // system then picks a free port.
  for (const Case& c : {Case{"{\"port\": " + std::to_string(busy.port()) + "}", busy.port(), false},
                        Case{"{\"port\": " + std::to_string(http().port()) + "}", http().port(), false},
                        Case{"{\"port\": " + std::to_string(free) + "}", free, true},
                        Case{"{\"port\": 0}", 0, true}, Case{"{}", 0, true}, Case{"garbage", 0, true},
                        Case{"{\"port\": \"80\"}", 0, true}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(http().post("/ports/check", c.body).json(),
              (nlohmann::json{{"available", c.available}, {"in_use", !c.available}, {"ok", true}, {"port", c.port}}));
  }
  // The port is reduced to 16 bits here, 70000 - 65536 = 4464, whereas /ports/set skips such a
  // number. Only the port is checked, as whether 4464 is free depends on the machine.
  EXPECT_EQ(http().post("/ports/check", R"({"port": 70000})").json()["port"], 4464);
}

// Fakes of the live port map and the dock wire.
boost::asio::awaitable<td::base::PortMapRead> fake_port_map() {
  // One row without a known service and one already named, so the test can tell a relabelled row
  // from one left alone.
  co_return nlohmann::json{{"ok", true},
                           {"backend",
                            {{{"port", 9100}, {"service", "Unknown service"}, {"description", "?"}},
                             {{"port", 8820}, {"service", "Snapreel"}, {"description", "viewer"}}}}};
}
boost::asio::awaitable<nlohmann::json> fake_widgets(td::control::SharedApp, std::string action, nlohmann::json args,
                                                    std::chrono::seconds limit) {
  // These pin what the route asks of the dock. They are EXPECT and not ASSERT because a coroutine
  // cannot contain the plain return that ASSERT expands to.
  EXPECT_EQ(action, "widgets");
  EXPECT_EQ(args, (nlohmann::json{{"op", "list"}}));
  EXPECT_EQ(limit, std::chrono::seconds(4));
  // The list sits under "data" here, while the direct test of label_widget_ports below passes
  // "widgets" at the top level.
  co_return nlohmann::json{{"data",
                            {{"widgets",
                              {{{"name", "Clock"}, {"port", 9100}, {"status", "live"}},
                               {{"name", "Viewer"}, {"port", 8820}, {"status", "live"}}}}}}};
}

TEST_F(PortRoutes, AllLabelsWidgetPortsAndAddsHints) {
  td::base::port_map().install({&fake_port_map});
  // Static so that the wire outlives this test body; TearDown installs the fixture's own wire
  // again.
  static const td::control::DockWire widgets{&fake_widgets};
  td::control::routes::install_port_routes(widgets);
  nlohmann::json body = http().get("/ports/all").json();
  EXPECT_EQ(body["backend"][0]["service"], "Widget: Clock");
  // Viewer is live on port 8820, but a row that already has a service name keeps it.
  EXPECT_EQ(body["backend"][1]["service"], "Snapreel");
  EXPECT_EQ(body["_hints"]["related"], (nlohmann::json{"/ports", "/health"}));
}

TEST_F(PortRoutes, AllWithoutThePortMapSaysSo) {
  // SetUp has reset the port map and nothing is installed here, so the route must answer with an
  // error and still add its hints.
  nlohmann::json body = http().get("/ports/all").json();
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "the live port map is not available in this build");
  EXPECT_TRUE(body.contains("_hints"));
}

TEST(LabelWidgetPorts, OnlyUnnamedOrWidgetPortsOfOpenWidgetsAreRenamed) {
  nlohmann::json map = {{"backend",
                         {{{"port", 1}, {"service", "Unknown service"}, {"description", "d"}},
                          {{"port", 2}, {"service", "Widget: Old"}, {"description", "d"}},
                          {{"port", 3}, {"service", "KiCad bridge"}, {"description", "d"}},
                          {{"port", 4}, {"service", "Unknown service"}, {"description", "d"}},
                          {{"port", 5}, {"service", "Unknown service"}, {"description", "d"}},
                          {{"port", 6}, {"service", "Unknown service"}, {"description", "d"}}}}};
  // Each port tries one rule: 1 has no name and gets the fallback "widget"; 2 is still starting,
  // which counts as open, and replaces an older widget label; 3 belongs to a named service; 4 is
  // closed; 5 has no status and is not taken as open; 6 is listed twice and the later entry wins.
  nlohmann::json reply = {{"widgets",
                           {{{"port", 1}, {"status", "live"}},
                            {{"port", 2}, {"status", "starting"}, {"name", "New"}},
                            {{"port", 3}, {"status", "live"}, {"name", "Sneaky"}},
                            {{"port", 4}, {"status", "closed"}, {"name", "Closed"}},
                            {{"port", 5}, {"name", "No status"}},
                            {{"port", 6}, {"status", "live"}, {"name", "First"}},
                            {{"port", 6}, {"status", "live"}, {"name", "Second"}}}}};
  td::control::routes::label_widget_ports(map, reply);
  const auto& rows = map["backend"];
  EXPECT_EQ(rows[0]["service"], "Widget: widget");
  EXPECT_EQ(rows[0]["description"],
            "A Tessaren widget's server (the small live panels in the title bar), running inside the workspace.");
  EXPECT_EQ(rows[1]["service"], "Widget: New");
  EXPECT_EQ(rows[2]["service"], "KiCad bridge");
  EXPECT_EQ(rows[2]["description"], "d");
  EXPECT_EQ(rows[3]["service"], "Unknown service");
  EXPECT_EQ(rows[4]["service"], "Unknown service");
  EXPECT_EQ(rows[5]["service"], "Widget: Second");

  // The labelled map is the baseline: an error reply, or one whose data holds no widget list, must
  // neither throw nor undo the labels.
  nlohmann::json unchanged = map;
  td::control::routes::label_widget_ports(map, {{"ok", false}, {"error", "the dock did not report back within 4s"}});
  td::control::routes::label_widget_ports(map, {{"data", {{"other", 1}}}});
  EXPECT_EQ(map, unchanged);
}

}  // namespace
