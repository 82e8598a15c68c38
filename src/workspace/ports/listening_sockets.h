#pragma once

// Who listens on which TCP port of this computer. The workspace machine shares the host's
// network, so the kernel's socket tables list the host's listeners and the workspace's together;
// the owning process (and whether it runs inside the machine) tells them apart. Blocking: run on
// a worker that may block.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace td::workspace {

// The listening sockets of one socket table (the text of /proc/net/tcp or tcp6): inode to port.
// The first line is the table's heading; rows that do not parse, or have inode 0, are skipped; a
// later row with the same inode replaces the earlier.
std::map<std::uint64_t, std::uint16_t> listening_inodes(std::string_view table);

// One line of the root helper's `--listeners` output: "<port> <pid> [<cgroup path>]".
struct HelperListener {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string cgroup;  // empty when the line names none
  bool operator==(const HelperListener&) const = default;
};
// Its lines in order; lines whose port or pid is not a decimal number (an optional leading "+")
// that fits are skipped. Further fields are ignored.
std::vector<HelperListener> parse_helper_listeners(std::string_view output);

struct ListenerOwner {
  bool inside_workspace = false;
  std::uint32_t pid = 0;
  bool operator==(const ListenerOwner&) const = default;
};
// Every listening port of the socket tables, with its owner when one was found.
using ListenerOwners = std::map<std::uint16_t, std::optional<ListenerOwner>>;

struct ListenerSources {
  std::filesystem::path proc = "/proc";
  // The root helper's `--listeners` output, run through `sudo -n` (as root it sees every
  // process, which the desktop user cannot); none when it could not be run.
  std::function<std::optional<std::string>()> helper_listeners;
};
// /proc, and the installed root helper with a time limit.
ListenerSources default_listener_sources();

// The owner scan: every listening port of <proc>/net/tcp and tcp6, owned by the process that
// holds its socket (the last one scanned when several do). Only when some owner stays unknown
// (processes of other users cannot be looked into) is the root helper asked, once; it fills
// only owners still unknown, its first line for a port winning.
ListenerOwners linux_listen_port_owners(const ListenerSources& sources = default_listener_sources());

// The ports this process listens on (its own socket descriptors matched against the listening
// sockets), ascending, without the ones in `known`.
std::vector<std::uint16_t> host_extra_ports(const std::set<std::uint16_t>& known,
                                            const std::filesystem::path& proc = "/proc");

// The command line of a process as one text: invalid UTF-8 replaced, each NUL a blank; empty
// when it cannot be read.
std::string process_command_line(std::uint32_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace td::workspace
