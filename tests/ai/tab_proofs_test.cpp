// The new-tab proofs from tab lists and the kind count of the extension's /tabs answer, and the
// live probes' answer where the extension does not answer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

#include "ai/threads/new_tab_probes.h"
#include "core/ai/tab_proofs.h"
#include "core/workspace/exec/extension_http.h"
#include "webview/webview_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using List = std::vector<std::string>;

TEST(TabListProvesOpen, Rules) {
  const std::string codex_new = "openai-codex://route/extension/panel/new?velk=1700000000123";
  struct Case {
    const char* name;
    std::optional<List> before;
    List after;
    std::optional<std::string> nonce;
    bool proven;
  };
  const Case cases[] = {
      {"nonce in a name", std::nullopt, {"a.cpp", codex_new}, "velk=1700000000123", true},
      {"nonce absent, no earlier list", std::nullopt, {"a.cpp", codex_new}, "velk=1700000000999", false},
      // The page's names are taken as they stand: an encoded name does not carry the plain nonce.
      {"nonce only encoded", std::nullopt, {"openai-codex://route/extension/panel/new?velk%3D1"}, "velk=1", false},
      {"empty nonce, some name", std::nullopt, {"a.cpp"}, "", true},
      {"empty nonce, no names", std::nullopt, {}, "", false},
      {"no nonce, no earlier list", std::nullopt, {"a.cpp", "new"}, std::nullopt, false},
      {"grew by an unrelated name", List{"a.cpp"}, {"a.cpp", "b.cpp"}, std::nullopt, true},
      {"nonce missed, list grew", List{"a.cpp"}, {"a.cpp", "b.cpp"}, "velk=5", true},
      {"same length, new appeared", List{"a.cpp", "b.cpp"}, {"a.cpp", "new"}, std::nullopt, true},
      {"same length, new was there", List{"new", "b.cpp"}, {"new", "b.cpp"}, std::nullopt, false},
      {"same length, new was there, moved", List{"new", "b.cpp"}, {"b.cpp", "new"}, std::nullopt, false},
      {"same length, no new", List{"a.cpp"}, {"b.cpp"}, std::nullopt, false},
      {"shrank", List{"a.cpp", "b.cpp"}, {"new"}, std::nullopt, true},
      {"new only inside a name", List{"a.cpp"}, {"new.cpp"}, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tab_list_proves_open(c.before, c.after, c.nonce), c.proven) << c.name;
}

TEST(CountKindTabs, Shapes) {
  struct Case {
    const char* name;
    const char* answer;
    const char* kind;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"tabs member", R"({"tabs":[{"kind":"codex"},{"kind":"claude"},{"kind":"codex"}]})", "codex", 2},
      {"empty tabs", R"({"tabs":[]})", "codex", 0},
      {"bare array", R"([{"kind":"kimi"},{"kind":"codex"}])", "kimi", 1},
      {"exact and case-sensitive", R"({"tabs":[{"kind":"Codex"},{"kind":"codex "},{"kind":1},{},"codex"]})", "codex", 0},
      {"no tabs member", R"({"ok":true})", "codex", std::nullopt},
      {"tabs not an array", R"({"tabs":{"kind":"codex"}})", "codex", std::nullopt},
      {"a number", "3", "codex", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(count_kind_tabs(json::parse(c.answer), c.kind), c.count) << c.name;
}

TEST(NewTabProbes, UnknownWhereTheExtensionDoesNotAnswer) {
  // Nothing listens on port 1: every read of the tab list is refused at once.
  const auto peers = std::make_shared<const workspace::ExtensionPeers>();
  const NewTabProbes probes = extension_new_tab_probes(
      ExtensionClient{.port = [] { return std::uint16_t{1}; }, .peers = [peers] { return peers; }});
  EXPECT_FALSE(test::run_async(probes.nonce_tab_open(std::string("velk=1"))));
  EXPECT_EQ(test::run_async(probes.ai_kind_tab_count("codex")), std::nullopt);
  // Even with an earlier count, an unknown count now is no growth.
  EXPECT_FALSE(test::run_async(probes.ai_kind_tabs_grew(std::size_t{0}, "codex")));
}

}  // namespace
}  // namespace td::ai
