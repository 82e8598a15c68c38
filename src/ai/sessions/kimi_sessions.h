#pragma once

// Which Kimi Code session a Kimi tab shows. The chat page exposes no conversation id, so the tab's
// title is matched: first against the editor extension's Kimi panels (which know their session),
// then against Kimi's own session index in the workspace (by last prompt, then by title).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "core/workspace/exec/extension_http.h"


namespace td::ai {

inline constexpr std::string_view kKimiFromPanel = "kimi session from the panel that shows it (velk-vscode)";
inline constexpr std::string_view kKimiFromPrompt = "kimi session matched by its first prompt";
inline constexpr std::string_view kKimiFromTitle = "kimi session matched by its title";

// The session id and how it was found (one of the three texts above).
using KimiSid = std::pair<std::string, std::string>;

struct KimiLookupLimits {
  std::chrono::milliseconds panels{5000};  // GET /ai/panels on the editor extension
  std::chrono::milliseconds index{12000};  // the index script in the workspace
  std::chrono::milliseconds hit_ttl{300000};  // the cached form keeps a found id this long
  std::chrono::milliseconds miss_ttl{60000};  // and a miss this long
};

// Lower-cased (Unicode), white-space runs made single blanks, no blanks at either end.
std::string kimi_normalised(std::string_view text);

// The index step alone over the index script's records (newest first): the first record whose
// prompt begins with the title (or the title with it) decides; else the first whose title equals
// or begins with it. A deciding record without an id gives nothing.
std::optional<KimiSid> kimi_sid_from_index(std::string_view tab_title, const nlohmann::json& records);

// Whom the panel step asks: the extension host's live port and the peers its request goes to,
// each asked anew per lookup (the census hands its extension client's; a test, its stand-in's).
struct KimiPanelReach {
  std::function<std::uint16_t()> port;
  std::function<std::shared_ptr<const workspace::ExtensionPeers>()> peers;
};

// The panel step alone: the first /ai/panels entry whose trimmed title equals the trimmed tab
// title; its `session` when that is a text.
boost::asio::awaitable<std::optional<KimiSid>> kimi_sid_from_panels(KimiPanelReach panels, std::string title,
                                                                    KimiLookupLimits limits = {});

// Both steps, the panels asked through `panels` and the index script run through `scripts`;
// nothing for a blank title (without any request) and on every failure.
boost::asio::awaitable<std::optional<KimiSid>> ai_threads_kimi_sid_for(const SessionScriptRunner& scripts,
                                                                       const KimiPanelReach& panels, std::string title,
                                                                       KimiLookupLimits limits = {});
// The lookup as an owner reaches it: empty, the owner's own through its runner and extension
// client; a test hands in one that answers for the workspace.
struct KimiSidLookup {
  std::function<boost::asio::awaitable<std::optional<KimiSid>>(std::string title, KimiLookupLimits limits)> lookup;
};

// The cached form's lookups: per key, the id found (or none) and when.
struct KimiSidCacheEntry {
  std::optional<std::string> sid;
  std::chrono::steady_clock::time_point at;
};
using KimiSidCache = std::map<std::string, KimiSidCacheEntry>;
// Where the process keeps them; entry hands it to the census it makes.
base::Guarded<KimiSidCache>& process_kimi_sids();

// What the census's form is handed: the lookups kept, the runner of the index script and whom
// the panel step asks; those held by reference must outlive the lookup.
struct KimiSidReach {
  base::Guarded<KimiSidCache>& cache;
  const SessionScriptRunner& scripts;
  const KimiPanelReach& panels;
};
// The census's form: per title (trimmed, lower-cased) a found id is kept in `reach.cache`
// `hit_ttl`, a miss `miss_ttl` on `clock`; the id alone.
boost::asio::awaitable<std::optional<std::string>> ai_threads_kimi_sid_cached(const base::Clock& clock, KimiSidReach reach,
                                                                              std::string title,
                                                                              KimiLookupLimits limits = {});

// The index script's text (Python).
std::string_view kimi_index_script();

}  // namespace td::ai
