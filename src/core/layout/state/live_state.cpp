#include "core/layout/state/live_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::layout {
namespace {

constexpr std::string_view kEditorApi = "/api/workspaces/editor/";

std::atomic<std::uint64_t>& revision() { return process_workspace_rev(); }

struct WindowMode {
  std::shared_mutex lock;
  std::string mode = "webview";
};

WindowMode& window_mode_state() {
  // Process-wide: the program has one window, whose mode the layout routes and the health answer share.
  static WindowMode value;
  return value;
}

base::Guarded<OwnerRepo>& owner_state() { return process_owner_repo(); }

bool session_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::atomic<std::uint64_t>& process_workspace_rev() {
  // Process-wide: the one live layout's revision, which every client's change is checked against.
  static std::atomic<std::uint64_t> value{1};
  return value;
}

// One lock for both: they are set together, once.
base::Guarded<OwnerRepo>& process_owner_repo() {
  // Process-wide: the first editor path names the one workspace's owner and repository for the whole run.
  static base::Guarded<OwnerRepo> value;
  return value;
}

WorkspaceState& workspace_state() {
  // Process-wide: the one live layout that the page publishes and every layout route reads.
  static WorkspaceState state;
  return state;
}

std::uint64_t workspace_rev() { return revision().load(); }

std::uint64_t advance_workspace_rev() { return revision().fetch_add(1) + 1; }

std::string get_window_mode() {
  std::shared_lock lock(window_mode_state().lock);
  return window_mode_state().mode;
}

void set_window_mode(std::string mode) {
  std::unique_lock lock(window_mode_state().lock);
  window_mode_state().mode = std::move(mode);
}

OwnerRepo owner_repo() {
  std::lock_guard lock(owner_state().mutex);
  return owner_state().value;
}

void extract_owner_repo(std::string_view path) {
  if (!path.starts_with(kEditorApi)) return;
  const std::string_view rest = path.substr(kEditorApi.size());
  const std::size_t first = rest.find('/');
  if (first == std::string_view::npos) return;
  const std::string_view owner = rest.substr(0, first);
  std::string_view repo = rest.substr(first + 1);
  repo = repo.substr(0, repo.find('/'));
  {
    std::lock_guard lock(owner_state().mutex);
    if (!owner_state().value.owner.empty()) return;
    owner_state().value = {std::string(owner), std::string(repo)};
  }
  base::log("[proxy] Owner/repo set: {}/{}", owner, repo);
}

std::string workspace_subpath(std::string_view path) {
  if (path.size() < kEditorApi.size()) return {};
  const std::string_view rest = path.substr(kEditorApi.size());
  const std::size_t current = rest.find("/current");
  if (current == std::string_view::npos) return {};
  return std::string(rest.substr(current + 8));
}

std::optional<std::string> caller_session(const net::Headers& headers) {
  const auto value = headers.get("x-velk-caller-session");
  if (!value || !net::is_visible_ascii(*value)) return std::nullopt;
  const std::string_view trimmed = base::trim(*value);
  if (trimmed.empty() || trimmed.size() > 80 || !std::all_of(trimmed.begin(), trimmed.end(), session_char)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::uint64_t now_epoch_ms(const base::Clock& clock) { return clock.unix_ms(); }

std::string query_decode(std::string_view raw) {
  std::string spaced(raw);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return base::utf8_lossy(base::percent_decode(spaced));
}

}  // namespace td::layout
