#pragma once

// How the harness runs its shell lines in the workspace: each line carries a trailer that prints
// its exit status, and every run is bounded by the harness's own limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace td::agents::harness {

// The output, or the failure text (usually the command's own output).
using ExecOutcome = std::expected<std::string, std::string>;

// How long the harness's runs may take; the program's own limits unless a caller hands in others.
struct ExecLimits {
  std::chrono::milliseconds command_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds probe_limit{std::chrono::seconds(60)};
  std::uint64_t probe_command_secs = 45;
  std::chrono::milliseconds providers_limit{std::chrono::seconds(4)};
};

inline constexpr std::string_view kRcTrailer = "\n__velk_rc=$?; printf '\\n__RC=%s\\n' \"$__velk_rc\"";
inline constexpr std::string_view kProbeRouteDown =
    "editor exec route (:8821) is not answering; status unknown until it is back";

// The command with the trailer.
std::string with_rc_trailer(std::string_view command);
// The output read at its last "__RC=": success with the text before it (trailing white space
// dropped) when the status is 0; failure otherwise. No marker: the whole output, unchanged.
ExecOutcome read_rc_marker(std::string_view output);
// A signed 32-bit decimal ("+0", "-0" count), or none.
std::optional<int> parse_status(std::string_view text);

// The editor route first, the root helper as the workspace exec allows; 120 s.
boost::asio::awaitable<ExecOutcome> editor_exec_in(std::string machine, std::string command, ExecLimits limits = {});
// The same with standard input (secrets travel there, never in the command).
boost::asio::awaitable<ExecOutcome> editor_exec_in_stdin(std::string machine, std::string command,
                                                         std::string input, ExecLimits limits = {});
// The editor route only, 45 s for the command inside 60 s overall: a status check never waits on
// the root helper.
boost::asio::awaitable<ExecOutcome> editor_exec_probe(std::string machine, std::string command,
                                                      ExecLimits limits = {});
// The probe succeeded and printed something.
boost::asio::awaitable<bool> exec_ok(std::string machine, std::string command);

// Per provider key: whether the editor extension reports its extension installed, and its id.
using ExtensionMap = std::map<std::string, std::pair<bool, std::optional<std::string>>>;
// The editor extension's GET /ai/providers; none on any failure.
boost::asio::awaitable<std::optional<ExtensionMap>> editor_extensions(ExecLimits limits = {});
std::optional<ExtensionMap> parse_extension_map(std::string_view body);

}  // namespace td::agents::harness
