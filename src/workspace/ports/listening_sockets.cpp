#include "workspace/ports/listening_sockets.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <iterator>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/workspace_cgroup.h"

namespace td::workspace {
namespace {

namespace fs = std::filesystem;

// How long the root helper may take to list the listeners.
constexpr std::chrono::seconds kHelperLimit{10};

// Empty when the file cannot be read. A process's files under /proc fail their read once it has
// ended, which a stream reports by throwing from its buffer; the plain read says so instead.
std::string read_text(const fs::path& path) { return base::read_file_bytes(path).value_or(std::string()); }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r\n\v\f", at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\r\n\v\f", at);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both socket tables of `proc`: inode to port.
std::map<std::uint64_t, std::uint16_t> listening_sockets(const fs::path& proc) {
  std::map<std::uint64_t, std::uint16_t> inodes;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    for (auto [inode, port] : listening_inodes(read_text(proc / table))) inodes[inode] = port;
  }
  return inodes;
}

// The socket inode a descriptor link names ("socket:[12345]").
std::optional<std::uint64_t> socket_inode(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  std::string_view text = target.native();
  if (!text.starts_with("socket:[") || !text.ends_with("]")) return std::nullopt;
  text.remove_prefix(8);
  text.remove_suffix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parse_number<std::uint64_t>(text, 10);
}

// The ports whose sockets the process behind `fd_dir` holds.
std::vector<std::uint16_t> ports_held(const fs::path& fd_dir, const std::map<std::uint64_t, std::uint16_t>& inodes) {
  std::vector<std::uint16_t> ports;
  std::error_code ec;
  fs::directory_iterator it(fd_dir, ec);
  if (ec) return ports;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto inode = socket_inode(it->path());
    if (!inode) continue;
    if (auto found = inodes.find(*inode); found != inodes.end()) ports.push_back(found->second);
  }
  return ports;
}

std::optional<std::string> run_helper_listeners() {
  base::ChildLaunch launch{.argv = {"sudo", "-n", base::host::linux_helper_path(), "--listeners"}};
  launch.stderr_mode = base::OutputMode::discard;
  auto result = base::run(launch, kHelperLimit);
  if (!result) return std::nullopt;
  return base::utf8_lossy(result->out);
}

}  // namespace

std::map<std::uint64_t, std::uint16_t> listening_inodes(std::string_view table) {
  std::map<std::uint64_t, std::uint16_t> inodes;
  auto rows = base::split_lines(table);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    auto row = fields(rows[i]);
    if (row.size() < 10 || row[3] != "0A") continue;
    std::string_view local = row[1];
    std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
    auto inode = parse_number<std::uint64_t>(row[9], 10);
    if (!port || !inode || *inode == 0) continue;
    inodes[*inode] = *port;
  }
  return inodes;
}

std::vector<HelperListener> parse_helper_listeners(std::string_view output) {
  std::vector<HelperListener> out;
  for (std::string_view line : base::split_lines(output)) {
    auto row = fields(line);
    if (row.size() < 2) continue;
    auto port = parse_number<std::uint16_t>(row[0], 10);
    auto pid = parse_number<std::uint32_t>(row[1], 10);
    if (!port || !pid) continue;
    out.push_back({*pid, *port, row.size() > 2 ? std::string(row[2]) : std::string()});
  }
  return out;
}

ListenerSources default_listener_sources() {
  ListenerSources sources;
  sources.helper_listeners = run_helper_listeners;
  return sources;
}

ListenerOwners linux_listen_port_owners(const ListenerSources& sources) {
  const auto inodes = listening_sockets(sources.proc);
  ListenerOwners owners;
  for (const auto& [inode, port] : inodes) owners[port] = std::nullopt;

  std::error_code ec;
  fs::directory_iterator it(sources.proc, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = parse_number<std::uint32_t>(name, 10);
    if (!pid || name.starts_with('+')) continue;
    auto ports = ports_held(it->path() / "fd", inodes);
    if (ports.empty()) continue;
    const bool inside = base::linux_cgroup_is_workspace(read_text(it->path() / "cgroup"));
    for (std::uint16_t port : ports) owners[port] = ListenerOwner{inside, *pid};
  }

  bool unknown = false;
  for (const auto& [port, owner] : owners) unknown = unknown || !owner;
  if (!unknown || !sources.helper_listeners) return owners;
  auto output = sources.helper_listeners();
  if (!output) return owners;
  for (const HelperListener& line : parse_helper_listeners(*output)) {
    auto found = owners.find(line.port);
    if (found == owners.end() || found->second) continue;
    found->second = ListenerOwner{base::linux_cgroup_is_workspace("0::" + line.cgroup + "\n"), line.pid};
  }
  return owners;
}

std::vector<std::uint16_t> host_extra_ports(const std::set<std::uint16_t>& known, const fs::path& proc) {
  std::set<std::uint16_t> ours;
  for (std::uint16_t port : ports_held(proc / std::to_string(::getpid()) / "fd", listening_sockets(proc))) {
    if (!known.contains(port)) ours.insert(port);
  }
  return {ours.begin(), ours.end()};
}

std::string process_command_line(std::uint32_t pid, const fs::path& proc) {
  std::string text = base::utf8_lossy(read_text(proc / std::to_string(pid) / "cmdline"));
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

}  // namespace td::workspace
