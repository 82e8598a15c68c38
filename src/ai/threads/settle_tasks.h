#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

// The background work after a new tab opened: bind the staged label to the right tab, move that tab
// home, close duplicates and refresh the census cache. Nobody awaits these tasks.

namespace td::ai {

class NewThreads;

struct SettleRequest {
  std::string kind;
  std::optional<std::string> staged_key;
  std::set<std::string> resources_before;
  bool before_read = false;
  std::int64_t home_group = -1;
  bool keep = true;
  // The tab came from Claude's second attempt: wait longer, bind only a single new tab and close
  // nothing, since the first attempt may still be opening its own tab.
  bool claude_path = false;
  // The nonce a Codex panel was opened with ("velk=<ms>"): its tab is named "new" in the workbench
  // like every blank agent tab, so only this tells it apart.
  std::optional<std::string> nonce;
};

// The settle task after an extension command produced a tab.
void spawn_settle_new_tab(NewThreads& threads, SettleRequest request);
// A census refresh a moment from now, so the next reader sees the new tab.
void refresh_census_soon(const NewThreads& threads);

// The waits of the tasks.
struct SettleOptions {
  std::chrono::milliseconds extension_settle{1500};  // before the tab list is read
  std::chrono::milliseconds claude_settle{3000};
  std::chrono::milliseconds census_delay{800};  // before the closing census
  std::chrono::milliseconds refresh_soon{2500};
};
// One settle run, as the spawned task runs it.
boost::asio::awaitable<void> settle_new_tab(NewThreads& threads, SettleRequest request);

// The workbench script listing every tab of every group in order: [{"r": its resource name,
// "a": whether its group is the home group}] as JSON text (a group below 0 counts as group 0).
std::string settle_strip_script(std::int64_t home_group);
// The new resource to keep: the first that sits in the home group by the strip's answer, else the
// first; none without new resources. An answer that is not such a list counts as empty.
std::optional<std::string> settle_choice(const std::vector<std::string>& fresh,
                                         const std::optional<std::string>& strip_answer);
// The log word of a group move's answer: "moved", "already there", its error, or "not moved".
std::string placement_outcome(const nlohmann::json& answer);

// A tab id "g<group>t<tab>" as (group, tab): each part unsigned decimal that fits 64 bits, with at
// most one leading "+".
std::optional<std::pair<std::uint64_t, std::uint64_t>> ai_threads_tid_pos(std::string_view tid);

}  // namespace td::ai
