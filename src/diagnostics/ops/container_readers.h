#pragma once

// Read-only diagnostics of the workspace machine: its environment with secrets masked, the disk
// use of its root file system and of the work user's home, code-server's journal tail, and
// whether code-server's published port answers here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"

namespace td::diagnostics {

// The value as shown: names holding "token", "secret", "password" or "key" (any case) show
// "****" under 9 bytes, else their first and last four characters around "...".
std::string masked_env_value(std::string_view name, std::string_view value);
// {count, ok, vars} from the output of "env | sort".
nlohmann::json env_answer(std::string_view output);
// {fs_*, home_*, ok, runtime} from the output of the disk command.
nlohmann::json disk_answer(std::string_view output);
// The journal's line count from the query ("lines=N"; 100 when absent or not a u32).
std::uint32_t journal_lines(std::string_view query);
std::string journal_command(std::uint32_t lines);
// A decimal u64 with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Why a reader has nothing to show, as a value: a code the callers tell apart and the text the
// answer carries.
enum class ContainerReadRefusalCode {
  env_unread,   // the machine's environment could not be read
  disk_unread,  // the disk command did not run in the machine
  logs_unread,  // the journal could not be read in the machine
};
// Its answer: {"error": error, "ok": false}.
using ContainerReadRefusal = base::CodedRefusal<ContainerReadRefusalCode>;
template <typename T>
using ContainerRead = std::expected<T, ContainerReadRefusal>;
// The value, or the refusal as its answer.
nlohmann::json answer_of(ContainerRead<nlohmann::json> read);

boost::asio::awaitable<ContainerRead<nlohmann::json>> container_env();
boost::asio::awaitable<ContainerRead<nlohmann::json>> container_disk();
boost::asio::awaitable<ContainerRead<nlohmann::json>> container_logs(std::string query);
boost::asio::awaitable<nlohmann::json> container_port_list();

// Puts the handlers of GET /container/env, /container/disk, /container/logs and /container/ports
// behind their rows.
void install_container_routes();

}  // namespace td::diagnostics
