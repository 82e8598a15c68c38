#pragma once

// GET /agents/catalog: one row per agent telling whether its CLI and editor extension are
// installed in the workspace and whether it is signed in, with the account; the source of the AI
// picker and of the ready-AI list.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/harness/exec_client.h"
#include "agents/harness/providers.h"
#include "agents/harness/request_inputs.h"
#include "base/clock.h"

namespace td::agents::harness {

struct Memory;

inline constexpr std::string_view kStillStarting =
    "Your workspace is still starting. This takes a minute; checking again shortly.";

// The catalog's answer, or, while some agent's probe did not reach the workspace yet, its refusal
// (`still_starting`) with the rows in `agents`, the machine and `retryable`.
boost::asio::awaitable<VerbAnswer> catalog(Memory& memory, std::string machine);
// Installed or not, or why the detect line did not run.
boost::asio::awaitable<std::expected<bool, std::string>> detect(std::string command);
std::expected<bool, std::string> detect_outcome(const std::expected<std::string, std::string>& exec);
boost::asio::awaitable<nlohmann::json> provider_probe(Memory& memory, const Provider& provider, std::string machine,
                                                      std::optional<ExtensionMap> extensions);
// The account e-mails ({"claude", "codex", "antigravity", "kimi"}), or null.
boost::asio::awaitable<nlohmann::json> ai_accounts(Memory& memory, base::Clock& clock = base::system_clock());
nlohmann::json parse_accounts(std::string_view output);

}  // namespace td::agents::harness
