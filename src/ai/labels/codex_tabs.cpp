/*
 * Matches Codex conversations with editor tabs in both directions, working on the extension's tab
 * list. From a position it finds a resource. From a conversation it first compares the endings of
 * the resources, which costs no further call, and only then has the title script resolve the
 * remaining panels. The functions that take a ready answer fetch no list, so one answer can serve
 * several lookups, while the other two fetch it themselves under a time limit.
 */
#include "ai/labels/codex_tabs.h"

#include <fmt/format.h>

#include "ai/labels/label_routes.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/codex_native_thread.h"
#include "base/json_read.h"
#include "base/text.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::uint64_t kLookupLimitMs = 3000;
constexpr std::string_view kCodexScheme = "openai-codex://";

// Gives a reference into `answer`, or to a shared empty array when there is no `tabs` array, so
// callers can loop without a check. The answer must outlive that loop.
const json& tabs_of(const json& answer) {
  static const json none = json::array();
  const json* tabs = base::json_member(answer, "tabs");
  return tabs && tabs->is_array() ? *tabs : none;
}

// Negative indices are kept as they are: -1 and 0 give "g-1t0", a text that `tid_position` does
// not accept.
std::optional<std::string> tid_of(const json& tab) {
  const auto group = base::json_signed(tab, "groupIndex");
  const auto index = base::json_signed(tab, "tabIndex");
  if (!group || !index) return std::nullopt;
  return fmt::format("g{}t{}", *group, *index);
}

}  // namespace

std::optional<std::string> codex_resource_at(const json& answer, std::uint64_t group, std::uint64_t tab) {
  for (const json& entry : tabs_of(answer)) {
    const auto g = base::json_signed(entry, "groupIndex");
    const auto t = base::json_signed(entry, "tabIndex");
    // The sign is tested before the casts, because -1 cast to unsigned would become a huge
    // position.
    if (!g || !t || *g < 0 || *t < 0 || static_cast<std::uint64_t>(*g) != group ||
        static_cast<std::uint64_t>(*t) != tab) {
      continue;
    }
    // The first tab at the position decides, even when it is another agent's.
    auto resource = base::json_text(entry, "resource");
    if (resource && resource->starts_with(kCodexScheme)) return resource;
    return std::nullopt;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> codex_tab_resource(const ExtensionClient& extension, std::string tid) {
  const auto position = tid_position(tid);
  // Parsed before the list is asked for. A parsed position holds only digits, so it is not
  // negative and the casts below keep its value.
  if (!position) co_return std::nullopt;
  const std::optional<json> answer = co_await extension.get_json("/tabs", kLookupLimitMs);
  if (!answer) co_return std::nullopt;
  co_return codex_resource_at(*answer, static_cast<std::uint64_t>(position->first),
                              static_cast<std::uint64_t>(position->second));
}

boost::asio::awaitable<std::optional<std::string>> codex_tid_in(const SessionScriptRunner& scripts, json answer,
                                                                std::string sid) {
  struct CodexTab {
    std::string tid;
    std::string resource;
  };
  std::vector<CodexTab> codex;
  for (const json& entry : tabs_of(answer)) {
    // A tab without a `kind` compares unequal and is passed over. One that lacks a position or a
    // resource is left out too, since it could be neither matched nor returned.
    if (base::json_text(entry, "kind") != "codex") continue;
    auto tid = tid_of(entry);
    auto resource = base::json_text(entry, "resource");
    if (tid && resource) codex.push_back({std::move(*tid), std::move(*resource)});
  }
  // The whole ending is compared, slash included: a resource ending in "/local/abc" matches the
  // sid "abc" but not "bc".
  const std::string saved = "/local/" + sid;
  for (const CodexTab& tab : codex) {
    if (tab.resource.ends_with(saved)) co_return tab.tid;
  }
  // Runs only when no saved tab matched, since each candidate costs a script run. The first panel
  // that resolves to the sid ends the search, and a refused or failed resolve moves on to the next
  // panel.
  for (const CodexTab& tab : codex) {
    if (!tab.resource.contains("?velk")) continue;
    const std::expected<json, Refusal> bound = co_await codex_native_thread(scripts, codex_resolve_request(tab.resource));
    if (bound && base::json_true(*bound, "ok") && base::json_text(*bound, "id") == sid) co_return tab.tid;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> codex_tid_for_sid(const ExtensionClient& extension,
                                                                     const SessionScriptRunner& scripts, std::string sid) {
  std::optional<json> answer = co_await extension.get_json("/tabs", kLookupLimitMs);
  if (!answer) co_return std::nullopt;
  co_return co_await codex_tid_in(scripts, std::move(*answer), std::move(sid));
}

std::optional<std::string> tab_label_at(const json& answer, const std::string& tid) {
  for (const json& entry : tabs_of(answer)) {
    // A tab without a position has no tid and equals none, so it is skipped. The first tab at the
    // tid decides; if it has no label, the result is an empty text, not none.
    if (tid_of(entry) != tid) continue;
    return std::string(base::trim_white_space(base::json_text_or(entry, "label", "")));
  }
  return std::nullopt;
}

}  // namespace td::ai
