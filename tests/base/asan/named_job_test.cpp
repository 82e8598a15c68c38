// Built with AddressSanitizer (tests/base/CMakeLists.txt). g++ 12 destroys a lambda temporary
// written inside a co_await expression twice: its captures are released twice, which corrupts the
// heap (a std::string) or drops a reference too many (a std::shared_ptr). The program names every
// such lambda in a local first; these cases run that form through the real blocking pool, where a
// second release would stop the run with an AddressSanitizer report.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/tasks.h"
#include "support/run_on_tasks.h"

namespace td::base {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using td::test::run_on_tasks;

// The shape of the exit's editor save and the window title: a job that holds a heap string and a
// shared handle, awaited through a time limit.
asio::awaitable<std::string> named_job(std::shared_ptr<std::string> held) {
  const std::string title(64, 't');
  auto job = [held, title] { return *held + title; };
  auto answer = co_await within(10s, post_blocking("named job", std::move(job)));
  co_return answer.value_or("timed out");
}

TEST(NamedJob, ItsCapturesAreReleasedOnceEach) {
  auto held = std::make_shared<std::string>(64, 'h');
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(run_on_tasks(named_job(held)), std::string(64, 'h') + std::string(64, 't'));
  }
  // The pool drops its copy of a job a moment after the job answers.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (held.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(held.use_count(), 1) << "every copy the jobs held was released";
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
// The unnamed form on this compiler: the fault the naming avoids, caught by the sanitizer (the
// program itself has no such lambda left).
asio::awaitable<std::string> unnamed_job() {
  const std::string title(64, 't');
  co_return co_await post_blocking("unnamed job", [title] { return title; });
}

TEST(NamedJobDeathTest, TheUnnamedFormIsReleasedTwiceOnThisCompiler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)run_on_tasks(unnamed_job()), "AddressSanitizer: attempting double-free");
}
#endif

}  // namespace
}  // namespace td::base
