#pragma once

// What every "/agents/" verb shares: the JSON answer, the query values, the machine name, the
// request body and the clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "net/http_message.h"

namespace td::agents::harness {

// 200 with the compact JSON. The server's CORS layer answers an allowed Origin itself, so no
// wildcard origin goes out; the pages' preflights still get the methods and headers they ask for.
net::Response ok_json(const nlohmann::json& value);
// Why a verb would not do what it was asked, as a value: what was refused (a code its callers can
// tell apart), the text the caller is shown and any members its answer carries besides. It
// becomes the verb's answer in one place, where the dispatcher hands it out.
enum class RefusedCode {
  no_such_route,    // the path names no verb
  bad_machine,      // the machine name is not a plain name
  bad_request,      // the request lacks a member the verb needs
  unknown_agent,    // the key names no agent of the table
  no_such_verb,     // the agent has no such verb (no API key, no sign-out command)
  bad_value,        // the value is not what the verb takes
  exec_failed,      // the workspace command could not run
  not_written,      // the workspace command did not say it wrote the key
  host_app_failed,  // the host app's bridge verb failed
  editor_failed,    // the editor extension's call failed or refused
  still_starting,   // some agent's probe did not reach the workspace yet
  login_failed,     // the sign-in session did not start, take the input or stop
  no_session,       // no sign-in session runs for the agent
  marker_unwritten,  // the set-up marker could not be written
  not_available,    // this build has no such part
};
struct Refused {
  RefusedCode code;
  std::string error;
  nlohmann::json members = nlohmann::json::object();  // further members of the answer

  // The answer: `ok` false, `error` and the further members.
  nlohmann::json answer() const;
};
// A verb's answer, or why it refused.
using VerbAnswer = std::expected<nlohmann::json, Refused>;
// The answer the dispatcher hands out: the value, or the refusal as its answer.
nlohmann::json answer_of(VerbAnswer outcome);
// The refusal of a key that names no agent of the table.
Refused unknown_agent(std::string_view key);

// The raw value of the first "&"-separated pair that begins with "<name>="; no decoding.
std::optional<std::string> query_get(std::string_view query, std::string_view name);
// The "machine" parameter, or "default" when absent or empty.
std::string req_machine(std::string_view query);

// The machine name keys files, caches and log lines: 1-64 of A-Z a-z 0-9 . _ - %, not starting
// with ".". The refusal when it is not one.
std::optional<Refused> machine_refusal(std::string_view machine);
inline constexpr std::string_view kMachineRefusal =
    "invalid machine name: use 1-64 letters, digits, '.', '_', '-' or '%'";

// The body as JSON; null when it cannot be read, is empty or is not JSON.
boost::asio::awaitable<nlohmann::json> read_body_json(net::Request& request);

// Seconds since the epoch on the clock; 0 before it.
std::uint64_t unix_now(const base::Clock& clock);

// The last line of a text (a final line break does not start one), trimmed.
std::string last_line(std::string_view text);

// "[agents] " and the message.
void tessaren_warn_agents(std::string_view message);

}  // namespace td::agents::harness
