/*
 * Runs a long work-user command, hands its output to a sink line by line and returns the exit code
 * or an error text. The helper is used at once when the editor route is unavailable or distrusted.
 * Otherwise the body chunks of one HTTP exchange pass through EventStreamParser to LineAssembler
 * and on to the sink, and the exit event's content is kept until the exchange ends. The helper
 * still takes over when no trusted connection was made or the status is outside 2xx; other
 * failures end the call.
 */
#include "core/workspace/exec/streamed_exec.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/boot_trace.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/output_decoding.h"
#include "core/workspace/exec/route_trust.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::workspace {

namespace {

using json = nlohmann::json;
using Kind = ExtensionFailure::Kind;

// Removes every trailing CR and LF, not just one pair: "ok\r\r\n" gives "ok". Trailing spaces
// stay.
std::string strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::string timed_out_text(uint64_t limit_secs) {
  return fmt::format("streamed command timed out after {}s", limit_secs);
}

std::expected<int32_t, std::string> through_helper(const ManagementRunner& runner, const std::string& command,
                                                   uint64_t limit_secs, const LineSink& on_line) {
  // Held until the function returns, so the command keeps its turn for its whole run.
  const auto turn = wait_command_turn();
  auto launch = runner.command();
  launch.argv.insert(launch.argv.end(),
                   {"-d", std::string(kMachineName), "-u", "velk", "--", "bash", "-lc", command});
  // Standard error goes where this process's own goes, so on this route the sink gets standard
  // output alone; the event stream passes on both.
  launch.stderr_mode = base::OutputMode::inherit;
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(fmt::format("tessaren-workspace spawn: {}", child.error()));
  base::WaitOptions options;
  // Keeps the product with 1000 inside int64: the largest limit_secs is cut to about 4.6e15 s,
  // which gives about 4.6e18 ms, half the range.
  constexpr uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2000);
  options.time_limit = std::chrono::milliseconds(static_cast<int64_t>(std::min(limit_secs, cap)) * 1000);
  options.collect = false;
  options.on_line = [&](base::OutputStream stream, std::string_view line) {
    if (stream == base::OutputStream::out) on_line(strip_line_end(line));
  };
  auto r = child->wait(options);
  if (!r) return std::unexpected(fmt::format("wait: {}", r.error()));
  if (r->timed_out) return std::unexpected(timed_out_text(limit_secs));
  // An end without an exit code is told as -1, a value and not an error.
  return r->exit_code ? *r->exit_code : -1;
}

}  // namespace

// Cuts each complete event off the front of the buffer and leaves the rest for the next call.
// Feeding "event: exit\ndata: {}" gives nothing; feeding "\n\n" after it gives one event named
// "exit" with data "{}".
std::vector<EventStreamParser::Event> EventStreamParser::feed(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<Event> events;
  size_t end;
  while ((end = buffer_.find("\n\n")) != std::string::npos) {
    std::string block = base::utf8_lossy(std::string_view(buffer_).substr(0, end));
    buffer_.erase(0, end + 2);
    Event event;
    bool has_data = false;
    size_t start = 0;
    // The last line has no line feed of its own: nl is then the block's size, and start moves one
    // past it, which ends the loop.
    while (start <= block.size()) {
      size_t nl = block.find('\n', start);
      if (nl == std::string::npos) nl = block.size();
      std::string_view line(block.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("event:")) {
        event.name = std::string(base::trim(line.substr(6)));
      } else if (line.starts_with("data:")) {
        auto rest = line.substr(5);
        auto b = rest.find_first_not_of(" \t");
        rest = b == std::string_view::npos ? std::string_view() : rest.substr(b);
        // has_data tells an empty first data line from none at all, so "data:" followed by "data:
        // b" gives "\nb". Testing event.data for emptiness would lose that line feed.
        if (has_data) event.data += '\n';
        event.data += rest;
        has_data = true;
      }
      start = nl + 1;
    }
    // A block without known fields is still pushed, with an empty name and empty data;
    // dexec_stream_with passes over it because neither name test matches.
    events.push_back(std::move(event));
  }
  return events;
}

// The text may end anywhere in a line: "ab\ncd" gives "ab" and keeps "cd", and a following "e\n"
// gives "cde". Empty lines are passed on. Each line leaves the buffer before the sink is called.
void LineAssembler::append(std::string_view text, const std::function<void(const std::string&)>& on_line) {
  buffer_.append(text);
  size_t nl;
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    std::string line = strip_line_end(std::string_view(buffer_).substr(0, nl));
    buffer_.erase(0, nl + 1);
    on_line(line);
  }
}

// Clears the buffer before calling the sink, so a second call gives nothing.
void LineAssembler::finish(const std::function<void(const std::string&)>& on_line) {
  std::string rest = strip_line_end(buffer_);
  buffer_.clear();
  if (!rest.empty()) on_line(rest);
}

std::expected<int32_t, std::string> dexec_stream(const std::string& command, uint64_t limit_secs,
                                                 const LineSink& on_line) {
  return dexec_stream_on(program_runner(), command, limit_secs, on_line);
}

std::expected<int32_t, std::string> dexec_stream_on(const ManagementRunner& runner, const std::string& command,
                                                    uint64_t limit_secs, const LineSink& on_line) {
  return dexec_stream_with(*extension_settings().get(), runner, command, limit_secs, on_line);
}

std::expected<int32_t, std::string> dexec_stream_with(const ExtensionSettings& s, const ManagementRunner& runner,
                                                      const std::string& command, uint64_t limit_secs,
                                                      const LineSink& on_line) {
  trace_boot_exec(fmt::format("[dexec_stream] {}", base::utf8_prefix(command, 60)));
  // The first test may itself block on a connect and a /health request when its cached verdict is
  // too old; the distrust test is asked after it has passed.
  if (!editor_exec_available(s) || exec_route_distrusted()) return through_helper(runner, command, limit_secs, on_line);

  uint16_t port = velk_vscode_port_with(s);
  json doc = {{"command", command}, {"timeoutSec", limit_secs}};
  constexpr uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2000);
  // The extension is sent the plain limit, while the exchange here lasts stream_grace longer. With
  // 60 s the cut comes at 60 s plus the grace, which leaves the extension time to report its own
  // timeout in the exit event.
  const auto deadline =
      std::chrono::milliseconds(static_cast<int64_t>(std::min(limit_secs, cap)) * 1000) + s.stream_grace;

  EventStreamParser parser;
  LineAssembler lines;
  std::optional<int32_t> exit_code;
  bool timed_out = false;
  ExtensionExchange x{.method = "POST",
                      .port = port,
                      .path = "/exec/stream",
                      .json_body = doc.dump(-1, ' ', false, json::error_handler_t::replace),
                      .head_limit = deadline,
                      .total_limit = deadline,
                      .stall_limit = s.stream_stall_limit,
                      .on_body = [&](std::string_view chunk) {
                        for (auto& event : parser.feed(chunk)) {
                          if (event.name == "stdout" || event.name == "stderr") {
                            // Data that parses as a JSON string is unwrapped, which restores its
                            // line feeds; other data is passed on as it stands. Both streams share
                            // one assembler, in the order of their events.
                            auto value = json::parse(event.data, nullptr, false);
                            lines.append(!value.is_discarded() && value.is_string() ? value.get<std::string>()
                                                                                     : event.data,
                                         on_line);
                          } else if (event.name == "exit") {
                            auto value = json::parse(event.data, nullptr, false);
                            // Moves on to the next event. If no later exit event can be read, the
                            // call ends with the "without an exit event" error.
                            if (value.is_discarded() || !value.is_object()) continue;
                            auto code = value.find("exitCode");
                            if (code != value.end() && code->is_number_integer()) {
                              // The range is checked in the number's own type before the cast.
                              // 4294967295 would turn into -1 if cast directly; here it leaves
                              // exit_code unset.
                              if (code->is_number_unsigned()) {
                                auto v = code->get<uint64_t>();
                                if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                                  exit_code = static_cast<int32_t>(v);
                                }
                              } else {
                                auto v = code->get<int64_t>();
                                if (v >= std::numeric_limits<int32_t>::min() &&
                                    v <= std::numeric_limits<int32_t>::max()) {
                                  exit_code = static_cast<int32_t>(v);
                                }
                              }
                            }
                            // When this is true it outweighs an exitCode in the same event,
                            // because timed_out is tested first at the end.
                            auto t = value.find("timedOut");
                            timed_out = t != value.end() && t->is_boolean() && t->get<bool>();
                          }
                        }
                        return true;
                      }};
  auto answer = extension_exchange(*s.peers, x);
  if (!answer) {
    const auto& f = answer.error();
    switch (f.kind) {
      case Kind::not_connected:
      case Kind::untrusted:
        // Nothing reached the extension: the helper may run the command.
        base::log("[exec] :8821 /exec/stream unusable ({}), falling back to wsl.exe", f.text);
        // Stores the route as unavailable, so that calls within exec_not_capable_ttl go to the
        // helper without trying the port again.
        set_editor_exec_ok(EditorExecVerdict{false, s.clock->now()});
        return through_helper(runner, command, limit_secs, on_line);
      case Kind::head_timeout:
      case Kind::total_timeout:
        // Gives the sink the last unterminated line before the error, so output received up to the
        // limit is not lost.
        lines.finish(on_line);
        return std::unexpected(timed_out_text(limit_secs));
      case Kind::stalled:
        lines.finish(on_line);
        return std::unexpected(fmt::format("stream stalled: no data for {}", duration_form(s.stream_stall_limit)));
      default:
        // The request reached the extension; the command may be running, so it is not run again.
        lines.finish(on_line);
        return std::unexpected(fmt::format("stream read: {}", f.text));
    }
  }
  if (answer->status < 200 || answer->status > 299) {
    // These two statuses also mark the route as unavailable. Others, such as 500, send just this
    // command to the helper and leave the stored verdict alone.
    if (answer->status == 403 || answer->status == 404) set_editor_exec_ok(EditorExecVerdict{false, s.clock->now()});
    return through_helper(runner, command, limit_secs, on_line);
  }
  lines.finish(on_line);
  if (timed_out) return std::unexpected(timed_out_text(limit_secs));
  if (exit_code) return *exit_code;
  return std::unexpected(std::string("stream ended without an exit event"));
}

}  // namespace td::workspace
