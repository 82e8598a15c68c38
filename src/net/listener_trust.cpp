#include "net/listener_trust.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "net/peer_access.h"

namespace td::net {
namespace {

// A process's pid and mount namespaces ("pid:[4026531836]"); empty where they cannot be read.
struct Namespaces {
  std::string pid;
  std::string mnt;
};

Namespaces namespaces_of(const std::string& process) {
  Namespaces out;
  std::error_code ec;
  out.pid = std::filesystem::read_symlink("/proc/" + process + "/ns/pid", ec).string();
  if (ec) out.pid.clear();
  out.mnt = std::filesystem::read_symlink("/proc/" + process + "/ns/mnt", ec).string();
  if (ec) out.mnt.clear();
  return out;
}

// Inside the machine: in a namespace of the machine's leader that this process does not share
// (a namespace of the host proves nothing).
bool inside_machine(const Namespaces& holder, const Namespaces& leader, const Namespaces& self) {
  const auto shares = [](const std::string& a, const std::string& b, const std::string& ours) {
    return !a.empty() && a == b && b != ours;
  };
  return shares(holder.pid, leader.pid, self.pid) || shares(holder.mnt, leader.mnt, self.mnt);
}

std::string process_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

}  // namespace

ListenerVerdict judge_socket(const SocketOwner& socket, ListenerOwners who, std::optional<pid_t> leader,
                             const std::vector<pid_t>& holders) {
  // Who we are comes from the kernel's uid of this process, never from the environment.
  if (who == ListenerOwners::user_or_workspace && socket.uid == ::getuid()) return {true, {}, {}};
  const auto named = [&](pid_t pid) { return fmt::format("pid {} ({}), uid {}", pid, process_name(pid), socket.uid); };
  const std::string holding = holders.empty() ? fmt::format("uid {}", socket.uid) : named(holders.front());
  if (!leader) return {false, holding + ", and the workspace machine is not running", holding};
  const Namespaces machine = namespaces_of(std::to_string(*leader));
  if (!holders.empty() && (!machine.pid.empty() || !machine.mnt.empty())) {
    const Namespaces self = namespaces_of("self");
    bool inside = false;
    for (pid_t pid : holders) {
      if (inside_machine(namespaces_of(std::to_string(pid)), machine, self)) {
        inside = true;
        continue;
      }
      // The scan also finds a child the listener forks in the moment before it closes what it
      // inherited; by now it may have closed it, or ended, which leaves no namespace to read.
      // Only a process that holds the socket still can be sent anything.
      if (!holds_socket(pid, socket.inode)) continue;
      const std::string holder = named(pid);
      return {false, holder + ", outside the workspace machine", holder};
    }
    if (inside) return {true, {}, {}};
  }
  // Another user's processes cannot be read: the kernel's record of where the socket was made.
  if (socket.cgroup && in_machine_cgroup(*socket.cgroup, *leader)) return {true, {}, {}};
  return {false, holding + ", which is not known to be inside the workspace machine", holding};
}

ListenerTrust::ListenerTrust(ListenerOwners who, ListenerTrustLog log) : who_(who), log_(std::move(log)) {}

ListenerVerdict ListenerTrust::socket_verdict(std::uint16_t port, const SocketOwner& socket,
                                              std::optional<pid_t> leader) {
  const auto key = std::make_tuple(port, socket.inode, leader.value_or(0));
  ListenerVerdict verdict;
  if (socket.inode != 0) {
    std::lock_guard lock(mutex_);
    if (auto it = verdicts_.find(key); it != verdicts_.end()) verdict = it->second;
  }
  if (!verdict.trusted && verdict.holder.empty()) {
    // The desktop user's own socket needs no scan of the processes.
    const bool own = who_ == ListenerOwners::user_or_workspace && socket.uid == ::getuid();
    verdict = judge_socket(socket, who_, leader,
                           own || socket.inode == 0 ? std::vector<pid_t>{} : socket_holders(socket.inode));
    if (socket.inode != 0) {
      std::lock_guard lock(mutex_);
      if (verdicts_.size() >= 256) verdicts_.clear();
      verdicts_[key] = verdict;
    }
  }
  if (verdict.trusted) return verdict;
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    if (told_.size() >= 256) told_.clear();
    tell = told_.insert({port, verdict.who.empty() ? verdict.holder : verdict.who}).second;
  }
  if (tell && log_.refused) log_.refused(port, verdict.holder);
  return verdict;
}

std::optional<bool> ListenerTrust::listeners_trusted(std::uint16_t port, std::optional<pid_t> leader) {
  auto listeners = loopback_listeners(port);
  if (!listeners) {
    bool tell = false;
    {
      std::lock_guard lock(mutex_);
      tell = unlisted_told_.insert(port).second;
    }
    if (tell && log_.unlisted) log_.unlisted(port, listeners.error());
    return false;
  }
  if (listeners->empty()) return std::nullopt;
  for (const SocketOwner& socket : *listeners) {
    if (!socket_verdict(port, socket, leader).trusted) return false;
  }
  return true;
}

std::optional<std::string> ListenerTrust::connection_distrust(const boost::asio::ip::tcp::endpoint& listener,
                                                              const boost::asio::ip::tcp::endpoint& ours,
                                                              std::optional<pid_t> leader, std::string* holder) {
  auto owner = find_socket_owner(listener, ours);
  if (!owner) {
    if (log_.unreadable) log_.unreadable(listener.port(), owner.error());
    return std::string("the connection's other end cannot be told");
  }
  if (!*owner) return std::string("no socket holds the connection's other end");
  const SocketOwner& socket = **owner;
  bool trusted = false;
  if (socket.inode != 0) {
    ListenerVerdict verdict = socket_verdict(listener.port(), socket, leader);
    trusted = verdict.trusted;
    if (!trusted && holder) *holder = std::move(verdict.holder);
  } else {
    // Not accepted yet, so no process holds it: it waits in the queue of a listener on the port
    // that is there now (one that closed since took the connection down with it, and one bound
    // after it never had it). Every listener there must be trusted.
    const bool own = who_ == ListenerOwners::user_or_workspace && socket.uid == ::getuid();
    trusted = own || (leader && socket.cgroup && in_machine_cgroup(*socket.cgroup, *leader)) ||
              listeners_trusted(listener.port(), leader) == true;
    if (!trusted && holder) *holder = fmt::format("uid {}", socket.uid);
  }
  if (trusted) return std::nullopt;
  return std::string(who_ == ListenerOwners::workspace ? "the port's listener is not the workspace's"
                                                       : "the port's listener is another account's");
}

void ListenerTrust::reset() {
  std::lock_guard lock(mutex_);
  verdicts_.clear();
  told_.clear();
  unlisted_told_.clear();
}

}  // namespace td::net
