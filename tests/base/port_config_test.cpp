#include "base/port_config.h"

#include <set>

#include <fmt/format.h>

#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "base/reuse_bind.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

constexpr const char* kDefaultFile =
    "{\n"
    "  \"code_server\": 7380,\n"
    "  \"proxy\": 47083,\n"
    "  \"control\": 47084,\n"
    "  \"cdp\": 47085,\n"
    "  \"hostname\": \"127.0.0.1\"\n"
    "}";

class PortConfigTest : public test::AppDataTest {
 protected:
  fs::path ports_file() const { return config() / "ports.json"; }
};

TEST_F(PortConfigTest, MissingFileGivesDefaultsWrittenInTheExactLayout) {
  EXPECT_EQ(PortConfig::load_from_disk(), PortConfig::defaults());
  EXPECT_EQ(slurp(ports_file()), kDefaultFile);
  const std::string line =
      "[ports] No ports.json found: using defaults: code_server=7380 proxy=47083 control=47084 "
      "cdp=47085";
  EXPECT_NE(log_text().find(line), std::string::npos) << log_text();

  // Found now: read without a further line.
  clear_log();
  EXPECT_EQ(PortConfig::load_from_disk(), PortConfig::defaults());
  EXPECT_FALSE(fs::exists(root_ / "test.log"));
}

TEST_F(PortConfigTest, SaveWritesThePrettyFormAndPagesGetTheCompactForm) {
  PortConfig c{1, 2, 3, 65535, "localhost"};
  ASSERT_TRUE(c.save());
  EXPECT_EQ(slurp(ports_file()),
            "{\n  \"code_server\": 1,\n  \"proxy\": 2,\n  \"control\": 3,\n  \"cdp\": 65535,\n"
            "  \"hostname\": \"localhost\"\n}");
  EXPECT_EQ(PortConfig::defaults().to_json_compact(),
            R"({"code_server":7380,"proxy":47083,"control":47084,"cdp":47085,"hostname":"127.0.0.1"})");
  EXPECT_EQ(PortConfig::load_from_disk(), c);
}

TEST(PortConfigParse, AcceptedAndInvalidForms) {
  const PortConfig sample{1, 2, 3, 4, "h"};
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"code_server":1,"proxy":2,"control":3,"cdp":4,"hostname":"h"})", true},
      {R"({"hostname":"h","cdp":4,"control":3,"proxy":2,"code_server":1})", true},
      {R"({"code_server":1,"proxy":2,"control":3,"cdp":4,"hostname":"h","extra":[1,{"a":1}],"extra":null})", true},
      {R"({"code_server":1,"proxy":2,"control":3,"cdp":4,"hostname":"h","x":{"proxy":9,"proxy":9}})", true},
      {R"([1,2,3,4,"h"])", true},
      {"\n [ 1 , 2 , 3 , 4 , \"h\" ] \n", true},
      {R"({"code_server":1,"proxy":2,"control":3,"cdp":4})", false},                     // no hostname
      {R"({"code_server":1,"proxy":2,"control":3,"cdp":4,"hostname":"h","proxy":2})", false},  // repeated
      {R"({"code_server":1,"proxy":65536,"control":3,"cdp":4,"hostname":"h"})", false},
      {R"({"code_server":1,"proxy":-1,"control":3,"cdp":4,"hostname":"h"})", false},
      {R"({"code_server":1,"proxy":2.0,"control":3,"cdp":4,"hostname":"h"})", false},
      {R"({"code_server":1,"proxy":"2","control":3,"cdp":4,"hostname":"h"})", false},
      {R"({"code_server":1,"proxy":2,"control":3,"cdp":4,"hostname":5})", false},
      {R"({"code_server":1,"proxy":2,"control":3,"cdp":4,"hostname":null})", false},
      {R"([1,2,3,4])", false},
      {R"([1,2,3,4,"h","x"])", false},
      {R"([1,2,3,"4","h"])", false},
      {R"("ports")", false},
      {"7380", false},
      {"", false},
      {R"({"code_server":1,"proxy":2,)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = PortConfig::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error());
    if (parsed && c.valid) {
      EXPECT_EQ(*parsed, sample);
    }
  }
  EXPECT_EQ(PortConfig::parse(R"({"code_server":1,"proxy":2,"control":3,"cdp":4,"hostname":"h","proxy":2})")
                .error(),
            "repeated member `proxy`");
  EXPECT_EQ(PortConfig::parse(R"({"code_server":1,"proxy":2,"control":3,"cdp":4})").error(),
            "missing member `hostname`");
}

TEST_F(PortConfigTest, InvalidFileIsKeptAsideAndTheDefaultsAreUsed) {
  fs::create_directories(config());
  const std::string damaged = R"({"code_server":1,"proxy":2,"control":3,"cdp":4})";
  spit(ports_file(), damaged);
  EXPECT_EQ(PortConfig::load_from_disk(), PortConfig::defaults());
  EXPECT_FALSE(fs::exists(ports_file()));  // not rewritten until the next save
  EXPECT_EQ(slurp(config() / "ports.json.bad"), damaged);
  std::string log = log_text();
  EXPECT_NE(log.find("[ports] ports.json is damaged (missing member `hostname`): kept it aside as " +
                     (config() / "ports.json.bad").string() + "; using the default ports"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("No ports.json found"), std::string::npos) << log;
}

TEST_F(PortConfigTest, ExtraMembersAreDroppedByTheNextSave) {
  fs::create_directories(config());
  spit(ports_file(),
       R"({"code_server":1,"proxy":2,"control":3,"cdp":4,"hostname":"h","note":"x"})");
  PortConfig c = PortConfig::load_from_disk();
  EXPECT_EQ(c, (PortConfig{1, 2, 3, 4, "h"}));
  ASSERT_TRUE(c.save());
  EXPECT_EQ(slurp(ports_file()).find("note"), std::string::npos);
}

TEST_F(PortConfigTest, RuntimeSetIsTheDefaultsUntilPublished) {
  // One test covers both sides of publication: the set cannot be unpublished.
  fs::create_directories(config());
  PortConfig on_disk{11, 12, 13, 14, "localhost"};
  ASSERT_TRUE(on_disk.save());
  ASSERT_FALSE(runtime_ports_ready());
  EXPECT_EQ(get_runtime_ports(), PortConfig::defaults());
  EXPECT_EQ(PortConfig::load(), on_disk);  // before publication: the file

  PortConfig published{21, 22, 23, 24, "127.0.0.1"};
  set_runtime_ports(published);
  EXPECT_TRUE(runtime_ports_ready());
  EXPECT_EQ(get_runtime_ports(), published);
  fs::remove(ports_file());
  EXPECT_EQ(PortConfig::load(), published);  // after: the published copy, no file access
  EXPECT_FALSE(fs::exists(ports_file()));
}

// --- resolution against real listeners on loopback ---

// Distinct ports that were free a moment ago (the system's choices for port 0, held together
// so that none repeats).
std::vector<uint16_t> free_ports(size_t n) {
  std::vector<UniqueFd> held;
  std::vector<uint16_t> out;
  while (out.size() < n) {
    auto l = reuse_bind_tcp_sync(uint16_t{0});
    if (!l) throw std::runtime_error(l.error());
    out.push_back(*local_port(l->get()));
    held.push_back(std::move(*l));
  }
  return out;
}

// Defaults on free ports, so that tests never depend on the real default ports.
// `spare` receives one more free port, distinct from the three defaults.
PortConfig free_defaults(std::optional<uint16_t> proxy = {}, std::optional<uint16_t> control = {},
                         std::optional<uint16_t> cdp = {}, uint16_t* spare = nullptr) {
  auto p = free_ports(4);
  if (spare) *spare = p[3];
  return PortConfig{7380, proxy.value_or(p[0]), control.value_or(p[1]), cdp.value_or(p[2]),
                    "127.0.0.1"};
}

// Keeps a port busy for the life of the object.
struct Busy {
  UniqueFd fd;
  uint16_t port;
  Busy() : fd(*reuse_bind_tcp_sync(uint16_t{0})), port(*local_port(fd.get())) {}
};

// Keeps [::1] of a port busy, 127.0.0.1 of it free (a page naming the port "localhost" would reach
// whoever listens there first).
struct BusyV6 {
  UniqueFd fd;
  uint16_t port = 0;
  BusyV6() {
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
      // A port the system picks free on 127.0.0.1, whose [::1] is then taken.
      const auto picked = local_port(reuse_bind_tcp_sync(uint16_t{0})->get());
      auto six = reuse_bind_v6_loopback(*picked);
      if (six && *six) {
        fd = std::move(*six);
        port = *picked;
      }
    }
  }
};

class ResolveTest : public test::AppDataTest {
 protected:
  size_t count_in_log(const std::string& needle) const {
    std::string log = log_text();
    size_t n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
      ++n;
    return n;
  }
};

TEST_F(ResolveTest, FreePortsAtTheirDefaultsStay) {
  PortConfig defaults = free_defaults();
  PortConfig c = defaults;
  EXPECT_TRUE(c.resolve_available(defaults).empty());
  EXPECT_EQ(c, defaults);
  EXPECT_FALSE(fs::exists(root_ / "test.log"));
}

TEST_F(ResolveTest, DriftedPortIsReclaimedWhenItsDefaultIsFreeAgain) {
  uint16_t drifted = 0;
  PortConfig defaults = free_defaults({}, {}, {}, &drifted);
  PortConfig c = defaults;
  c.control = drifted;
  auto changes = c.resolve_available(defaults);
  EXPECT_EQ(changes, (std::vector<PortChange>{{"control", drifted, defaults.control}}));
  EXPECT_EQ(c, defaults);
  EXPECT_EQ(count_in_log(fmt::format("[ports] RECLAIMED default {} for control (was drifted to {})",
                                     defaults.control, drifted)),
            1u)
      << log_text();
}

TEST_F(ResolveTest, DriftIsKeptWhileTheDefaultIsBusy) {
  Busy control_default;
  uint16_t drifted = 0;
  PortConfig defaults = free_defaults({}, control_default.port, {}, &drifted);
  PortConfig c = defaults;
  c.control = drifted;
  EXPECT_TRUE(c.resolve_available(defaults).empty());
  EXPECT_EQ(c.control, drifted);
  EXPECT_EQ(count_in_log(fmt::format("[ports] default {} for control still unusable: bind "
                                     "127.0.0.1:{}: Address already in use: keeping drift "
                                     "resolution",
                                     control_default.port, control_default.port)),
            1u)
      << log_text();
}

TEST_F(ResolveTest, BusyPortMovesToAFreshFreePort) {
  Busy held;
  PortConfig defaults = free_defaults({}, held.port);
  PortConfig c = defaults;
  auto changes = c.resolve_available(defaults);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "control");
  EXPECT_EQ(changes[0].old_port, held.port);
  EXPECT_EQ(changes[0].new_port, c.control);
  EXPECT_NE(c.control, held.port);
  EXPECT_NE(c.control, c.proxy);
  EXPECT_NE(c.control, c.cdp);
  EXPECT_TRUE(reuse_bind_tcp_sync(c.control)) << "the new port must be usable";
  EXPECT_EQ(count_in_log(fmt::format("[ports] control port {} unavailable (bind 127.0.0.1:{}: "
                                     "Address already in use), resolving to an ephemeral",
                                     held.port, held.port)),
            1u)
      << log_text();
}

// A port counts as free only when both loopback families are: one whose [::1] is held moves, and
// so does a default whose [::1] is held when a drifted port would go back to it.
TEST_F(ResolveTest, APortWhoseOtherFamilyIsHeldMovesAndIsNotReclaimed) {
  BusyV6 held;
  ASSERT_NE(held.port, 0);
  EXPECT_TRUE(reuse_bind_tcp_sync(held.port)) << "127.0.0.1 of it is free";
  PortConfig defaults = free_defaults(held.port);
  PortConfig c = defaults;
  auto changes = c.resolve_available(defaults);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "proxy");
  EXPECT_NE(c.proxy, held.port);
  EXPECT_TRUE(loopback_pair_trial(c.proxy)) << "both families of the new port are free";
  EXPECT_EQ(count_in_log(fmt::format("[ports] proxy port {} unavailable (bind [::1]:{}: Address already in use), "
                                     "resolving to an ephemeral",
                                     held.port, held.port)),
            1u)
      << log_text();

  uint16_t drifted = 0;
  PortConfig drift_defaults = free_defaults({}, held.port, {}, &drifted);
  PortConfig d = drift_defaults;
  d.control = drifted;
  EXPECT_TRUE(d.resolve_available(drift_defaults).empty());
  EXPECT_EQ(d.control, drifted);
  EXPECT_EQ(count_in_log(fmt::format("[ports] default {} for control still unusable: bind [::1]:{}: Address already "
                                     "in use: keeping drift resolution",
                                     held.port, held.port)),
            1u)
      << log_text();
}

// The trial handed in decides, and its failure text is what the log names (the program's names
// who holds the port).
TEST_F(ResolveTest, TheTrialHandedInDecidesAndItsTextIsLogged) {
  PortConfig defaults = free_defaults();
  const uint16_t refused = defaults.cdp;
  const PortTrial trial = [refused](uint16_t port) -> std::expected<uint16_t, std::string> {
    if (port == refused) return std::unexpected(std::string("held by uid 65534 (nobody)"));
    return loopback_pair_trial(port);
  };
  PortConfig c = defaults;
  auto changes = c.resolve_available(defaults, trial);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "cdp");
  EXPECT_EQ(count_in_log(fmt::format("[ports] cdp port {} unavailable (held by uid 65534 (nobody)), resolving to an "
                                     "ephemeral",
                                     refused)),
            1u)
      << log_text();
}

TEST_F(ResolveTest, RepeatedDriftedPortMovesTheLaterOneWithoutAnUnavailableLine) {
  Busy proxy_default, cdp_default;
  uint16_t shared = 0;
  PortConfig defaults = free_defaults(proxy_default.port, {}, cdp_default.port, &shared);
  PortConfig c = defaults;
  c.proxy = shared;
  c.cdp = shared;
  auto changes = c.resolve_available(defaults);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "cdp");
  EXPECT_EQ(changes[0].old_port, shared);
  EXPECT_EQ(c.proxy, shared);
  EXPECT_NE(c.cdp, shared);
  EXPECT_NE(c.cdp, c.control);
  EXPECT_EQ(count_in_log("unavailable"), 0u) << log_text();
  EXPECT_EQ(count_in_log("still unusable"), 2u) << log_text();
}

TEST_F(ResolveTest, CodeServerIsNeverComparedOrChanged) {
  PortConfig defaults = free_defaults();
  defaults.hostname = "example";
  PortConfig c = defaults;
  c.code_server = c.proxy;
  PortConfig before = c;
  EXPECT_TRUE(c.resolve_available(defaults).empty());
  EXPECT_EQ(c, before);
}

}  // namespace
}  // namespace td::base
