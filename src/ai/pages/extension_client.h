#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "core/workspace/exec/extension_http.h"

// The thin JSON client of the editor extension's HTTP API. The live port is looked up anew on
// every call, so a call after the extension host moved reaches the new one. No state, no lock,
// no retry, no log.

namespace td::ai {

// Whom the client asks: the owner that holds one was handed it at its construction (entry hands
// the program's port lookup and its one peers; a test, its stand-in's).
struct ExtensionClient {
  // The extension host's live port, asked on every call.
  std::function<std::uint16_t()> port;
  // Whom the requests go to and the token they are shown, asked on every call.
  std::function<std::shared_ptr<const workspace::ExtensionPeers>()> peers;
  // Runs a VS Code command in the editor (blocking): the answer's body text, or why it did not run.
  // The command goes where the same settings as the port and the peers say.
  std::function<std::expected<std::string, std::string>(std::string_view command,
                                                        const std::optional<nlohmann::json>& args, bool nowait)>
      command;

  // Each through this client's port and peers; get_json and post_json keep copies of what they
  // need, verbs and has_verb refer to the client until they end.
  // The parsed body of a 2xx answer; nothing for any failure, other status or non-JSON body.
  boost::asio::awaitable<std::optional<nlohmann::json>> get_json(std::string path, std::uint64_t limit_ms) const;
  // The parsed body of a 2xx answer, else "<path> unreachable: ...", "<path> bad body: ..." or
  // "<path> -> <code> <reason>: <compact JSON>".
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> post_json(std::string path, nlohmann::json body,
                                                                               std::uint64_t limit_secs) const;
  // The string entries of /health's `verbs`; nothing when there is no such array.
  boost::asio::awaitable<std::optional<std::vector<std::string>>> verbs() const;
  boost::asio::awaitable<bool> has_verb(std::string verb) const;
};


}  // namespace td::ai
