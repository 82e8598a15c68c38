// File injection into the booted test machine with the real root helper: a file at the inline
// limit through a command the machine's bash runs as the work user, one byte over it through the
// helper's standard input, both under a name a shell would mistake for code. The machine name is
// the host's one: these run only from the ctest entry that holds the workspace machine lock.

#include <string>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "control_ui/file_inject.h"
#include "support/run_on_tasks.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/real_machine.h"

namespace {

using td::workspace::RouteResult;
using td::workspace::testing::as_root;
using td::workspace::testing::as_velk;

class RealInject : public td::workspace::testing::RealMachine {
 protected:
  // The editor's exec route as the extension runs it: the command in the machine as the work user.
  const td::workspace::EditorRoute route_{.run = [](const std::string& command, uint64_t) {
    auto ran = as_velk(command);
    return ran ? RouteResult::output(*ran) : RouteResult::failure(ran.error());
  }};
  void SetUp() override {
    RealMachine::SetUp();
    if (IsSkipped()) return;
    ensure_booted();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    (void)as_root("rm -rf '/home/velk/project/td inject test'");
  }
};

TEST_F(RealInject, FilesAtAndOverTheInlineLimitArriveWhole) {
  for (const std::size_t size : {td::control::ui::kInlineLimit, td::control::ui::kInlineLimit + 1}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) % 256);
    // One path component (the route refuses a "/"), with a quote and a command substitution.
    const std::string name = "it's $(touch td-pwned) `touch td-pwned` " + std::to_string(size) + ".bin";
    const auto path =
        td::test::run_on_tasks(td::control::ui::write_project_file_as_velk(
            td::workspace::testing::new_test_runner(td::base::system_clock()), route_, "td inject test", name, bytes));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, "/home/velk/project/td inject test/" + name);
    const std::string quoted = td::control::ui::shell_quote(*path);
    EXPECT_EQ(as_root("sha256sum < " + quoted + " | cut -d' ' -f1").value_or(""), td::base::sha256_hex(bytes) + "\n")
        << size;
    EXPECT_EQ(as_root("stat -c %U:%G " + quoted).value_or(""), "velk:velk\n");
  }
  // find's status also counts folders it may not read; only what it prints matters.
  EXPECT_EQ(as_root("find / -xdev -name td-pwned -print -quit 2>/dev/null; true").value_or("failed"), "");
}

}  // namespace
