// The workspace diagnostics: masking, the environment, disk and journal answers as tables, and
// the four /container routes over real HTTP with the fake root helper as the machine.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "diagnostics/ops/container_readers.h"
#include "net/http_server.h"
#include "workspace/services_surroundings.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;
using workspace::testing::ScriptedMachine;

// A name is sensitive when it contains a word such as KEY, TOKEN, PASSWORD or SECRET in any case,
// even inside another word, hence MONKEY. Values of up to 8 bytes are hidden whole; longer ones
// show four characters at each end. The limit counts bytes but the cuts count characters: six
// accented letters are 12 bytes, so they are not hidden whole, and the two groups of four overlap.
TEST(ContainerReaders, MaskingFollowsTheNameAndKeepsWholeCharacters) {
  const struct {
    std::string name, value, shown;
  } cases[] = {
      {"SSH_KEY_PATH", "/home/velk/.ssh/id", "/hom...h/id"},
      {"PASSWORD", "12345678", "****"},
      {"TOKEN", "", "****"},
      {"api_key", "123456789", "1234...6789"},
      {"MONKEY", "bananas-and-more", "bana...more"},
      {"GitHub_Token", "ghp_abcdefgh", "ghp_...efgh"},
      {"PATH", "/usr/bin:/bin", "/usr/bin:/bin"},
      {"MY_SECRET", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_env_value(c.name, c.value), c.shown) << c.name;
}

// Each line is split at its first equals sign, so "A=x=y" gives "x=y", and a carriage return at
// the end is dropped. Six lines hold an equals sign, but B occurs twice, so the count is 5: it
// counts the variables kept and not the lines read.
TEST(ContainerReaders, EnvironmentSkipsLinesWithoutEqualsAndKeepsTheLaterOfTwo) {
  const json answer =
      env_answer("B=2\r\ncontinued line\nA=x=y\nB=3\nApi_Key=abcdefghij\nC=4\r\nnext=line=here\n");
  EXPECT_EQ(answer, (json{{"count", 5},
                          {"ok", true},
                          {"vars",
                           {{"A", "x=y"}, {"Api_Key", "abcd...ghij"}, {"B", "3"}, {"C", "4"}, {"next", "line=here"}}}}));
  // Without variables "vars" is still an object and not null.
  EXPECT_EQ(env_answer(""), (json{{"count", 0}, {"ok", true}, {"vars", json::object()}}));
}

// The first line holds the used and total bytes, and the last line holds the size of the home
// folder. Each figure is read by itself: one that is missing or not a number becomes 0 and leaves
// the others valid, as in the row where only 7 survives. A leading plus sign and surrounding white
// space are accepted.
TEST(ContainerReaders, DiskFiguresFromDfAndDu) {
  const struct {
    std::string output;
    std::uint64_t used, total, home;
  } cases[] = {
      {"  5368709120 10737418240\n---\n1048576\n", 5368709120u, 10737418240u, 1048576u},
      {"+12 +34\n---\n+56\r\n", 12, 34, 56},
      {"garbage\n---\n", 0, 0, 0},  // du printed nothing: the last line is the separator
      {"", 0, 0, 0},
      {"7\n---\nnot-a-number\n", 7, 0, 0},
  };
  for (const auto& c : cases) {
    const json a = disk_answer(c.output);
    EXPECT_EQ(a["fs_used_bytes"], c.used) << c.output;
    EXPECT_EQ(a["fs_total_bytes"], c.total) << c.output;
    EXPECT_EQ(a["home_bytes"], c.home) << c.output;
    // The division drops the remainder, so 34 bytes are 0 MB.
    EXPECT_EQ(a["fs_total_mb"], c.total / 1048576) << c.output;
    EXPECT_EQ(a["runtime"], "nspawn");
  }
  EXPECT_EQ(disk_answer("1 10737418240\n---\n0\n")["fs_total_mb"], 10240);
}

// The count must fit 32 bits without a sign; 4294967296 is one too large and falls back to 100, as
// do negative values and text. Zero is a valid count and not a request for the default. The last
// of two values wins. Percent escapes are not decoded: "%32" would otherwise read as 2.
TEST(ContainerReaders, JournalLineCount) {
  const struct {
    std::string query;
    std::uint32_t lines;
  } cases[] = {{"", 100},          {"lines=25", 25},       {"lines=abc", 100},      {"lines=-5", 100},
               {"lines=0", 0},     {"lines=+7", 7},        {"lines=4294967295", 4294967295u},
               {"lines=4294967296", 100},                   {"lines=1&lines=9", 9}, {"x=1&lines", 100},
               {"lines=%32", 100}};
  for (const auto& c : cases) EXPECT_EQ(journal_lines(c.query), c.lines) << c.query;
  // The user's journal is tried first with its error output discarded. Only if that command fails
  // does the system journal answer, and its errors stay visible.
  EXPECT_EQ(journal_command(25),
            "journalctl --user -u code-server --no-pager -n 25 2>/dev/null || journalctl -u code-server --no-pager -n 25");
}

// The harness is shared by the whole suite and the routes are installed once. The tests that read
// from the workspace each create a ScriptedMachine of their own, so the scripted answers are not
// shared.
class ContainerRoutes : public ::testing::Test {
 protected:
  // The answer's "_hints", taken out of it.
  static json take_hints(json& answer) {
    // The hints are removed from the caller's object, so the rest can be compared exactly. An
    // answer without hints gives null, which then fails the comparison.
    json hints = answer.value("_hints", json());
    answer.erase("_hints");
    return hints;
  }
  static json env_hints() {
    return {{"note", "Container environment variables (sensitive values masked). Check for VELK_FERRIN_URL, "
                     "VSCODE_PROXY_URI, VELK_DESKTOP_MODE."},
            {"related", {"/container/logs", "/container-status", "/diagnostics/all"}}};
  }
  static void SetUpTestSuite() {
    harness_ = new test::DispatchHarness();
    install_container_routes();
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  static test::DispatchHarness* harness_;
};
test::DispatchHarness* ContainerRoutes::harness_ = nullptr;

TEST_F(ContainerRoutes, ReadersAnswerFromTheWorkspace) {
  ScriptedMachine m;
  // The backslashes are doubled so that the shell's printf, and not the C++ compiler, makes the
  // line ends. The journal rule names "-n 25", so it answers only if the number in the query
  // reached the command.
  m.rules(
      "if on 'env | sort'; then printf 'HOME=/home/velk\\nGITHUB_TOKEN=ghp_0123456789\\n'; exit 0; fi\n"
      "if on 'df -B1'; then printf '2048 10737418240\\n---\\n4096\\n'; exit 0; fi\n"
      "if on 'journalctl --user -u code-server --no-pager -n 25'; then printf '\\n  line one\\nline two  \\n'; exit 0; "
      "fi\n");
  json env = harness_->get("/container/env").json();
  EXPECT_EQ(take_hints(env), env_hints());
  EXPECT_EQ(env, (json{{"count", 2}, {"ok", true}, {"vars", {{"GITHUB_TOKEN", "ghp_...6789"}, {"HOME", "/home/velk"}}}}));
  json disk = harness_->get("/container/disk").json();
  EXPECT_EQ(take_hints(disk),
            (json{{"note", "Workspace disk usage breakdown. A large writable footprint may mean it is time to clean up."},
                  {"related", {"/container-stats", "/container-status", "/workspace/health"}}}));
  EXPECT_EQ(disk, (json{{"fs_total_bytes", 10737418240u}, {"fs_total_mb", 10240}, {"fs_used_bytes", 2048},
                        {"fs_used_mb", 0}, {"home_bytes", 4096}, {"home_mb", 0}, {"ok", true}, {"runtime", "nspawn"}}));
  json logs = harness_->get("/container/logs?lines=25").json();
  EXPECT_EQ(take_hints(logs),
            (json{{"note", "Tail container logs. Pass ?lines=N to control count (default 100). Includes both stdout and "
                           "stderr."},
                  {"related", {"/container-status", "/container/env", "/container-stats"}}}));
  // White space is trimmed at both ends of the whole output, while the line end between the two
  // lines stays.
  EXPECT_EQ(logs, (json{{"lines", 25}, {"ok", true}, {"output", "line one\nline two"}, {"runtime", "nspawn"}}));
}

TEST_F(ContainerRoutes, FailuresOfTheWorkspaceAreAnsweredInTheBody) {
  ScriptedMachine m;
  // This rule has no condition, so every command fails alike and each reader must report the
  // failure under its own prefix.
  m.rules("echo 'machine gone' >&2; exit 1\n");
  for (const auto& [path, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"/container/env", "Cannot read env: "},
           {"/container/disk", "wsl disk read failed: "},
           {"/container/logs", "wsl log read failed: "}}) {
    const auto reply = harness_->get(path);
    // A failing workspace is no HTTP error: the status stays 200, and callers have to look at
    // "ok".
    EXPECT_EQ(reply.status, 200) << path;
    const json answer = reply.json();
    EXPECT_EQ(answer["ok"], false) << path << answer;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(prefix)) << path << answer;
    // A failure is the reader's own object, and carries the route's hints all the same.
    EXPECT_EQ(answer["_hints"]["related"].size(), 3u) << path << answer;
  }
  json env = harness_->get("/container/env").json();
  EXPECT_EQ(take_hints(env), env_hints());
}

TEST_F(ContainerRoutes, PortsNameCodeServerAndWhetherItAnswers) {
  // The runtime ports are process-wide, so they are saved here and put back at the end for the
  // tests that follow.
  const base::PortConfig before = base::get_runtime_ports();
  // A listener on the port: it answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
  // then reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough for the accessibility check. The kernel completes connections from the
  // queue without accept being called.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  base::PortConfig ports = before;
  ports.code_server = ntohs(address.sin_port);
  base::set_runtime_ports(ports);
  // The host port follows the runtime ports, while the container port is 8080 regardless of them.
  EXPECT_EQ(harness_->get("/container/ports").json(),
            (json{{"_hints",
                   {{"note", "Published container port mappings with live accessibility check. Use /ports for the TD "
                             "control API ports."},
                    {"related", {"/ports", "/container-status", "/container/env"}}}},
                  {"ok", true},
                  {"ports", {{{"accessible", true}, {"container_port", 8080}, {"host_port", ports.code_server},
                              {"name", "code-server"}}}}}));
  ::close(fd);
  // Nothing listens now.
  EXPECT_EQ(harness_->get("/container/ports").json()["ports"][0]["accessible"], false);
  base::set_runtime_ports(before);
}

}  // namespace
}  // namespace td::diagnostics
