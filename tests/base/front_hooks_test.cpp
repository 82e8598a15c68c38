#include "base/front_hooks.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace td::base::front {
namespace {

// The hooks are process-wide and set once, so one test walks through their whole life.
TEST(FrontHooks, FirstRegistrationWinsForTheLifeOfTheProcess) {
  EXPECT_FALSE(open_url_front("https://example.org/"));
  ChildLaunch untouched{.argv = {"true"}};
  with_activation(untouched);
  EXPECT_TRUE(untouched.env.empty());

  std::vector<std::string> opened;
  std::atomic<int> winners_called{0};
  // Concurrent registration: exactly one opener is kept.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      set_opener([&, i](std::string_view url) {
        winners_called |= 1 << i;
        opened.emplace_back(url);
        return url.starts_with("https://");
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(open_url_front("https://example.org/"));
  EXPECT_FALSE(open_url_front("mailto:x"));
  int mask = winners_called.load();
  EXPECT_EQ(mask & (mask - 1), 0);  // one and the same opener answered both
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/", "mailto:x"}));

  set_opener([](std::string_view) { return false; });  // ignored
  EXPECT_TRUE(open_url_front("https://second.example/"));
}

TEST(FrontHooks, ActivationTokenGoesIntoTheCommandOnly) {
  int calls = 0;
  set_token_source([&]() -> std::optional<std::string> {
    ++calls;
    if (calls == 1) return std::nullopt;
    return "tok-" + std::to_string(calls);
  });
  set_token_source([] { return std::optional<std::string>("ignored"); });

  ChildLaunch command{.argv = {"true"}};
  with_activation(command);  // the source yields none: untouched
  EXPECT_TRUE(command.env.empty());

  command.env = {{"XDG_ACTIVATION_TOKEN", "old"}, {"OTHER", "1"}};
  with_activation(command);
  using Env = std::vector<std::pair<std::string, std::string>>;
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
