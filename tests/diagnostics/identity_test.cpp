// The runtime record and its publication to the cloud stand-in: the machine key, the record's
// members, the two PATCH requests of a success, a refusal, a refused connection and no session.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "cloud/cloud_service.h"
#include "cloud/session_files.h"
#include "core/diagnostics/diagnostics.h"
#include "diagnostics/ops/runtime_identity.h"
#include "support/fake_cloud.h"
#include "support/free_port.h"
#include "workspace/fake_tools.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;
using workspace::testing::WorkspaceEnv;

// Lower-casing comes first and replacement second: "Dev-Box.local" becomes "dev-box.local", and
// then the hyphen and the dot each turn into an underscore. Digits pass unchanged, and an empty
// name gives an empty key instead of a default.
TEST(RuntimeIdentity, MachineKeyLowersThenReplacesEachCharacter) {
  const struct {
    std::string name;
    std::string key;
  } cases[] = {
      {"Dev-Box.local", "dev_box_local"},
      {"my box", "my_box"},
      {"caf\xc3\xa9", "caf_"},       // one underscore per character, not per byte
      {"\xc3\x89QUIPE", "_quipe"},   // upper-case accented: lowered, then replaced
      {"ABC123", "abc123"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_key(c.name), c.key) << c.name;
}

TEST(RuntimeIdentity, RecordHoldsItsMembersInByteOrderAsNumbers) {
  base::PortConfig ports;
  // Only the control port is set, so the value checked below must come from the ports handed in
  // and not from the process-wide runtime ports.
  ports.control = 47184;
  const json record = runtime_record(ports, "1.2.3", base::system_clock());
  std::vector<std::string> names;
  // nlohmann's default object is an ordered map, so items() yields the names sorted by byte,
  // whatever order the record was filled in. Comparing the whole list makes a missing member fail
  // as well as an additional one.
  for (const auto& [name, value] : record.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"cdp", "code_server", "control", "host", "install_path", "instance_id",
                                              "pid", "proxy", "ts", "version"}));
  EXPECT_TRUE(record["control"].is_number());
  EXPECT_EQ(record["control"], 47184);
  EXPECT_TRUE(record["pid"].is_number());
  EXPECT_EQ(record["version"], "1.2.3");
  EXPECT_EQ(record["instance_id"], instance_id());
  // What follows the second hyphen is left open here. The equality above also needs instance_id()
  // to give the same text on every call within one process.
  EXPECT_TRUE(record["instance_id"].get<std::string>().starts_with("td-" + std::to_string(::getpid()) + "-"));
  EXPECT_FALSE(record["install_path"].get<std::string>().empty());
  // The time comes from the real clock, so only a lower bound can be checked.
  EXPECT_GT(record["ts"].get<std::uint64_t>(), 1'700'000'000u);
}

// Each test gets a fresh workspace and its own fake server. The server is built on env_'s root, so
// env_ is declared first and destroyed last.
class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = std::make_unique<test::FakeCloud>(env_.root());
    cloud::set_cloud_settings(cloud::CloudSettings{cloud_->base_url(), cloud_->base_url(), true});
  }
  // The settings are process-wide. They are reset while the server is still alive, because the
  // fixture's members are destroyed only after TearDown, so no later test inherits the address of
  // a server that has gone.
  void TearDown() override { cloud::set_cloud_settings(std::nullopt); }
  json patches() const {
    json out = json::array();
    // Requests of other methods are left out, so the sizes and indexes used by the tests count
    // only the PATCH requests, in the order in which requests() lists them.
    for (const json& request : cloud_->requests()) {
      if (request["method"] == "PATCH") out.push_back(request);
    }
    return out;
  }
  WorkspaceEnv env_;
  std::unique_ptr<test::FakeCloud> cloud_;
};

TEST_F(Publish, SuccessSendsTheRecordThenClearsTheOlderKey) {
  // The session must be on disk before the call: without a token publishing returns false and
  // sends nothing.
  cloud::write_token(cloud::session_file_path(), "tok-1");
  {
    // The stand-in's answer for the first request: 204 counts as published.
    cloud_->hook("script", {{"path", "/user/tessaren/settings"}, {"status", 204}, {"body", ""}, {"times", 1}});
  }
  ASSERT_TRUE(publish_runtime_identity_once("9.9.9", base::system_clock()));
  const json sent = patches();
  // This is an assertion and not an expectation because the lines below index both requests.
  ASSERT_EQ(sent.size(), 2u) << sent;
  const std::string key = machine_key(machine_name());
  const json first = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(first["key"], "tessaren.runtime." + key);
  // The record is encoded twice: the body is JSON whose "value" is itself JSON text. It therefore
  // takes a second parse to reach the members.
  ASSERT_TRUE(first["value"].is_string());
  const json record = json::parse(first["value"].get<std::string>());
  EXPECT_EQ(record["version"], "9.9.9");
  EXPECT_EQ(record["control"], base::get_runtime_ports().control);
  EXPECT_EQ(first["value"].get<std::string>(), record.dump());  // compact text
  EXPECT_EQ(sent[0]["headers"]["cookie"], "session_token=tok-1");
  EXPECT_EQ(sent[0]["headers"]["user-agent"], "tessaren-desktop");
  const json second = json::parse(sent[1]["body"].get<std::string>());
  // The older key has the machine key in the middle and not at the end, and a null value is what
  // clears it.
  EXPECT_EQ(second, (json{{"key", "desktop.runtime." + key + ".tessaren"}, {"value", nullptr}}));
  EXPECT_NE(env_.log().find(fmt::format("[runtime-kv] published tessaren.runtime.{} (control={}, instance={})", key,
                                        base::get_runtime_ports().control, instance_id())),
            std::string::npos)
      << env_.log();
  // The session token travels in the cookie and must not reach the log.
  EXPECT_EQ(env_.log().find("tok-1"), std::string::npos);
}

TEST_F(Publish, RefusalAndUnreachableCloudAreLoggedForTheRetry) {
  // The token is stored with a line end, and the cookie checked below carries it without one. A
  // line end inside a header value would break the request.
  cloud::write_token(cloud::session_file_path(), "tok-2\n");
  cloud_->hook("script", {{"path", "/user/tessaren/settings"}, {"status", 401}, {"body", "{}"}, {"times", 1}});
  EXPECT_FALSE(publish_runtime_identity_once("1", base::system_clock()));
  EXPECT_NE(env_.log().find("[runtime-kv] publish rejected: HTTP 401 Unauthorized, will retry"), std::string::npos)
      << env_.log();
  // The older key is cleared only after the new record was accepted, so a refusal leaves the older
  // entry untouched.
  ASSERT_EQ(patches().size(), 1u);  // nothing follows a refusal
  EXPECT_EQ(patches()[0]["headers"]["cookie"], "session_token=tok-2");
  // The standard phrase of the code, not the server's own words.
  cloud_->hook("script", {{"path", "/user/tessaren/settings"}, {"status", 500}, {"reason", "Oops"}, {"body", "{}"}, {"times", 1}});
  EXPECT_FALSE(publish_runtime_identity_once("1", base::system_clock()));
  EXPECT_NE(env_.log().find("[runtime-kv] publish rejected: HTTP 500 Internal Server Error, will retry"),
            std::string::npos)
      << env_.log();

  // Nothing listens on a port just reported free, so the connection is refused and no HTTP status
  // exists. This is the "failed" message, as opposed to "rejected".
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  cloud::set_cloud_settings(cloud::CloudSettings{closed, closed, true});
  EXPECT_FALSE(publish_runtime_identity_once("1", base::system_clock()));
  EXPECT_NE(env_.log().find("[runtime-kv] publish failed: "), std::string::npos) << env_.log();
  EXPECT_NE(env_.log().find(", will retry"), std::string::npos);
}

TEST_F(Publish, WithoutASessionNothingIsSentOrLogged) {
  // An empty file and one holding only white space both count as no session.
  for (const std::string content : {"", "  \n\t"}) {
    workspace::testing::write_file(cloud::session_file_path(), content);
    EXPECT_FALSE(publish_runtime_identity_once("1", base::system_clock()));
  }
  EXPECT_TRUE(patches().empty());
  EXPECT_EQ(env_.log().find("[runtime-kv]"), std::string::npos) << env_.log();
}

}  // namespace
}  // namespace td::diagnostics
