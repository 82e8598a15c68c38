/*
 * Pins the text that command lines turn into: durations, decoded output, error messages, the
 * commands shown to a user, and the forms sent through the editor's exec. Nearly all of it is
 * tables of input and exact expected text, so a changed space or quote fails a case. The functions
 * under test start no command here; only shown_root_exec depends on shared state, the exec gates,
 * which its test resets before and after use.
 */
#include "core/workspace/exec/command_forms.h"

#include <gtest/gtest.h>

#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/output_decoding.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;

TEST(CommandForms, DurationForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The largest unit, up to seconds, that gives at least 1 is used, and trailing zeros of the
  // fraction are dropped: 1500ms becomes 1.5s, 250ms stays in milliseconds, and 60s does not turn
  // into a minute. Zero is written in nanoseconds.
  for (const auto& c : {Case{60s, "60s"}, Case{1500ms, "1.5s"}, Case{1001ms, "1.001s"}, Case{250ms, "250ms"},
                        Case{1ms, "1ms"}, Case{1500us, "1.5ms"}, Case{20us, "20µs"}, Case{0ns, "0ns"},
                        Case{7ns, "7ns"}}) {
    EXPECT_EQ(duration_form(c.d), c.text);
  }
}

// The second byte picks the encoding: 0 means UTF-16 little-endian, anything else, or no second
// byte, means UTF-8. Malformed input becomes U+FFFD instead of failing.
TEST(CommandForms, DecodeWslStdout) {
  struct Case {
    std::string bytes, text;
  };
  using namespace std::string_literals;
  // Inputs with a zero byte need the s suffix; a plain literal would end at the first one. In the
  // surrogate case the bytes 61 00 3d d8 00 de are the units 0061 d83d de00, that is "a" and
  // U+1F600. The next case has the same pair without the "a", so its second byte is d8 and it is
  // read as UTF-8.
  for (const auto& c : {
           Case{"x\0y\0"s, "xy"},
           Case{"xy", "xy"},
           Case{"x", "x"},
           Case{"", ""},
           Case{"a\0"s, "a"},
           Case{"a\0\x3d\xd8\x00\xde"s, "a\xF0\x9F\x98\x80"},  // a surrogate pair
           Case{"\x3d\xd8\x00\xde"s, "=\xEF\xBF\xBD\0\xEF\xBF\xBD"s},  // second byte not 0: UTF-8
           Case{"a\0\x00\xd8"s, "a\xEF\xBF\xBD"},          // a lone surrogate
           Case{"ab\xff", "ab\xEF\xBF\xBD"},
           Case{"\xe2\x82", "\xEF\xBF\xBD"},               // cut short: one replacement
           Case{"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           Case{"caf\xc3\xa9", "caf\xc3\xa9"},
           Case{" text \n", " text \n"},  // not trimmed
       }) {
    // Printed escaped, since the raw bytes may hold zeros or invalid UTF-8.
    EXPECT_EQ(decode_wsl_stdout(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
  }
}

// Both streams are trimmed and the error stream comes first, joined to the other by a bar; an
// empty one is left out along with the bar.
TEST(CommandForms, WslErrorMessage) {
  Args args{"-d", "Velk-Workspace"};
  EXPECT_EQ(wsl_error_message(args, 1, "word\n", ""),
            R"(tessaren-workspace ["-d", "Velk-Workspace"] exited with Some(1): word)");
  EXPECT_EQ(wsl_error_message(args, 2, " out ", " err\n"),
            R"(tessaren-workspace ["-d", "Velk-Workspace"] exited with Some(2): err | out)");
  // The error stream holds only white space, which counts as empty after trimming, so the
  // placeholder appears.
  EXPECT_EQ(wsl_error_message(args, 1, "", " \n"),
            R"(tessaren-workspace ["-d", "Velk-Workspace"] exited with Some(1): (no output on stdout or stderr))");
  // The explicit length keeps the zero bytes: "e\0r\0" is decoded as UTF-16 to "er". A missing
  // exit code is shown as None.
  EXPECT_EQ(wsl_error_message({"--status"}, std::nullopt, "", std::string("e\0r\0", 4)),
            R"(tessaren-workspace ["--status"] exited with None: er)");
}

TEST(CommandForms, ShownCommands) {
  const std::string h = "/usr/libexec/velk-tessaren/tessaren-workspace";
  struct Case {
    std::string command, shown;
  };
  // Queries are shown as the machinectl command that answers them, the rest as the helper call
  // itself. The remark after --terminate belongs to that exact form: one more word, "now", and it
  // is gone.
  for (const auto& c : {
           Case{"-l -q", "machinectl show-image Velk-Workspace"},
           Case{"--list --quiet", "machinectl show-image Velk-Workspace"},
           Case{"-l -v", "machinectl show Velk-Workspace -p State"},
           Case{"-l --running -q", "machinectl show Velk-Workspace -p State"},
           Case{"--status", "machinectl show Velk-Workspace -p State"},
           Case{"--shutdown", "sudo -n " + h + " --shutdown   (stops the Velk-Workspace machine only)"},
           Case{"--terminate Velk-Workspace",
                "sudo -n " + h +
                    " --terminate Velk-Workspace   (machinectl poweroff Velk-Workspace, then waits until it is gone)"},
           Case{"--terminate Velk-Workspace now", "sudo -n " + h + " --terminate Velk-Workspace now"},
           Case{"-d Velk-Workspace -- true", "sudo -n " + h + " -d Velk-Workspace -- true"},
       }) {
    EXPECT_EQ(shown_wsl_cmd_for(c.command, h), c.shown);
  }
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added, and the text reopened: it's becomes 'it'\''s'.
  EXPECT_EQ(shown_root_exec_for(false, "echo it's", "/h"),
            "sudo -n /h -d Velk-Workspace -u root -- bash -lc 'echo it'\\''s'");
  EXPECT_EQ(shown_root_exec_for(true, "echo it's", "/h"),
            "sudo -n bash -lc 'echo it'\\''s'   (inside the Velk-Workspace machine, through the editor's exec)");
  // This placeholder stands for a script and is shown bare, without the quotes a real command
  // gets.
  EXPECT_EQ(shown_root_exec_for(true, "<script on stdin>", "/h"),
            "sudo -n bash -lc <script on stdin>   (inside the Velk-Workspace machine, through the editor's exec)");

  // The gates outlive a single test, so they start from a known state here and are reset at the
  // end. Until the editor's exec has worked once, the helper form is shown; afterwards the editor
  // form is.
  reset_exec_gates();
  EXPECT_TRUE(shown_root_exec("id").starts_with("sudo -n "));
  EXPECT_TRUE(shown_root_exec("id").ends_with(" -d Velk-Workspace -u root -- bash -lc 'id'"));
  set_editor_exec_ever_ok();
  EXPECT_EQ(shown_root_exec("id"), "sudo -n bash -lc 'id'   (inside the Velk-Workspace machine, through the editor's exec)");
  reset_exec_gates();
}

TEST(CommandForms, EditorRouteLine) {
  struct Case {
    Args args;
    std::optional<std::string> line;
  };
  // Only bash, by name or as /bin/bash, with -c or -lc and a script has a line here, and both
  // flags come out as -lc. Root gets sudo -n in front; another user's name is simply dropped, as
  // with "someone".
  for (const auto& c : {
           Case{{"-u", "root", "--", "bash", "-lc", "echo it's"}, "sudo -n bash -lc 'echo it'\\''s'"},
           Case{{"-u", "velk", "--", "setsid", "bash", "-lc", "x"}, std::nullopt},
           Case{{"-u", "someone", "--", "bash", "-c", "ls"}, "bash -lc 'ls'"},
           Case{{"-u", "root", "--exec", "/bin/bash", "-c", "ls"}, "sudo -n bash -lc 'ls'"},
           Case{{"--", "bash", "-lc", "ls"}, "bash -lc 'ls'"},
           Case{{"bash", "-lc", "ls"}, "bash -lc 'ls'"},
           Case{{"-u", "root"}, std::nullopt},
           Case{{"-u"}, std::nullopt},
           Case{{}, std::nullopt},
           Case{{"sh", "-c", "ls"}, std::nullopt},
           Case{{"bash", "-x", "ls"}, std::nullopt},
           Case{{"-u", "root", "bash", "-lc"}, std::nullopt},
       }) {
    EXPECT_EQ(editor_route_line(c.args), c.line) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandForms, EditorRouteCommand) {
  struct Case {
    Args args;
    std::optional<std::string> command;
  };
  // Each word is quoted by itself, and both -- and --exec are optional. The last -u wins, so root
  // followed by bob runs as bob. Unlike in the line form, bob gets sudo -u, while velk needs no
  // sudo. A -u without a name, or no command at all, gives nothing.
  for (const auto& c : {
           Case{{"-d", "M", "-u", "root", "--", "echo", "hi there"}, "sudo -n 'echo' 'hi there'"},
           Case{{"-d", "M", "--exec", "true"}, "'true'"},
           Case{{"-d", "M", "-u"}, std::nullopt},
           Case{{"-l", "-v"}, std::nullopt},
           Case{{"-d", "M"}, std::nullopt},
           Case{{"-d", "M", "--"}, std::nullopt},
           Case{{"-d", "M", "-u", "velk", "ls"}, "'ls'"},
           Case{{"-d", "M", "-u", "root", "-u", "bob", "--", "it's"}, "sudo -n -u 'bob' 'it'\\''s'"},
           Case{{"-d", "M", "-u", "x", "-u"}, std::nullopt},
       }) {
    EXPECT_EQ(editor_route_command(c.args), c.command) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace td::workspace
