#pragma once

// Whether a system update left processes on old libraries, which cure finishes it (restart the
// application, log out, restart the computer), the person's Later for that notice, and the two
// cures that end the session.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "syscare/care_refusal.h"
#include "syscare/host_paths.h"

namespace td::syscare::restart_needed {

struct StaleProcess {
  std::string name;
  std::vector<std::uint32_t> pids;
};

// needrestart's batch report ("NEEDRESTART-PID: name=pid,pid").
std::vector<StaleProcess> parse_needrestart(std::string_view text);
// `dnf needs-restarting` ("pid : command line").
std::vector<StaleProcess> parse_dnf_needs_restarting(std::string_view text);

// Whether the process is this one or one of its descendants (up to eleven generations down).
bool ours(std::uint32_t pid);
// The same, for a given own process id and /proc root (tests).
bool ours_of(std::uint32_t pid, std::uint32_t me, const std::string& proc_root);

// "reboot", "relogin", "tessaren" or "none".
std::string decide(bool reboot, const std::vector<std::string>& desktop, const std::vector<std::string>& own);

// restart-needed.json; an empty object when it is missing or not an object.
nlohmann::json read_state();
void write_state(const nlohmann::json& state);
// Remembers the key of the notice the person put off.
void later(const std::string& key);
std::optional<nlohmann::json> pending();

// The one-shot autostart entry that reopens the application at the next sign-in.
void come_back_at_signin(const CareHost& host);
// Its content for a program path (quoted for the shell and the Exec rules).
std::string once_entry(std::string_view program);

// The report: desktop, key, kind, message, ok, reboot, tessaren, tool.
boost::asio::awaitable<nlohmann::json> check(const CareHost& host);

// Unloads the editor page so the editor saves, and waits briefly when it answered.
boost::asio::awaitable<void> save_editor(const CareHost& host);
// {"ok": true, "via": ...}, or why the session could not be ended.
boost::asio::awaitable<CareOutcome<nlohmann::json>> reboot(const CareHost& host);
boost::asio::awaitable<CareOutcome<nlohmann::json>> relogin(const CareHost& host);

}  // namespace td::syscare::restart_needed
