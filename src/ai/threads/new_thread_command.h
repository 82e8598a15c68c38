#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

// Opening a new agent tab by the agent's own extension command, then watching for proof that a
// tab appeared: a tab_opened event of the page listeners, a longer workbench tab list, the Codex
// nonce in the extension's tab list, or more tabs of the kind there. Claude gets one more try of
// the same command and never a keyboard fallback.

namespace td::ai {

class NewThreads;

struct NewTabWatchOptions {
  std::chrono::milliseconds quick_pass{250};  // the first phase: the event ring every pass
  int quick_passes = 16;
  int heavy_every = 4;                        // ...the other proofs every fourth pass
  std::chrono::milliseconds slow_pass{1500};  // the second phase: every proof every pass
  int slow_passes_counted = 10;               // when the count of the kind's tabs was known
  int slow_passes_uncounted = 4;
  std::chrono::milliseconds retry_pass{250};  // Claude's second attempt
  int retry_passes = 20;
};

// The nonce a new Codex panel carries in its address: "velk=" and the Unix milliseconds.
std::string codex_panel_nonce(std::uint64_t now_ms);
std::string codex_panel_uri(const std::string& nonce);

struct WatchProof {
  std::string proof;  // "dom event", "tab list", "velk-vscode tab census" or "velk-vscode tab count"
  bool late = false;  // found in the second, slower phase
};
// Each pass waits on the owner's clock first.
boost::asio::awaitable<std::optional<WatchProof>> watch_new_tab(NewThreads& threads, std::uint64_t started_ms, std::string label,
                                                                std::optional<std::vector<std::string>> before,
                                                                std::optional<std::string> nonce, std::string kind,
                                                                std::optional<std::size_t> count_before);

}  // namespace td::ai
