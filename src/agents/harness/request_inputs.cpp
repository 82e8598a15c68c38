/*
 * Small helpers the agent verbs share on their way from request to answer: query_get, req_machine
 * and read_body_json take the input apart, machine_refusal judges the machine name, and ok_json
 * wraps the result. A refusal travels as a Refused value and becomes JSON in answer_of. The
 * functions keep no state.
 */
#include "agents/harness/request_inputs.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace td::agents::harness {

// Answers can carry raw workspace output. The replace handler turns invalid UTF-8 into the
// replacement character, where the default handler would throw.
net::Response ok_json(const nlohmann::json& value) {
  net::Response response =
      net::Response::json_text(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // No wildcard allow-origin: only our own origins may read these answers (the front door's rule).
  response.headers.set("access-control-allow-headers", "*");
  response.headers.set("access-control-allow-methods", "GET, POST, OPTIONS");
  return response;
}


// `ok` and `error` are set last, so a further member of the same name cannot override them.
// Members that are not an object are dropped.
nlohmann::json Refused::answer() const {
  nlohmann::json out = members.is_object() ? members : nlohmann::json::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

nlohmann::json answer_of(VerbAnswer outcome) { return outcome ? std::move(*outcome) : outcome.error().answer(); }

Refused unknown_agent(std::string_view key) {
  return Refused{RefusedCode::unknown_agent, fmt::format("unknown agent '{}'", key)};
}

// The character after the name must be '=': for "key" in "keys=1&key=codex" the first pair fails
// on 's' and the second gives "codex". A bare "key" is skipped, while "key=" gives an empty
// string, not none.
std::optional<std::string> query_get(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string req_machine(std::string_view query) {
  auto machine = query_get(query, "machine");
  return machine && !machine->empty() ? *machine : std::string("default");
}

// Works on bytes, so a non-ASCII letter is refused, as is a slash. '%' is allowed because
// query_get does not decode: "a%20b" stays as it is and passes.
std::optional<Refused> machine_refusal(std::string_view machine) {
  bool good = !machine.empty() && machine.size() <= 64 && machine.front() != '.';
  for (char c : machine) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-' || c == '%';
    good = good && allowed;
  }
  if (good) return std::nullopt;
  return Refused{RefusedCode::bad_machine, std::string(kMachineRefusal)};
}

boost::asio::awaitable<nlohmann::json> read_body_json(net::Request& request) {
  auto body = co_await request.read_body();
  if (!body || body->empty()) co_return nullptr;
  // With exceptions off, a parse error gives a discarded value, which is turned into null so that
  // callers can simply test is_object().
  nlohmann::json value = nlohmann::json::parse(*body, nullptr, false);
  co_return value.is_discarded() ? nlohmann::json() : value;
}

std::uint64_t unix_now(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge time, hence the test first.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Drops at most one final line break: "a\r\nb\r\n" gives "b", but "a\n\n" gives an empty string,
// because the last line there is blank.
std::string last_line(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  const size_t at = text.rfind('\n');
  if (at != std::string_view::npos) text = text.substr(at + 1);
  return std::string(base::trim(text));
}

void tessaren_warn_agents(std::string_view message) { base::log("[agents] {}", message); }

}  // namespace td::agents::harness
