// The workspace diagnostics against the booted test machine (the real root helper and the cached
// test image): a secret the work user's .profile exports comes back masked, the disk figures are
// df's, the journal and port answers are the machine's, and the extension check reads a fixture
// extensions.json. The machine name is the host's one: these run only from the ctest entry that
// holds the workspace machine lock.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/slot.h"
#include "base/text.h"
#include "diagnostics/ops/container_readers.h"
#include "diagnostics/ops/extension_check.h"
#include "support/free_port.h"
#include "support/run_on_tasks.h"
#include "workspace/real_machine.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;
using workspace::testing::as_root;
using workspace::testing::as_velk;

class RealDiagnostics : public workspace::testing::RealMachine {
 protected:
  void SetUp() override {
    RealMachine::SetUp();
    if (IsSkipped()) return;
    ensure_booted();
    base::PortConfig ports;
    ports.proxy = testing_support::free_port();
    ports.control = testing_support::free_port();
    base::set_runtime_ports(ports);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    (void)as_velk("sed -i '/TD_DIAG_TEST_/d' ~/.profile; rm -f ~/.local/share/code-server/extensions/extensions.json");
  }
};

TEST_F(RealDiagnostics, ReadersAnswerForTheRunningMachine) {
  ASSERT_TRUE(as_velk("printf '%s\\n' 'export TD_DIAG_TEST_API_TOKEN=abcd1234efgh5678' 'export TD_DIAG_TEST_PLAIN=seen' "
                      ">> ~/.profile"));
  const json env = answer_of(test::run_on_tasks(container_env()));
  ASSERT_EQ(env["ok"], true) << env.dump();
  EXPECT_EQ(env["vars"]["TD_DIAG_TEST_API_TOKEN"], "abcd...5678") << env.dump();
  EXPECT_EQ(env["vars"]["TD_DIAG_TEST_PLAIN"], "seen");
  EXPECT_EQ(env["vars"]["HOME"], "/home/velk");
  EXPECT_EQ(env["count"], env["vars"].size());

  const json disk = answer_of(test::run_on_tasks(container_disk()));
  ASSERT_EQ(disk["ok"], true) << disk.dump();
  const auto df = as_root("df -B1 --output=size / | tail -1");
  ASSERT_TRUE(df) << df.error();
  EXPECT_EQ(disk["fs_total_bytes"], parse_u64(base::trim(*df)).value_or(1)) << disk.dump();
  EXPECT_GT(disk["fs_used_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(disk["home_bytes"].get<std::uint64_t>(), 0u);

  const json logs = answer_of(test::run_on_tasks(container_logs("lines=5")));
  EXPECT_EQ(logs["ok"], true) << logs.dump();
  EXPECT_EQ(logs["lines"], 5);

  const json ports = test::run_on_tasks(container_port_list());
  EXPECT_EQ(ports["ports"][0]["name"], "code-server");
  EXPECT_EQ(ports["ports"][0]["container_port"], 8080);
  EXPECT_EQ(ports["ports"][0]["accessible"], true) << ports.dump();
}

TEST_F(RealDiagnostics, ExtensionCheckReadsTheInstalledList) {
  ASSERT_TRUE(as_velk(
      "mkdir -p ~/.local/share/code-server/extensions && printf '%s' "
      "'[{\"identifier\":{\"id\":\"OpenAI.ChatGPT\"}},{\"identifier\":{\"id\":\"velk.velk-vscode-extra\"}}]' "
      "> ~/.local/share/code-server/extensions/extensions.json"));
  ExtensionCheck quick({.clock = base::system_clock(), .list = ExtensionCheck::list_in_workspace},
                       {.first_delay = std::chrono::milliseconds(0)});
  test::run_on_tasks(quick.run());
  EXPECT_NE(env().log().find("[extensions] MISSING from this workspace: Claude Code, the Velk theme "
                             "(anthropic.claude-code velk.velk-theme)."),
            std::string::npos)
      << env().log();
  EXPECT_NE(env().log().find("[extensions] toast [warning] Claude Code, the Velk theme missing from your editor | "
                             "Your workspace does not have anthropic.claude-code and velk.velk-theme."),
            std::string::npos);
}

}  // namespace
}  // namespace td::diagnostics
