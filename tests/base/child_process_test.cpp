/*
 * Runs real programs, many of them short /bin/sh scripts, and checks what is reported about their
 * output, exit, environment and lifetime. Many cases fill in a ChildLaunch and call run, which
 * feeds and drains the child's streams and returns a result or the system's error text; those
 * about the handle itself call Child::spawn, then wait on it, release it or drop it. A program
 * that can't start is an error, while one that started and then failed, timed out or was cancelled
 * is still a result, with the details in its fields. Process state is read from /proc, so the
 * cases need Linux.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace td::base {
namespace {

using namespace std::chrono_literals;

ChildLaunch sh(std::string script) { return ChildLaunch{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// Gone, or a zombie nobody has reaped yet (orphans go to init, which may be slow to reap).
bool process_gone(pid_t pid) {
  // The stat line reads "pid (name) state ...". The name may itself hold spaces and brackets, so
  // the search is for the last ')': in "12 (a) b) Z 1" the state letter stands two places after
  // it. A file that can't be read means the process has no entry left.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcess, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code;
    int signal;
  };
  // In the script $$ is the shell's own pid, so the last two cases die by a signal. They have no
  // exit code, and comparing an empty optional with 0 gives false, which makes success() expected
  // just for "exit 0".
  for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"exit 255", 255, 0},
                        Case{"kill -TERM $$", std::nullopt, SIGTERM}, Case{"kill -KILL $$", std::nullopt, SIGKILL}}) {
    auto r = run(sh(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_EQ(r->term_signal, c.signal) << c.script;
    EXPECT_EQ(r->success(), c.code == 0) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(ChildProcess, CapturesStreamsSeparatelyOrCombined) {
  auto r = run(sh("echo out; echo err >&2; echo out2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\nout2\n");
  EXPECT_EQ(r->err, "err\n");

  auto launch = sh("echo a; echo b >&2; echo c");
  // With one combined stream the order across stdout and stderr is kept, which two separate pipes
  // could not show; err then stays empty.
  launch.combine_output = true;
  auto c = run(launch);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out, "a\nb\nc\n");
  EXPECT_EQ(c->err, "");

  launch.combine_output = false;
  launch.stderr_mode = OutputMode::discard;
  auto d = run(launch);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->out, "a\nc\n");
}

TEST(ChildProcess, ArgumentsAreNotInterpretedByAShell) {
  // A shell would expand $HOME, strip the quotes and end the command at the semicolon. Here echo
  // prints its arguments as they were given, joined by single spaces.
  auto r = run(ChildLaunch{.argv = {"/bin/echo", "$HOME", "a b", "'q'", ";", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$HOME a b 'q' ; x\n");
}

TEST(ChildProcess, StdinBytesAreDeliveredAndClosed) {
  auto launch = ChildLaunch{.argv = {"/bin/cat"}};
  // The explicit length of 18 keeps the NUL and the four bytes after it; built from the literal
  // alone, the string would end at "line".
  launch.stdin_data = std::string("line one\nline\0two\n", 18);
  auto r = run(launch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, *launch.stdin_data);
  EXPECT_EQ(r->stdin_error, "");

  // An empty string is still given input: cat reads end of file at once and prints nothing.
  launch.stdin_data = "";
  auto empty = run(launch);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");

  // No input given: standard input is /dev/null, so cat ends at once.
  auto none = run(ChildLaunch{.argv = {"/bin/cat"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->exit_code, 0);
}

// A file as standard input, and an output file, stream through without being held here; a link
// at the input's end is not followed.
TEST(ChildProcess, StdinAndStdoutCanBeFiles) {
  char dir_name[] = "/tmp/td-child-files-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_name), nullptr);
  const std::filesystem::path dir = dir_name;
  std::ofstream(dir / "in", std::ios::binary) << std::string("one\0two\n", 8);
  auto launch = ChildLaunch{.argv = {"/bin/cat"}, .stdout_mode = OutputMode::file};
  launch.input_file = (dir / "in").string();
  launch.output_file = (dir / "out").string();
  auto r = run(launch);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  std::ifstream out(dir / "out", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), std::string("one\0two\n", 8));

  // The link points at the same file that was just read successfully, so the refusal can come from
  // nothing but the link.
  std::filesystem::create_symlink(dir / "in", dir / "link");
  launch.input_file = (dir / "link").string();
  EXPECT_FALSE(run(launch));
  launch.input_file = (dir / "missing").string();
  EXPECT_FALSE(run(launch));
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, ChildThatIgnoresItsInputDoesNotBlockOrKillUs) {
  // The shell closes its standard input without reading it, and 4 MiB can't fit in a pipe's
  // buffer, so the write must fail with EPIPE. An unhandled SIGPIPE would kill the test program
  // here; instead the failure is reported in stdin_error and the child's own result stands.
  auto launch = sh("exec 0<&-; echo done");
  launch.stdin_data = std::string(4 << 20, 'x');
  auto r = run(launch, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdin_error, "Broken pipe");
}

TEST(ChildProcess, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  // 8 MiB each way, far beyond a pipe's buffer; cat echoes stdin while the script fills stderr.
  auto launch = sh("head -c 8388608 /dev/zero >&2 & cat; wait");
  // Input must be written while both outputs are drained. Writing all of it first would hang: cat
  // stops reading once its stdout pipe is full, and the writer then waits on cat.
  launch.stdin_data = std::string(8 << 20, 'y');
  auto r = run(launch, 60s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out.size(), 8u << 20);
  EXPECT_EQ(r->err.size(), 8u << 20);
}

TEST(ChildProcess, EnvironmentAdditionsOverridesAndRemovals) {
  ::setenv("TD_CHILD_TEST_KEEP", "kept", 1);
  ::setenv("TD_CHILD_TEST_DROP", "dropped", 1);
  ::setenv("TD_CHILD_TEST_OVER", "old", 1);
  // ${NAME-unset} prints "unset" when the variable is absent but not when it is merely empty, so
  // this tells a removed variable from a blanked one.
  auto launch = sh("echo \"$TD_CHILD_TEST_KEEP|${TD_CHILD_TEST_DROP-unset}|$TD_CHILD_TEST_OVER|$TD_CHILD_TEST_NEW\"");
  launch.env = {{"TD_CHILD_TEST_OVER", "new"}, {"TD_CHILD_TEST_NEW", "added"}};
  launch.env_remove = {"TD_CHILD_TEST_DROP"};
  auto r = run(launch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "kept|unset|new|added\n");
  EXPECT_STREQ(::getenv("TD_CHILD_TEST_OVER"), "old");  // ours is untouched
}

TEST(ChildProcess, ProgramLookupUsesTheChildsPath) {
  auto dir = std::filesystem::temp_directory_path() / ("td-child-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner block closes the script before it is run; a file still open for writing can't be
    // executed.
    std::ofstream f(dir / "td-fake-tool");
    f << "#!/bin/sh\necho fake \"$@\"\n";
  }
  std::filesystem::permissions(dir / "td-fake-tool", std::filesystem::perms::owner_all);
  ChildLaunch launch{.argv = {"td-fake-tool", "x"}};
  // The tool's directory is put in the child's PATH alone, so a lookup through this process's own
  // PATH would not find it.
  launch.env = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
  auto r = run(launch);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "fake x\n");
}

TEST(ChildProcess, ProgramThatCannotStartIsAnError) {
  // The failed exec comes back as an error with the system's text, not as a child that exited with
  // a code such as a shell's 127.
  auto missing = run(ChildLaunch{.argv = {"td-no-such-program-anywhere"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto absolute = run(ChildLaunch{.argv = {"/nonexistent/dir/prog"}});
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error(), "No such file or directory");

  auto plain_file = std::filesystem::temp_directory_path() / ("td-child-noexec-" + std::to_string(::getpid()));
  std::ofstream(plain_file) << "#!/bin/sh\n";
  // With no execute bit set for anyone, exec is refused even for root, so the case holds whichever
  // user runs it.
  std::filesystem::permissions(plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_exec = run(ChildLaunch{.argv = {plain_file.string()}});
  std::filesystem::remove(plain_file);
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error(), "Permission denied");

  // An empty argv names no program and is an error too.
  EXPECT_FALSE(run(ChildLaunch{}));
}

// A program file still open for writing (ETXTBSY) is tried again until it is closed, and refused
// with the system's text when it stays open.
TEST(ChildProcess, AProgramStillOpenForWritingIsTriedAgain) {
  const auto dir = std::filesystem::temp_directory_path() / ("td-child-busy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "prog";
  const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  const std::string text = "#!/bin/sh\nexit 7\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));

  std::chrono::milliseconds held_for{0};
  // The callback adds up the pauses it is handed and does not sleep itself. The descriptor stays
  // open throughout, so the launch gives up, but not before at least 5 seconds of pauses were
  // asked for.
  auto held = run(ChildLaunch{.argv = {program.string()},
                              .busy_pause = [&](std::chrono::milliseconds wait) { held_for += wait; }});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Text file busy");
  EXPECT_GE(held_for, 5000ms);

  int pauses = 0;
  int open_fd = fd;
  // The second pause closes the file, so the next try succeeds and no third pause is asked for.
  // The exchange leaves -1 behind, which keeps the cleanup below from closing the same descriptor
  // number twice.
  auto freed = run(ChildLaunch{.argv = {program.string()}, .busy_pause = [&](std::chrono::milliseconds) {
                                 if (++pauses == 2) ::close(std::exchange(open_fd, -1));
                               }});
  if (open_fd >= 0) ::close(open_fd);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(freed->exit_code, 7);
  EXPECT_EQ(pauses, 2);
}

TEST(ChildProcess, TimeLimitEndsTheWholeGroup) {
  // The grandchild prints its pid and would outlive the shell if only the shell were killed.
  auto launch = sh("sleep 300 & echo $!; sleep 300; wait");
  launch.kill_grace = 500ms;
  // The shell has printed the pid well before the 300 ms are up. SIGTERM then ends it inside the
  // 500 ms grace, so the signal reported is SIGTERM and not SIGKILL.
  auto r = run(launch, 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->term_signal, SIGTERM);
  pid_t grandchild = std::stoi(r->out);
  ASSERT_GT(grandchild, 0);
  // There is no waiting here: by the time run returns, the grandchild must already be gone.
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ChildProcess, GroupMembersIgnoringTermAreKilledAfterTheGrace) {
  // An ignored signal stays ignored across fork and exec, so both shells and their sleeps outlast
  // SIGTERM. At about 200 ms the limit sends it, and some 200 ms later SIGKILL ends the group.
  auto launch = sh("trap '' TERM; (trap '' TERM; sleep 300) & echo $!; sleep 300");
  launch.kill_grace = 200ms;
  auto r = run(launch, 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ChildProcess, DroppingTheHandleEndsTheGroup) {
  pid_t pid = -1;
  {
    // The handle goes out of scope at the end of this block, and its destructor must have ended
    // the child before the check that follows.
    auto child = Child::spawn(sh("sleep 300"));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_FALSE(process_gone(pid));
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST(ChildProcess, AReleasedChildRunsOnAfterTheHandleIsDropped) {
  pid_t pid = -1;
  {
    auto child = Child::spawn(sh("sleep 300"));
    ASSERT_TRUE(child);
    pid = child->pid();
    child->release();
  }
  // The handle is gone but the child must still run. The negative pid below then signals its whole
  // group, so the sleep is not left behind.
  EXPECT_FALSE(process_gone(pid));
  ::kill(-pid, SIGKILL);
}

// A released child that ends is reaped by this process, not left a zombie until it exits.
TEST(ChildProcess, AReleasedChildIsReapedOnceItEnds) {
  // A zombie keeps its /proc entry until it is reaped, so the entry's disappearance is the proof
  // needed; process_gone would accept a zombie. Polling stops after 20 seconds.
  auto reaped = [](pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // One that ends by itself and one that is ended from outside, both after the release.
  for (const char* script : {"sleep 0.2", "sleep 300"}) {
    auto child = Child::spawn(sh(script));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    child->release();
    if (std::string_view(script) == "sleep 300") ::kill(-pid, SIGKILL);
    EXPECT_TRUE(reaped(pid)) << script;
  }
}

TEST(ChildProcess, CancelFromAnotherThreadEndsTheGroup) {
  auto launch = sh("echo started; sleep 300");
  launch.kill_grace = 200ms;
  auto child = Child::spawn(launch);
  ASSERT_TRUE(child);
  WaitOptions opts;
  // Cancelling on the first line, from inside the callback, makes sure the script is running and
  // its output has been read before the group is ended.
  opts.on_line = [&](OutputStream, std::string_view line) {
    if (line == "started") child->cancel();
  };
  auto r = child->wait(opts);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
}

TEST(ChildProcess, AStopRequestEndsTheGroupAsACancelDoes) {
  // Asked from another thread while the child runs, and asked before the wait began.
  auto launch = sh("sleep 300 & echo $!; sleep 300; wait");
  launch.kill_grace = 200ms;
  std::stop_source stop;
  std::thread asker;
  auto r = run(
      launch, std::nullopt,
      [&](OutputStream, std::string_view) {
        // The thread is started once: assigning to a std::thread that is still joinable would
        // terminate the program. It is joined after run returns, before stop goes out of scope.
        if (!asker.joinable()) asker = std::thread([&] { stop.request_stop(); });
      },
      stop.get_token());
  asker.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->success());
  const pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(process_gone(grandchild));

  std::stop_source already;
  already.request_stop();
  // No time limit is given, so a request made before the start has to be noticed, or this would
  // wait the full 300 seconds.
  auto early = run(sh("sleep 300"), std::nullopt, {}, already.get_token());
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->cancelled);
}

TEST(ChildProcess, StreamsLinesAsTheyArrive) {
  std::vector<std::pair<OutputStream, std::string>> lines;
  auto r = run(sh("printf 'a\\nb\\n'; printf 'e1\\n' >&2; printf 'tail'"), 10s,
               [&](OutputStream s, std::string_view line) { lines.emplace_back(s, std::string(line)); });
  ASSERT_TRUE(r);
  std::vector<std::string> out, err;
  // The order between the two streams is not fixed, so lines are sorted by stream and checked
  // within each. "tail" has no newline and still arrives as a last line, while r->out gains none.
  for (auto& [s, l] : lines) (s == OutputStream::out ? out : err).push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1"}));
  EXPECT_EQ(r->out, "a\nb\ntail");
}

TEST(ChildProcess, WorkingDirectory) {
  auto launch = ChildLaunch{.argv = {"/bin/pwd"}};
  launch.cwd = "/tmp";
  auto r = run(launch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/tmp\n");
}

}  // namespace
}  // namespace td::base

namespace td::base {
namespace {

TEST(ChildProcess, ChildReapedElsewhereIsNotASuccessAndDoesNotHang) {
  // With SIGCHLD ignored the kernel reaps children itself, so no status can be read.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  // The 20 second limit turns a hang into a failed timed_out check. The old handler is put back
  // straight after, because later cases need to read their children's exit status.
  auto r = run(ChildLaunch{.argv = {"/bin/sh", "-c", "echo hi"}}, std::chrono::seconds(20));
  ::signal(SIGCHLD, old);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_FALSE(r->exit_code);
  EXPECT_FALSE(r->success());
}

}  // namespace
}  // namespace td::base

namespace td::base {
namespace {

TEST(ChildProcess, OtherDescriptorsAreClosedOnlyWhenAsked) {
  // A descriptor left without close-on-exec, as a library's socket may be.
  const int fd = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which the child has in either mode, so a number
  // below 3 would prove nothing.
  ASSERT_GE(fd, 3);
  for (bool close_others : {false, true}) {
    // The shell looks for the same number under its own /proc entry. Its answer arrives through
    // stdout, which also shows that closing the others spares the standard streams.
    auto launch = sh("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo open || echo closed");
    launch.close_other_descriptors = close_others;
    auto r = run(launch);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, close_others ? "closed\n" : "open\n");
  }
  ::close(fd);
}

}  // namespace
}  // namespace td::base
