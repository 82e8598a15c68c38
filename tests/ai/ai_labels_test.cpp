// The AI kinds' display names, the tray's agent list from the harness's ready list, and the AI
// toast on a recording shell.

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/ai_labels.h"
#include "shell/recording_app_shell.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Kinds = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(AiLabelTest, KindsToNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"codex", "Codex"},      {"antigravity", "Antigravity"}, {"kimi", "Kimi"},
      {"claude", "Claude Code"}, {"gemini", "Claude Code"},    {"", "Claude Code"},
      {"Codex", "Claude Code"},  // exact words only
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(ai_label(kind), name) << kind;
}

TEST(TrayAiItemsTest, FollowsTheReadyListInTheTraysOrder) {
  // No list yet: nothing to offer, and stale.
  EXPECT_EQ(tray_ai_items(), (TrayAiItems{std::nullopt, true}));

  struct Case {
    Kinds ready;
    std::chrono::steady_clock::duration age;
    TrayAiItems want;
  };
  const Case cases[] = {
      {{"kimi", "claude"}, 5s, {Kinds{"claude", "kimi"}, false}},
      {{"antigravity", "kimi", "codex", "claude"}, 0s, {Kinds{"claude", "codex", "antigravity", "kimi"}, false}},
      {{"cursor", "Claude"}, 1s, {Kinds{}, false}},  // kinds the tray does not know, or spelt otherwise
      {{}, 1s, {Kinds{}, false}},
      {{"codex"}, 60s, {Kinds{"codex"}, false}},  // a minute exactly is still fresh
      {{"codex"}, 60s + 1ns, {Kinds{"codex"}, true}},
  };
  for (const Case& c : cases) {
    base::ScopedInstall<ReadyAisSource> source(ready_ais_source(), ReadyAisSource{[c] {
                                                 return std::optional<ReadyAis>(ReadyAis{c.age, c.ready});
                                               }});
    EXPECT_EQ(tray_ai_items(), c.want) << json(c.ready).dump() << " " << c.age.count();
  }
}

TEST(AiToastTest, EmitsOneToastOrNothingWithoutAHandle) {
  auto shell = std::make_shared<shell::RecordingAppShell>();
  ai_toast(shell, "Opening Codex \"now\"", "info", 3000);
  const auto toasts = shell->calls_of("emit");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].event, "td-toast");
  EXPECT_EQ(toasts[0].payload, json({{"duration", 3000}, {"message", "Opening Codex \"now\""}, {"type", "info"}}));
  EXPECT_TRUE(toasts[0].payload["duration"].is_number_unsigned());

  ai_toast(nullptr, "nobody sees this", "info", 3000);  // no handle: quietly nothing
}

}  // namespace
}  // namespace td::ai
