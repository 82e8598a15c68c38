/*
 * Exercises the hooks by which base code reaches the desktop: a URL opener and a source of
 * activation tokens, both held in one FrontLinks record. ScopedInstall changes that record for the
 * life of an object, and the fallbacks answer again afterwards. with_activation() copies a token
 * into a command's own environment and leaves this process alone.
 */
#include "base/front_hooks.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace td::base::front {
namespace {

TEST(FrontHooks, WithoutTheDesktopLayerNothingOpensAndTheInstalledOpenerAnswers) {
  EXPECT_FALSE(open_url_front("https://example.org/"));
  ChildLaunch untouched{.argv = {"true"}};
  with_activation(untouched);
  EXPECT_TRUE(untouched.env.empty());

  // The opener runs on eight threads at once, so the mutex guards the vector.
  std::mutex mutex;
  std::vector<std::string> opened;
  {
    // The opener captures locals by reference; the inner block removes it while they are still
    // alive.
    ScopedInstall<FrontLinks> links(front_links(), [&](FrontLinks& f) {
      f.open = [&](std::string_view url) {
        std::lock_guard lock(mutex);
        opened.emplace_back(url);
        return url.starts_with("https://");
      };
    });
    // Readers on other threads see the installed opener.
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] { answered += open_url_front("https://example.org/") ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 8);
    // Drops the eight threaded calls, so the list below holds the next two, including the URL that
    // was refused.
    opened.clear();
    EXPECT_TRUE(open_url_front("https://example.org/"));
    EXPECT_FALSE(open_url_front("mailto:x"));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/", "mailto:x"}));
    with_activation(untouched);  // the token source is still the fallback's
    EXPECT_TRUE(untouched.env.empty());
  }
  EXPECT_FALSE(open_url_front("https://second.example/"));
}

TEST(FrontHooks, ActivationTokenGoesIntoTheCommandOnly) {
  int calls = 0;
  ScopedInstall<FrontLinks> links(front_links(), [&](FrontLinks& f) {
    f.activation_token = [&]() -> std::optional<std::string> {
      ++calls;
      // The count shows in the token: the first call yields none, the second gives tok-2, the
      // child command below gets tok-3.
      if (calls == 1) return std::nullopt;
      return "tok-" + std::to_string(calls);
    };
  });

  ChildLaunch command{.argv = {"true"}};
  with_activation(command);  // the source yields none: untouched
  EXPECT_TRUE(command.env.empty());

  command.env = {{"XDG_ACTIVATION_TOKEN", "old"}, {"OTHER", "1"}};
  with_activation(command);
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Order counts in this comparison: the old token is replaced in place, OTHER stays, and the
  // second variable is appended.
  EXPECT_EQ(command.env, (Env{{"XDG_ACTIVATION_TOKEN", "tok-2"}, {"OTHER", "1"}, {"DESKTOP_STARTUP_ID", "tok-2"}}));
  const char* ours = ::getenv("XDG_ACTIVATION_TOKEN");
  EXPECT_TRUE(ours == nullptr || std::string_view(ours) != "tok-2");  // this process is untouched

  auto r = run([&] {
    ChildLaunch c{.argv = {"/bin/sh", "-c", "echo \"$XDG_ACTIVATION_TOKEN $DESKTOP_STARTUP_ID\""}};
    with_activation(c);
    return c;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "tok-3 tok-3\n");
}

}  // namespace
}  // namespace td::base::front
