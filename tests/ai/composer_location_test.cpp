// The short memory of where a thread's chat box is: whole seconds decide, a second store replaces
// the first and restarts its time, and threads never stored read as nothing.

#include "core/ai/composer_location.h"

#include <gtest/gtest.h>

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ComposerLocationMemory, ALocationCountsForNineteenWholeSeconds) {
  ComposerLocations memory;
  const Clock::time_point t0 = Clock::now();
  const ComposerLocation at{"codex", "wv-1", "textarea", "button.send"};
  struct Case {
    const char* name;
    Clock::duration age;
    bool used;
  };
  // The age is cut to whole seconds before it is compared: 19.999 s counts as 19 and is used, 20 s
  // is not.
  const Case cases[] = {
      {"just stored", 0s, true},
      {"19 s", 19s, true},
      {"19.999 s", 19999ms, true},
      {"20 s", 20s, false},
      {"an hour", 1h, false},
  };
  // Stored once, before the loop. If reading restarted the time, the look at 20 s would come a
  // millisecond after the one before it and would wrongly succeed.
  memory.remember_at("mem-age", at, t0);
  for (const Case& c : cases) {
    const auto found = memory.recall_at("mem-age", t0 + c.age);
    EXPECT_EQ(found.has_value(), c.used) << c.name;
    if (found) {
      EXPECT_EQ(*found, at) << c.name;
    }
  }
}

TEST(ComposerLocationMemory, StoringAgainReplacesAndRestartsTheTime) {
  ComposerLocations memory;
  const Clock::time_point t0 = Clock::now();
  memory.remember_at("mem-again", {"claude", "wv-old", "div", ""}, t0);
  memory.remember_at("mem-again", {"kimi", "wv-new", "textarea", "#go"}, t0 + 15s);
  // At 30 s the first entry would have expired, but the second is only 15 s old.
  EXPECT_EQ(memory.recall_at("mem-again", t0 + 30s), (ComposerLocation{"kimi", "wv-new", "textarea", "#go"}));
  // Now the second entry is 20 s old as well, which is one second too many.
  EXPECT_FALSE(memory.recall_at("mem-again", t0 + 35s));
  // Other threads keep their own entries.
  memory.remember_at("mem-other", {"codex", "wv-2", "x", "y"}, t0 + 15s);
  EXPECT_EQ(memory.recall_at("mem-other", t0 + 16s)->webview_id, "wv-2");
  // The earlier look at 35 s found nothing, yet this one at 16 s finds the entry: a look that
  // comes too late doesn't remove it.
  EXPECT_EQ(memory.recall_at("mem-again", t0 + 16s)->webview_id, "wv-new");
}

TEST(ComposerLocationMemory, UnknownThreadsReadAsNothing) {
  ComposerLocations memory;
  EXPECT_FALSE(memory.recall(base::system_clock(), "mem-never-stored"));
  // An empty thread id is simply one that was never stored.
  EXPECT_FALSE(memory.recall(base::system_clock(), ""));
  memory.remember(base::system_clock(), "mem-now", {"claude", "wv", "div", ""});
  EXPECT_TRUE(memory.recall(base::system_clock(), "mem-now"));
}

}  // namespace
}  // namespace td::ai
