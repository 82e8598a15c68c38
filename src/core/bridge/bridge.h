#pragma once

// What the rest of the program calls of the companion bridge app (Velk Bridge): its loopback
// direct API (port search, verbs, paths and the named operations on them), the health
// sub-checks that need nothing but this computer, the release on quit and the liveness beacon.
// Every call blocks: callers on the run time go through base::post_blocking.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/coded_refusal.h"
#include "base/slot.h"

namespace td::bridge {

// ---- finding the direct API ----

// The error of every request when the search finds no port.
inline constexpr std::string_view kNotReachable =
    "VB direct API not reachable (no live discovery file + fixed range silent: Velk Bridge is not running, or another "
    "program holds its port)";

// ~/.velk/direct-api-port, the home being USERPROFILE (when set) else HOME; none without either.
std::optional<std::filesystem::path> discovery_file_path();
// The port after the last ':' of the trimmed text ("24680", "127.0.0.1:24680"); none otherwise.
std::optional<std::uint16_t> parse_port_from_discovery(std::string_view text);

// Why the discovery file does not count, or none when it does: it must be a regular file of this
// user that neither group nor others may write, in a ~/.velk of this user (or root) that they may
// not write either, so that nobody else can point the search at a port of theirs.
std::optional<std::string> discovery_file_distrust(const std::filesystem::path& path);

// Whether the sockets listening on 127.0.0.1:port are this user's own, made outside the workspace
// machine. Another user's listener, root's, or one inside the workspace gets no byte from us: the
// requests carry the session token and act for the user. Requests judge the connection they go
// out on in the same way, once it is made.
bool listener_is_trusted(std::uint16_t port);

// GET /health on the port answers 2xx JSON whose "service", when it is a text, is "velk-bridge".
bool probe(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

struct Discovered {
  std::uint16_t port = 0;
  // "discovery-file", "stable", "stable-scan", "legacy" or "legacy-scan".
  std::string mode;
};
// The discovery file's port, then 24680, 24681-24689, 47200, 47201-47209, one probe at a time.
std::optional<Discovered> discover_port_detail();
std::optional<std::uint16_t> discover_port();
bool is_alive();

// ---- the transport ----

// The bridge app's JSON reply (whatever its status), or why there is none.
using Reply = std::expected<nlohmann::json, std::string>;

// The caller block rule of a command's arguments: an AI thread's block gains "delegatedBy"; any
// other object gets this program's block; anything else is left as it is.
nlohmann::json with_caller_block(nlohmann::json args);

// POST /command {"app":"desktop","args":...,"command":verb} with the delegate header.
Reply send_command_timeout(const std::string& verb, const nlohmann::json& args, std::chrono::milliseconds timeout);
// The same operation, by the name the agents' verbs use.
Reply send_verb_timeout(const std::string& verb, const nlohmann::json& args, std::chrono::milliseconds timeout);
// send_command_timeout with 5 s.
Reply send_command(const std::string& verb, const nlohmann::json& args);

Reply get_path(std::string_view path);
// The body gains this program's caller block unless it carries an AI thread's.
Reply post_path_body(std::string_view path, nlohmann::json body);
Reply post_path(std::string_view path);

std::optional<nlohmann::json> status();
// The app's version from /status, none when it does not answer.
std::optional<std::string> version();
// "instanceId" of /health, else "pid-<pid>".
std::optional<std::string> instance_id();

// ---- named operations ----

Reply embedded_status();
// POST /embedded/enter; a refusal for the caller's identity is retried as the verb.
Reply embedded_enter(const std::string& relay_url, const std::string& relay_name, const std::string& session_token);
Reply embedded_release();
Reply shutdown();
Reply window_show_intent(bool user_requested);
Reply permission_state();
Reply permission_resolve(const std::optional<std::string>& id, const std::string& decision);
Reply request_install_approval(const std::string& reason, std::int64_t minutes);
Reply end_install_approval();
std::optional<nlohmann::json> update_status();
Reply apply_update();
// The port of the running "puppeteer" bridge in the app's bridge_list.
std::expected<std::uint16_t, std::string> vrix_bridge_port();
// browser_open_window on the automated-browser bridge (20 s): the parsed "output", or
// {"raw_output": text}, or the whole reply.
Reply vrix_open(const std::string& url, const std::string& session_id, const std::string& profile);

// ---- health sub-checks ----

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe;
};
// Host processes named exactly "velk-bridge", leaving out those inside the workspace machine.
std::vector<ProcessEntry> linux_vb_processes(const std::filesystem::path& proc = "/proc");

nlohmann::json check_process();
nlohmann::json check_direct_api();
nlohmann::json check_discovery_file();
nlohmann::json check_liveness_beacon();
nlohmann::json check_embedded();
// The record of the workspace's "velk-bridge(-cli) ping" output.
nlohmann::json workspace_direct_record(std::string_view output);
// The command check_workspace_direct runs in the workspace.
inline constexpr std::string_view kWorkspacePingCommand =
    "timeout 10 sh -lc 'command -v velk-bridge >/dev/null && velk-bridge ping || velk-bridge-cli ping' 2>&1 | head -8";

struct DirectHealth {
  std::uint16_t port = 0;
  std::string mode;
  nlohmann::json health;
};
std::expected<DirectHealth, std::string> direct_health();

// ---- life cycle ----

// Lets the app go: "shutdown" when the setting vd_exit_with_td is on (the default), else leaves
// embedded mode. Outcomes are ignored.
void release_vd();
// release_vd under 3 s; returns when it ended or the time ran out.
void release_blocking();

// The beacon listener's thread: started once; the listener lives until the process ends, and so
// does the clock its breaths wait on.
void spawn_liveness_beacon(base::Clock& clock);

// What set-up and the keeper ask of the bridge app's client; the installing, launching and
// process-table members and the workspace-direct check are installed from above.
// Why a member of the client that needs the libraries above did nothing, as a value with a code.
enum class BridgeRefusalCode {
  no_workspace_reach,  // this build has nothing installed that runs a command in the workspace
};
using BridgeRefusal = base::CodedRefusal<BridgeRefusalCode>;

struct BridgeClient {
  // The app's loopback API answers.
  std::function<bool()> is_alive;
  // Its launcher script is in the user's data folder.
  std::function<bool()> installed;
  // The installed version from the launcher's file name; none when the name carries none.
  std::function<std::optional<std::string>()> installed_version;
  // A process of the app runs (walks the process table).
  std::function<bool()> process_running;
  // Installs the newest published build: its version; none when nothing is published for this
  // user; or why not.
  std::function<std::expected<std::optional<std::string>, std::string>()> install_latest;
  // Starts the installed app hidden in the tray.
  std::function<std::expected<void, std::string>()> start_hidden;
  // A command inside the workspace reached the app: an object whose boolean "ok" says so; or
  // that no command can be run there.
  std::function<std::expected<nlohmann::json, BridgeRefusal>()> check_workspace_direct;
  // One verb with its arguments: the app's JSON answer or why not.
  std::function<std::expected<nlohmann::json, std::string>(const std::string& verb, const nlohmann::json& args)> send;
};
// The members that reach the workspace or install and launch the app come from above; until
// then they answer "not available in this build".
base::Slot<BridgeClient>& bridge_client();

}  // namespace td::bridge
