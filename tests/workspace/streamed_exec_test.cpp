#include "core/workspace/exec/streamed_exec.h"

#include <mutex>

#include <gtest/gtest.h>

#include "workspace/extension_standin.h"

namespace td::workspace::testing {
namespace {

using json = nlohmann::json;

TEST(EventStream, EventsAreSplitAtEmptyLines) {
  EventStreamParser p;
  // feed() returns only the events completed by this chunk. The unfinished one is kept in the
  // parser until its empty line arrives.
  EXPECT_TRUE(p.feed("event: stdout\ndata: \"a").empty());
  // The chunk ends the first event and carries the whole second one. CRLF and LF both end a line,
  // the space after the colon is optional, several data lines are joined by a newline, and the
  // comment and the id leave no trace in the event.
  auto events = p.feed("\"\n\nevent:exit\r\ndata: {\"exitCode\":0,\r\ndata:  \"timedOut\":false}\n: note\nid: 4\n\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "stdout");
  EXPECT_EQ(events[0].data, "\"a\"");
  EXPECT_EQ(events[1].name, "exit");
  EXPECT_EQ(events[1].data, "{\"exitCode\":0,\n\"timedOut\":false}");
  // A character split between two chunks stays whole.
  EXPECT_TRUE(p.feed("data: \"\xC3").empty());
  events = p.feed("\xA9\"\n\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "\"\xC3\xA9\"");
}

// A line is passed on only when its end is seen, without its CR. finish() hands out the unended
// rest once, and a second call has nothing left to give.
TEST(EventStream, LinesAreJoinedAcrossEvents) {
  LineAssembler a;
  std::vector<std::string> got;
  auto sink = [&](const std::string& line) { got.push_back(line); };
  a.append("on", sink);
  a.append("e\r\ntwo", sink);
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  a.finish(sink);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  a.finish(sink);
  EXPECT_EQ(got.size(), 2u);
}

class Streamed : public ExtensionClientTest {
 protected:
  std::expected<int32_t, std::string> run(const std::string& command, uint64_t limit = 10) {
    return dexec_stream(command, limit, [this](const std::string& line) {
      std::lock_guard lk(mutex_);
      lines_.push_back(line);
      // Called with mutex_ held, so a hook must not call lines(): the mutex is not recursive and
      // the thread would block on itself.
      if (on_line_) on_line_(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> on_line_;
};

TEST_F(Streamed, LinesArriveWhileTheCommandRuns) {
  auto& host = start_on(0);
  // The command only goes on once the first line has reached the caller.
  on_line_ = [&](const std::string& line) {
    // Proves that lines are delivered as they come. If they were held back until the end, the file
    // would not appear and the command would loop until its time limit of 10 s.
    if (line == "one") write_file(host.home() / "go", "");
  };
  auto r = run("echo one >&2; while [ ! -f \"$HOME/go\" ]; do sleep 0.02; done; echo two; printf three; exit 2");
  ASSERT_TRUE(r) << r.error();
  // A command that ends with a code other than zero is still a result. Errors are kept for streams
  // that give no usable end.
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "three"}));
  // The command is compared with itself, so this pins only the timeout and that the body has no
  // further members.
  EXPECT_EQ(host.requests_to("/exec/stream").at(0)["body"], json({{"command", host.requests_to("/exec/stream")
                                                                                   .at(0)["body"]["command"]},
                                                                  {"timeoutSec", 10}}));
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(Streamed, StreamEndsThatAreErrors) {
  auto& host = start_on(0);
  struct Case {
    json behaviour;
    std::string command;
    uint64_t limit;
    std::string error;
    std::vector<std::string> lines;
    std::chrono::milliseconds stall = 300ms;
  };
  // Each case is held to its own limit: the long stall limit of 10 s keeps a stall from being
  // reported where the missing exit event or the command's time limit is meant.
  for (const auto& c : std::vector<Case>{
           {{{"omit_exit", true}}, "printf 'a\\nb'", 10, "stream ended without an exit event", {"a", "b"}, 10s},
           {{{"stall", 30}}, "echo before", 10, "stream stalled: no data for 2s", {"before"}, 2s},
           {json::object(), "sleep 5", 1, "streamed command timed out after 1s", {}, 10s},
       }) {
    settings_.stream_stall_limit = c.stall;
    apply();
    host.behave("/exec/stream", c.behaviour);
    {
      std::lock_guard lk(mutex_);
      lines_.clear();
    }
    auto r = run(c.command, c.limit);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
    // Lines that came before the failure are kept, and so is the unended "b" of the first case.
    EXPECT_EQ(lines(), c.lines);
  }
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(Streamed, ExitWithTimedOutWinsOverItsCode) {
  auto& host = start_on(0);
  host.behave("/exec/stream", {{"status", 200},
                               {"body", "event: stdout\ndata: \"x\\n\"\n\nevent: exit\ndata: "
                                        "{\"exitCode\":0,\"timedOut\":true}\n\n"}});
  auto r = run("true", 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "streamed command timed out after 7s");
}

// The helper is used in two cases: with no extension listening, and with one that answers 404. The
// second is also noted as not capable of exec, which is why that note is cleared first.
TEST_F(Streamed, HelperPathWhenTheExtensionIsDownOrRefuses) {
  env_.respond("echo first; echo second; exit 3\n");
  auto r = run("make things");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(lines(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(env_.helper_calls().at(0), "-d Velk-Workspace -u velk -- bash -lc make things");

  auto& host = start_on(0);
  set_editor_exec_ok(std::nullopt);
  host.behave("/exec/stream", {{"status", 404}, {"body", "{}"}});
  r = run("make things");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(env_.helper_calls().size(), 2u);
  ASSERT_TRUE(editor_exec_ok());
  EXPECT_FALSE(editor_exec_ok()->ok);
}

TEST_F(Streamed, HelperPathSignalAndTimeOut) {
  env_.respond("kill -9 $$\n");
  auto r = run("true");
  ASSERT_TRUE(r) << r.error();
  // A command killed by a signal has no exit code of its own and gives -1, as a result and not as
  // an error.
  EXPECT_EQ(*r, -1);

  env_.respond("sleep 5\n");
  r = run("true", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "streamed command timed out after 1s");
}

}  // namespace
}  // namespace td::workspace::testing
