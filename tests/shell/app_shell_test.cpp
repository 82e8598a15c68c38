/*
 * Checks that an InvokeResponder hands its callback exactly one answer, whether it is resolved on
 * another thread or dropped unanswered, and that RecordingAppShell logs what is asked of it. The
 * recording shell answers from the windows and eval results a test has set up beforehand. Its
 * awaitable calls go through run(), which drives each on a private io_context, so no window and no
 * main loop is needed.
 */
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "shell/invoke.h"
#include "shell/recording_app_shell.h"

namespace td::shell {
namespace {

TEST(InvokeResponder, AnswersOnceFromAnyThread) {
  std::vector<std::pair<bool, std::string>> answers;
  std::mutex mutex;
  {
    InvokeResponder responder([&](bool ok, std::string payload) {
      std::lock_guard lock(mutex);
      answers.emplace_back(ok, std::move(payload));
    });
    std::thread([r = std::move(responder)]() mutable {
      r.resolve({{"b", 2}, {"a", "x"}});
      // The first answer wins: this reject comes after resolve and must not add a second entry.
      // Neither may the moved-from responder when the outer block ends.
      r.reject("late");
    }).join();
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].first);
  // Keys come out sorted, although "b" was given first, because nlohmann::json keeps objects
  // ordered by key.
  EXPECT_EQ(answers[0].second, R"({"a":"x","b":2})");
}

TEST(InvokeResponder, DroppedWithoutAnswerRejects) {
  std::vector<std::pair<bool, std::string>> answers;
  { InvokeResponder responder([&](bool ok, std::string payload) { answers.emplace_back(ok, payload); }); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, "command gave no answer");
  EXPECT_EQ(not_allowed_error("setup_claude"), "Command setup_claude not allowed by ACL");
}

// Runs one awaitable to its end on a context of the test's own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Nothing else turns this context, so it must run before get(), which would otherwise wait for
  // good. An exception from the task comes out of get().
  io.run();
  return result.get();
}

TEST(RecordingAppShell, RecordsCallsAndAnswersFromItsWindows) {
  RecordingAppShell shell;
  shell.add_window("td");
  shell.queue_eval_result(nlohmann::json("ok"));
  shell.emit("tessaren-deep-link", {{"url", "tessaren://x"}});
  shell.emit_to("td", "td-toast", {{"message", "hi"}});
  EXPECT_EQ(run(shell.eval_async("td", "1+1")), nlohmann::json("ok"));
  EXPECT_FALSE(run(shell.eval_async("other", "1")));
  EXPECT_TRUE(shell.focus_window("td"));
  EXPECT_FALSE(run(shell.show_window_async("nope")));
  EXPECT_TRUE(run(shell.close_window_async("td")));
  EXPECT_TRUE(run(shell.window_labels_async()).empty());
  shell.restart();
  shell.exit(3);

  const auto calls = shell.calls();
  // Nine are the emit, the emit_to, two evals, focus, show, close, restart and exit. Failed calls
  // count too, while add_window, queue_eval_result and window_labels_async leave no entry.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].kind, "emit");
  EXPECT_EQ(calls[0].payload["url"], "tessaren://x");
  EXPECT_EQ(calls[1].label, "td");
  EXPECT_EQ(calls[2].script, "1+1");
  EXPECT_EQ(shell.calls_of("exit").at(0).exit_code, 3);
  EXPECT_EQ(shell.calls_of("restart").size(), 1u);
}

}  // namespace
}  // namespace td::shell
