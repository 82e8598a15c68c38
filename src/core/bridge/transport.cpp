// The direct API's wire: POST /command with a verb, and the plain paths. Each request searches
// the port afresh and uses a client of its own; the reply is passed on whatever it says.

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/bridge/bridge.h"
#include "core/bridge/wire.h"

namespace td::bridge {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kCommandTimeout{5000};
constexpr std::chrono::milliseconds kPathTimeout{5000};
// Limits how much of an unparsable answer is quoted in the error message.
constexpr std::size_t kRawChars = 200;

json own_caller_block() {
  return json{{"aiThread", "tessaren"}, {"containerName", "Velk-Workspace"}, {"delegatedBy", "tessaren"}};
}

// Only the presence of the "aiThread" key counts, not its value. Arguments that are not an object,
// or whose "caller" is not one, give false.
bool holds_ai_thread(const json& value) {
  if (!value.is_object()) return false;
  const auto caller = value.find("caller");
  return caller != value.end() && caller->is_object() && caller->contains("aiThread");
}

// The body of a path request: an AI thread's caller block goes out unchanged.
json with_path_caller_block(json body) {
  // A body that is not an object has no place for the block and goes out as it is. A "caller"
  // without "aiThread" is replaced as a whole, not merged.
  if (!body.is_object() || holds_ai_thread(body)) return body;
  body["caller"] = own_caller_block();
  return body;
}

// Both the verbs and the path posts go out here, which gives them the same delegate header. The
// GET requests don't pass through it and carry none.
Reply post_json_to(std::uint16_t port, std::string_view path, const json& body, std::chrono::milliseconds timeout) {
  net::HttpRequest request = loopback_request("POST", port, path, timeout);
  request.headers.add("Content-Type", "application/json");
  request.headers.add(std::string(kDelegateHeader), std::string(kDelegate));
  request.body = body.dump();
  return exchange_json(request);
}

// Like get_path, but every failure becomes nullopt, for readers that treat an unreachable bridge
// and a bad answer alike.
std::optional<json> quiet_get(std::string_view path) {
  const auto port = discover_port();
  if (!port) return std::nullopt;
  auto reply = exchange_json(loopback_request("GET", *port, path, kPathTimeout));
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

}  // namespace

// The HTTP status is not looked at: any answer whose body is JSON counts as a success, and callers
// find a refusal in its members, as refused_for_identity does. An empty body is not JSON and gives
// the parse error.
Reply exchange_json(const net::HttpRequest& request) {
  const auto answer = net::exchange(request);
  if (!answer) {
    // Once the head has arrived, the failure lies in reading the body. Otherwise the message names
    // the method and the URL.
    if (answer.error().head_received) return std::unexpected("read body: " + answer.error().text());
    return std::unexpected(fmt::format("{} {}: {}", request.method, request.url, answer.error().text()));
  }
  // The parser rejects invalid UTF-8, even inside a string, so bad bytes are replaced first. The
  // excerpt in the error message is then valid text too.
  const std::string text = base::utf8_lossy(answer->body);
  try {
    return json::parse(text);
  } catch (const json::exception& error) {
    return std::unexpected(fmt::format("parse JSON: {} (raw: {})", error.what(), base::utf8_prefix(text, kRawChars)));
  }
}

// An AI thread's own caller block is kept and only gains "delegatedBy" if that is missing:
// {"aiThread":"a1"} becomes {"aiThread":"a1","delegatedBy":"tessaren"}. Other objects get our
// block in place of any "caller" they had. The path requests differ, as they leave an AI thread's
// block untouched.
json with_caller_block(json args) {
  if (holds_ai_thread(args)) {
    json& caller = args["caller"];
    if (!caller.contains("delegatedBy")) caller["delegatedBy"] = "tessaren";
    return args;
  }
  if (args.is_object()) args["caller"] = own_caller_block();
  return args;
}

// The limit covers only the POST. The search for the port runs before it and takes its own time,
// so the whole call can last longer than the timeout.
Reply send_command_timeout(const std::string& verb, const json& args, std::chrono::milliseconds timeout) {
  const auto port = discover_port();
  if (!port) return std::unexpected(std::string(kNotReachable));
  const json envelope{{"app", "desktop"}, {"args", with_caller_block(args)}, {"command", verb}};
  return post_json_to(*port, "/command", envelope, timeout);
}

Reply send_verb_timeout(const std::string& verb, const json& args, std::chrono::milliseconds timeout) {
  return send_command_timeout(verb, args, timeout);
}

// Through the client's slot, where a test hears the verbs the program sends.
Reply send_command(const std::string& verb, const json& args) { return bridge_client().get()->send(verb, args); }

Reply get_path(std::string_view path) {
  const auto port = discover_port();
  // The error is exactly kNotReachable, with nothing added, because the release at quit compares
  // against it.
  if (!port) return std::unexpected(std::string(kNotReachable));
  return exchange_json(loopback_request("GET", *port, path, kPathTimeout));
}

Reply post_path_body(std::string_view path, json body) {
  const auto port = discover_port();
  if (!port) return std::unexpected(std::string(kNotReachable));
  return post_json_to(*port, path, with_path_caller_block(std::move(body)), kPathTimeout);
}

// The empty object is not what goes out: post_path_body adds our caller block to it.
Reply post_path(std::string_view path) { return post_path_body(path, json::object()); }

std::optional<json> status() { return quiet_get("/status"); }

// Nothing is returned both when the bridge can't be reached and when its status has no "version"
// text.
std::optional<std::string> version() {
  const auto reply = status();
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto member = reply->find("version");
  if (member == reply->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Prefers the "instanceId" from /health and falls back to the process id, so a pid of 4321 gives
// "pid-4321". A negative or fractional pid, or neither member, gives nothing.
std::optional<std::string> instance_id() {
  const auto reply = quiet_get("/health");
  if (!reply || !reply->is_object()) return std::nullopt;
  if (const auto id = reply->find("instanceId"); id != reply->end() && id->is_string()) return id->get<std::string>();
  if (const auto pid = reply->find("pid"); pid != reply->end() && pid->is_number_integer() &&
                                           (pid->is_number_unsigned() || pid->get<std::int64_t>() >= 0)) {
    return "pid-" + pid->dump();
  }
  return std::nullopt;
}

}  // namespace td::bridge
