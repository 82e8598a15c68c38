#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"

namespace td::base {
class Clock;
}

// Running page scripts in the application's frames: in every live frame, in the editor's frames,
// or in exactly one frame chosen by a target name or context id. These calls never touch WebKit;
// they go through the frame-bus evaluator installed once per process.

namespace td::webview {

// One frame's answer to one evaluation.
struct FrameEval {
  std::string origin;  // the answering agent's origin (a covered child frame: its owner's)
  std::string url;     // the frame's URL when the answer arrived
  std::string value;   // string result, "" for undefined, JSON text of other results, or the error
  std::int64_t ctx = 0;
  bool ok = false;    // ran without throwing, and its promise (if any) fulfilled
  bool json = false;  // value holds JSON text of a non-string result
};

// The result of an evaluation in one chosen frame.
struct EvalOutcome {
  std::optional<std::int64_t> ctx;
  std::string frame;                    // the chosen frame's URL as probed
  std::vector<std::string> candidates;  // "ctx:url-prefix" labels in rank order
  nlohmann::json value;
};

// Script, context ids (empty: every live frame), time-out in whole seconds (0 counts as 1).
using FrameBusEvaluator = std::function<boost::asio::awaitable<std::vector<FrameEval>>(
    std::string script, std::vector<std::int64_t> ids, std::uint64_t timeout_secs)>;
// The evaluator that runs them: none until entry/ installs the program's frame bus's (a frame bus
// without web views attached answers nothing).
// The program's ports as they stand at the moment a caller asks; the editor's frames are told
// apart by the code-server port read here at each evaluation, so a port changed at run time is seen.
using PortSource = std::function<base::PortConfig()>;
struct FrameBus {
  FrameBusEvaluator evaluate = nullptr;
  PortSource ports = nullptr;  // none: the program's published ports
  // The clock the bus's host waits on, which outlives the bus; a run over the bus that is limited
  // in time counts its limit there. Set by the host (FrameBusHost::evaluator); a bus without one
  // (a stand-in, the empty slot) can only run what ends at once.
  base::Clock* clock = nullptr;

  // A bus never told its ports reads the published ones, as every evaluation did before buses carried
  // them: a bus built without a source still finds the editor's frames on code-server's real port.
  base::PortConfig current_ports() const { return ports ? ports() : base::get_runtime_ports(); }
};

// The shell's page host, its custom-scheme origin and the text in the wiki panel's frame URLs.
std::string_view app_page_host();
std::string_view app_page_scheme_origin();
inline constexpr std::string_view kWikiFrameFragment = "/tessaren-wiki/";
inline constexpr std::string_view kDevPageServer = "localhost:1420";

// Every live frame (or the listed ones) of `bus`, which must outlive the call; empty at once when
// it has no evaluator.
boost::asio::awaitable<std::vector<FrameEval>> frame_bus_eval_all(const FrameBus& bus, std::string script,
                                                                  std::vector<std::int64_t> ids,
                                                                  std::uint64_t timeout_secs);
// The same, keeping only the editor's frames (is_held_editor_frame on the bus's code-server port).
boost::asio::awaitable<std::vector<FrameEval>> frame_bus_eval(const FrameBus& bus, std::string script,
                                                              std::vector<std::int64_t> ids, std::uint64_t timeout_secs);
// Whether an answer comes from one of the editor's frames, by its address (code-server port or
// vscode-webview).
bool is_editor_frame(const FrameEval& answer, std::uint16_t code_server_port);
// The same, and a page of the code-server port only while this process holds the name it was
// loaded from on that port (net::own_loopback_url): the frames the program talks to as the editor.
bool is_held_editor_frame(const FrameEval& answer, std::uint16_t code_server_port);

// How long each stage of a target evaluation may wait (whole seconds).
// How an evaluation in a target begins its refusal when no frame of that target is live: the
// script never ran, so a caller may try again once the page is up.
inline constexpr std::string_view kNoTargetFrame = "frame/context not found";

struct TargetEvalLimits {
  std::uint64_t probe_secs = 5;
  std::uint64_t pick_secs = 10;
  std::uint64_t run_secs = 30;
};

// The frames of `bus` (which must outlive the call) are probed, picked from and run in.
// Why a target evaluation gave no value, for a caller that acts on it: no frame matched the target
// (nothing ran), or the chosen frame did not answer or its run failed. `text` is the error the
// plain form below answers.
struct TargetMiss {
  enum class Kind { no_frame, no_answer, failed };
  Kind kind = Kind::failed;
  std::string text;
};
boost::asio::awaitable<std::expected<EvalOutcome, TargetMiss>> frame_bus_eval_in_target_coded(
    const FrameBus& bus, base::PortConfig ports, std::string target, std::optional<std::string> url_filter,
    std::optional<std::size_t> index, std::optional<std::string> pick_script, std::string script,
    TargetEvalLimits limits = {});
boost::asio::awaitable<std::expected<EvalOutcome, std::string>> frame_bus_eval_in_target(
    const FrameBus& bus, base::PortConfig ports, std::string target, std::optional<std::string> url_filter,
    std::optional<std::size_t> index, std::optional<std::string> pick_script, std::string script,
    TargetEvalLimits limits = {});

// The URL patterns a target stands for (names are trimmed and lower-cased; other text is used as is).
std::vector<std::string> resolve_target_match(std::string_view target, const base::PortConfig& ports);
// "shell", "workbench", "wiki", "webview" or "" for a frame URL.
std::string friendly_label(std::string_view url, const base::PortConfig& ports);

// A candidate's label: the context id, ":" and at most the first 48 bytes of the URL (cut back to
// a character boundary).
std::string candidate_label(std::int64_t ctx, std::string_view url);

// The value of an answer: parsed JSON when it is JSON text, else the text as a JSON string.
nlohmann::json answer_value(const FrameEval& answer);

// Debugging-target rows {type, friendly, title, url, id} for the page, iframe and webview targets.
nlohmann::json summarize_targets(const nlohmann::json& targets, const base::PortConfig& ports);

}  // namespace td::webview
