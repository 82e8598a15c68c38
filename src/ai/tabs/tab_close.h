#pragma once

// Closing one editor tab named by its resource, each way proving that the tab is gone before it
// reports success: a click on the tab's own close control in the workbench (the editor then runs
// its normal close path, save prompts included), an exact close of a Codex conversation through
// the editor extension, and a close through VS Code's own API when exactly one tab of the
// extension's list matches the thread. And what a terminal's close needs: its id in the
// extension's terminal list, the dispose request, and the editor's terminate question.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/refusal.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// How often and how far apart each way looks again for the tab; the program's are the defaults.
// Each owner that closes tabs holds one among its options.
struct TabCloseTiming {
  int click_polls = 12;
  std::chrono::milliseconds click_gap{180};
  int exact_checks = 12;
  std::chrono::milliseconds exact_gap{200};
  std::uint64_t exact_limit_ms = 6000;   // each request of the exact Codex close
  std::uint64_t extension_limit_ms = 8000;  // each request of the close through VS Code's API
};

// The workbench scripts: the number of tabs, the click on the close control of the first tab
// with the resource (inserted as a JSON string literal), and the terminate question's answer.
std::string_view tab_count_script();
std::string tab_close_script(std::string_view resource);
std::string_view terminate_confirm_script();

// A tab count answer: trimmed, a signed decimal integer; -1 without an answer or a number.
std::int64_t read_tab_count(const std::optional<std::string>& answer);
// How many of the resource names equal the resource.
std::size_t count_exact(const std::vector<std::string>& resources, std::string_view resource);

// Over the `resource` texts of an extension tab list's `tabs`: (equal to the resource, containing
// it). Nothing when the answer carries no `tabs` array: an unknown list, never an empty one.
std::optional<std::pair<std::size_t, std::size_t>> codex_resource_counts(const nlohmann::json& list,
                                                                        std::string_view resource);

// Exactly 36 bytes with exactly four "-".
bool looks_like_uuid(std::string_view text);
// The group number of a tab id: after a leading "g" up to the first "t" (or the end), an unsigned
// decimal number, a leading "+" allowed; nothing otherwise.
std::optional<std::uint64_t> tid_group_filter(std::string_view tid);
// The body of the extension's POST /tabs/close for the one row of a tab list that matches the
// thread (its kind and label, the group of its tid, narrowed by a UUID-like resource); nothing
// when no single row can be chosen.
std::optional<nlohmann::json> extension_close_body(const nlohmann::json& list, std::string_view kind,
                                                   std::string_view label, std::string_view tid,
                                                   std::string_view resource);

// A terminal id the dispose request may carry: 1 to 128 of A-Z a-z 0-9 _ . : -.
bool terminal_id_valid(std::string_view id);
// The workspace commands that list the extension's terminals and dispose one. The dispose body
// reaches curl base64-encoded through its standard input, never on its command line.
std::string terminal_list_command(std::uint16_t port);
std::string terminal_dispose_command(std::uint16_t port, std::string_view id);
// The id of the first terminal named `name` in the last line of the list command's output;
// nothing when there is none or it is not a valid id.
std::optional<std::string> terminal_id_for(std::string_view output, std::string_view name);
// Whether the last line of the dispose command's output says `disposed` true.
bool terminal_disposed(std::string_view output);

// Clicks the tab's close control, then watches the tabs until their number dropped and no more
// tabs than before carry the resource: the watch's report (`ok` whether the tab went), or why
// nothing was clicked. The workbench is read and clicked over `frames`, which must outlive the call.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> close_tab_by_resource(const webview::FrameBus& frames,
                                                                                     std::string resource,
                                                                                     TabCloseTiming timing,
                                                                                     base::Clock& clock);
// The same as an answer for callers that hand it on: every outcome is an object with `ok`.
boost::asio::awaitable<nlohmann::json> ai_threads_close_tab_by_resource(const webview::FrameBus& frames,
                                                                        std::string resource, TabCloseTiming timing,
                                                                        base::Clock& clock);
// Closes a Codex conversation tab through the extension when exactly one open tab carries the
// resource and no other contains it, then watches the extension's list until it is gone: the
// success object, or why the tab was not closed.
// The extension is the one `extension` reaches (copied for each request).
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> close_codex_tab_exact(const ExtensionClient& extension,
                                                                                    std::string resource,
                                                                                    TabCloseTiming timing,
                                                                                    base::Clock& clock);
// Closes the one tab of the extension's list that matches the thread through VS Code's API: the
// success object, or nothing (the caller then tries its next way).
boost::asio::awaitable<std::optional<nlohmann::json>> ai_threads_close_via_extension(const ExtensionClient& extension,
                                                                                    std::string kind,
                                                                                    std::string label,
                                                                                    std::string tid,
                                                                                    std::string resource,
                                                                                    TabCloseTiming timing);

}  // namespace td::ai
