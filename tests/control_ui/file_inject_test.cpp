// POST /files/inject over loopback: small files through the editor's exec route (a stand-in that
// records the command), larger ones (and small ones when that route cannot be used) through the
// fake root helper, whose standard input the test reads back.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "control/dispatch_harness.h"
#include "control_ui/file_inject.h"
#include "control_ui/ui_routes.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/fake_tools.h"
#include "workspace/test_runner.h"

namespace {

using nlohmann::json;
using td::test::DispatchHarness;
using td::workspace::RouteResult;

// Bytes of every value, so a lost or changed byte shows.
std::string bytes_of(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 256);
  return out;
}

class FileInject : public ::testing::Test {
 protected:
  // The route's owner writes small files through the running test's editor route.
  static void SetUpTestSuite() {
    td::test::test_dir();
    route_ = new td::control::ui::FileInjectRoute(
        {.runner = td::workspace::testing::new_test_runner(td::base::system_clock()),
         .editor_route = {.run = [](const std::string& command, uint64_t limit) { return current_->routed(command, limit); }}});
    td::control::ui::install_file_inject_route(*route_);
    harness_ = new DispatchHarness();
  }
  static void TearDownTestSuite() { delete harness_; }
  void SetUp() override {
    env_ = std::make_unique<td::workspace::testing::WorkspaceEnv>();
    env_->capture_stdin();
    commands_.clear();
    route_answer_ = RouteResult::output("");
    current_ = this;
  }
  void TearDown() override {
    current_ = nullptr;
    env_.reset();
  }
  RouteResult routed(const std::string& command, uint64_t limit) {
    commands_.push_back(command);
    EXPECT_EQ(limit, 60u);
    return route_answer_;
  }
  static td::test::Reply inject(const json& body) { return harness_->post("/files/inject", body.dump()); }

  static DispatchHarness* harness_;
  // Never freed: the route table keeps it for the rest of the test program.
  static td::control::ui::FileInjectRoute* route_;
  static FileInject* current_;
  std::unique_ptr<td::workspace::testing::WorkspaceEnv> env_;
  std::vector<std::string> commands_;
  RouteResult route_answer_;
};
DispatchHarness* FileInject::harness_ = nullptr;
td::control::ui::FileInjectRoute* FileInject::route_ = nullptr;
FileInject* FileInject::current_ = nullptr;

TEST_F(FileInject, LargeFileGoesOverTheHelpersInputUnderAQuotedName) {
  const std::string name = "it's $(touch pwned) `id`.bin";
  const std::string data = bytes_of(49'153);
  const auto reply = inject({{"subdir", "in box"}, {"files", {{{"name", name}, {"data", td::base::base64_encode(data)}}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string path = "/home/velk/project/in box/" + name;
  EXPECT_EQ(reply.json()["written"], (json{{{"name", name}, {"path", path}, {"size", 49'153}}}));
  EXPECT_EQ(reply.json()["projectDir"], "/home/velk/project");
  EXPECT_TRUE(commands_.empty());
  const auto calls = env_->helper_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            "-d Velk-Workspace -u velk --exec bash -c mkdir -p '/home/velk/project/in box' && cat > "
            "'/home/velk/project/in box/it'\\''s $(touch pwned) `id`.bin'");
  EXPECT_TRUE(env_->helper_stdin(1) == data) << "the bytes on the helper's standard input differ";
}

TEST_F(FileInject, SmallFileIsOneExecRouteCommand) {
  const std::string data = bytes_of(49'152);
  const auto reply = inject({{"files", {{{"name", "a'b"}, {"data", td::base::base64_encode(data)}}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["subdir"], "downloads");
  ASSERT_EQ(commands_.size(), 1u);
  const std::string expected = "mkdir -p '/home/velk/project/downloads' && printf %s '" +
                               td::base::base64_encode(data) + "' | base64 -d > '/home/velk/project/downloads/a'\\''b'";
  EXPECT_TRUE(commands_[0] == expected) << commands_[0].substr(0, 120);
  EXPECT_TRUE(env_->helper_calls().empty());

  // The exec route cannot be used: the helper writes it instead, with the same answer.
  route_answer_ = RouteResult::unusable(RouteResult::Unusable::unanswered);
  const auto fallback = inject({{"files", {{{"name", "small"}, {"data", td::base::base64_encode("hi")}}}}});
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(env_->helper_stdin(1), "hi");
  // The exec route's failure is the write's.
  route_answer_ = RouteResult::failure("exit 1: disk full");
  const auto failed = inject({{"files", {{{"name", "f"}, {"data", ""}}}}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["error"], "write 'f': exit 1: disk full");
  EXPECT_EQ(failed.json()["ok"], false);
}

TEST_F(FileInject, RefusalsAndPartialWrites) {
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"subdir": "../x", "files": []})", 400, "invalid subdir '../x'"},
      {R"({"subdir": "", "files": []})", 400, "invalid subdir ''"},
      {R"({"subdir": "a:b", "files": []})", 400, "invalid subdir 'a:b'"},
      {R"({"subdir": "nul\u0000x", "files": []})", 400, std::string("invalid subdir 'nul\0x'", 22)},
      {R"({"files": [{"name": "a/b"}]})", 400, "invalid file name 'a/b'"},
      {R"({"files": [{"name": ".."}]})", 400, "invalid file name '..'"},
      {R"({"files": [{"data": "aGk="}]})", 400, "invalid file name ''"},
      {R"({"files": [{"name": "x", "data": "a"}]})", 400, "base64 decode 'x': "},
      {R"({"subdir": "s"})", 400, "missing 'files' array"},
      {"not json", 400, "missing 'files' array"},
  };
  for (const auto& c : cases) {
    const auto reply = harness_->post("/files/inject", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.json()["ok"], false) << c.body;
    EXPECT_EQ(reply.json()["error"].get<std::string>().substr(0, c.error.size()), c.error) << c.body;
  }
  EXPECT_TRUE(commands_.empty());

  // A numeric subdir takes the default; an empty list writes nothing.
  const auto empty = inject({{"subdir", 5}, {"files", json::array()}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json()["subdir"], "downloads");
  EXPECT_EQ(empty.json()["written"], json::array());

  // The second of three is bad: the first stays written, the third is not tried.
  const auto partial = inject({{"files",
                                {{{"name", ".env"}, {"data", td::base::base64_encode("A=1")}},
                                 {{"name", "bad"}, {"data", "***"}},
                                 {{"name", "third"}, {"data", ""}}}}});
  EXPECT_EQ(partial.status, 400);
  EXPECT_EQ(partial.json()["error"].get<std::string>().rfind("base64 decode 'bad': ", 0), 0u);
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_NE(commands_[0].find("/home/velk/project/downloads/.env"), std::string::npos);
}

// Every failure a file can meet, with the words it is answered with: the decoder's, then the root
// helper's (the time-out's words are the shared writer's, seen in the upload tests with a short
// limit).
TEST_F(FileInject, FailuresAreAnsweredWithTheirOwnWords) {
  const std::string big = td::base::base64_encode(bytes_of(2 * 1024 * 1024));
  struct Case {
    std::string label;
    std::string data;
    std::string helper;  // the fake helper's response; "no-read": it takes none of its input
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one symbol too many", "aGlaa", "", 400, "base64 decode 'f': Invalid input length: 5"},
      {"outside the alphabet", "aG*=", "", 400, "base64 decode 'f': Invalid symbol 42, offset 2."},
      {"padding in the middle", "aG==aGk=", "", 400, "base64 decode 'f': Invalid symbol 61, offset 2."},
      {"padding missing", "aGk", "", 400, "base64 decode 'f': Invalid padding"},
      {"bits past the last byte", "aGl=", "", 400, "base64 decode 'f': Invalid last symbol 108, offset 2."},
      {"the command fails", big, "echo 'mkdir: cannot create directory' >&2; exit 1", 500,
       "write 'f': workspace write rc=Some(1): mkdir: cannot create directory\n"},
      {"a signal ends it", big, "kill -KILL $$", 500, "write 'f': workspace write rc=None: "},
      {"it ends without its input", big, "no-read", 500, "write 'f': write stdin: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path capture = env_->helper_dir() / "capture-stdin";
    if (c.helper == "no-read") {
      std::filesystem::remove(capture);
      env_->respond("exit 0");
    } else {
      env_->capture_stdin();
      env_->respond(c.helper);
    }
    const auto reply = inject({{"files", {{{"name", "f"}, {"data", c.data}}}}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error);
    EXPECT_EQ(reply.json()["ok"], false);
  }

  // No helper can be started at all.
  const std::filesystem::path nowhere = env_->root() / "empty-bin";
  std::filesystem::create_directories(nowhere);
  const td::workspace::testing::ScopedEnv no_path("PATH", nowhere.string());
  const auto unstarted = inject({{"files", {{{"name", "f"}, {"data", big}}}}});
  EXPECT_EQ(unstarted.status, 500);
  EXPECT_EQ(unstarted.json()["error"].get<std::string>().rfind("write 'f': spawn workspace helper: ", 0), 0u)
      << unstarted.body;
  EXPECT_TRUE(commands_.empty());
}

TEST(FileInjectRules, SafeComponentsAndQuoting) {
  using td::control::ui::is_safe_component;
  for (const char* ok : {".env", "-rf", "a b", "it's", "caf\xc3\xa9", "$(id)"}) EXPECT_TRUE(is_safe_component(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d"}) EXPECT_FALSE(is_safe_component(bad)) << bad;
  EXPECT_FALSE(is_safe_component(std::string_view("a\0b", 3)));
  EXPECT_EQ(td::control::ui::shell_quote("a'b"), "'a'\\''b'");
}

}  // namespace
