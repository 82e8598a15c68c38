/*
 * Lets one process hold a lock and serve a Unix socket, while a later process that finds the lock
 * taken sends its arguments there as JSON and gets a null guard. acquire() picks the role by
 * flock, so the socket file is replaced only by the lock's holder. A hand-over is one connection:
 * the sender writes, shuts down its sending side, and waits for "ok" and end of stream. Received
 * starts reach the handler one at a time on the listener thread, which the guard's destructor
 * stops and joins.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unique_fd.h"

namespace td::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = 1 << 20;

std::string errno_text() { return std::strerror(errno); }

using base::UniqueFd;

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path as long as sun_path itself is already
  // refused: with Linux's 108 bytes, 107 characters fit and 108 do not.
  if (path.native().size() >= sizeof address.sun_path) {
    return std::unexpected("socket path too long: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// The kernel supplies the peer's credentials, so the other process cannot state them itself. A
// failed query counts as a foreign user. Both ends ask this before any data passes.
bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // The limit is split into whole seconds and the rest in microseconds: 2500 ms becomes 2 s and
  // 500000 us. It bounds each send or receive call, not the whole exchange.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE could
    // end the process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until end of stream; false on error, time-out or more than `limit` bytes.
bool read_all(int fd, std::string& out, size_t limit) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after appending, so `out` may exceed the limit by up to one buffer before the read
    // is given up.
    if (out.size() > limit) return false;
  }
}

// The folder must be ours and closed to others.
std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  struct stat info{};
  // lstat does not follow a symbolic link at this path, so a link fails the directory test even
  // when it leads to a suitable folder.
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected("cannot examine " + dir.string() + ": " + errno_text());
  // The mask 022 picks the write bits of group and others: 0755 passes, while 0775 leaves 020 and
  // is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    return std::unexpected("refusing " + dir.string() + ": not a private folder of this user");
  }
  return {};
}

}  // namespace

// Kept on the heap so that the listener thread's plain pointer stays valid when ownership moves
// into the guard. The lock lives here too and is held until the state is destroyed.
struct SingleInstance::State {
  UniqueFd lock;
  UniqueFd listener;
  fs::path socket_path;
  SecondStartHandler handler;
  std::thread thread;

  void serve() {
    ::pthread_setname_np(::pthread_self(), "single-instance");
    for (;;) {
      const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // An interrupted call or a client that left before being accepted says nothing about the
        // listener, so only other errors end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      UniqueFd connection(client);
      if (!peer_is_own_user(client)) {
        base::log("[single-instance] refused a hand-over from another user");
        continue;
      }
      // Connections are served one after another, so a client that goes silent must not hold up
      // the next ones for long.
      set_timeouts(client, std::chrono::seconds(2));
      std::string message;
      if (!read_all(client, message, kMaxMessage)) continue;
      // With exceptions off, malformed text yields a discarded value, which fails the is_object()
      // test below and drops the message without an answer.
      const auto parsed = nlohmann::json::parse(message, nullptr, false);
      SecondStart start;
      if (!parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array()) continue;
      for (const auto& arg : parsed["args"]) {
        if (arg.is_string()) start.args.push_back(arg.get<std::string>());
      }
      if (parsed.contains("cwd") && parsed["cwd"].is_string()) start.cwd = parsed["cwd"].get<std::string>();
      // Confirms receipt, not the handler's success, so the later start need not wait for the
      // handler.
      write_all(client, "ok\n");
      // The sender reads until end of stream, so the connection has to close before the handler
      // runs; otherwise a slow handler would run into the sender's time-out.
      connection.reset();
      // An exception leaving the thread function would terminate the whole program.
      try {
        if (handler) handler(std::move(start));
      } catch (const std::exception& e) {
        base::log("[single-instance] second-start handler failed: {}", e.what());
      }
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The shutdown wakes the blocked accept4, and the join keeps the state alive until serve() has
// returned. The socket file goes while the lock is still held, so a successor's socket cannot be
// the one removed. Must not run on the listener thread, which cannot join itself.
SingleInstance::~SingleInstance() {
  if (!state_) return;
  ::shutdown(state_->listener.get(), SHUT_RDWR);
  if (state_->thread.joinable()) state_->thread.join();
  std::error_code ec;
  fs::remove(state_->socket_path, ec);
}

const fs::path& SingleInstance::socket_path() const { return state_->socket_path; }

fs::path SingleInstance::default_dir(std::string_view app_id, const fs::path& config_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime == '/' && fs::is_directory(runtime, ec)) return fs::path(runtime) / std::string(app_id);
  return config_dir;
}

std::string SingleInstance::default_name(const fs::path& config_dir) {
  std::error_code ec;
  // Made absolute and normalized first, so that "/a/./b" and "/a/b" give the same name. Symbolic
  // links are not resolved.
  const std::string key = fs::absolute(config_dir, ec).lexically_normal().string();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "instance-";
  // Eight digest bytes give 16 hex digits, high half first (0x3f becomes "3f"). The name is thus
  // 25 characters whatever the directory's length, which helps the socket path fit its limit.
  for (int i = 0; i < 8; ++i) {
    name += digits[digest[i] >> 4];
    name += digits[digest[i] & 15];
  }
  return name;
}

namespace {

// Hands `own` to the running instance; retried until `wait` runs out, since the running
// instance may hold the lock a moment before it listens.
std::expected<void, std::string> hand_over(base::Clock& clock, const fs::path& socket_path, const SecondStart& own,
                                           std::chrono::milliseconds wait) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  nlohmann::json message = {{"args", own.args}, {"cwd", own.cwd}};
  // Arguments and paths may hold bytes that are not UTF-8; dump() would throw on them by default,
  // so they are replaced instead.
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto deadline = clock.now() + wait;
  std::string last_error = "no answer";
  // The body comes before the deadline test, so even a zero wait makes one attempt. Each attempt
  // uses a new socket.
  do {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected("socket: " + errno_text());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (!peer_is_own_user(fd.get())) return std::unexpected("the running instance belongs to another user");
      set_timeouts(fd.get(), std::chrono::seconds(5));
      std::string reply;
      // Shutting down the sending side is what ends read_all() in serve(); without it both ends
      // would wait for each other until a time-out.
      if (write_all(fd.get(), text) && ::shutdown(fd.get(), SHUT_WR) == 0 && read_all(fd.get(), reply, 64) &&
          reply == "ok\n") {
        return {};
      }
      last_error = "the running instance did not confirm the hand-over";
    } else {
      last_error = errno_text();
    }
    (void)clock.block_for(std::chrono::milliseconds(50));
  } while (clock.now() < deadline);
  return std::unexpected("the running instance does not answer (" + last_error + ")");
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    base::Clock& clock, const fs::path& dir, std::string_view name, const SecondStart& own, SecondStartHandler on_second_start,
    std::chrono::milliseconds connect_wait) {
  if (auto ok = ensure_private_folder(dir); !ok) return std::unexpected(ok.error());
  auto state = std::make_unique<State>();
  state->socket_path = dir / (std::string(name) + ".sock");
  const fs::path lock_path = dir / (std::string(name) + ".lock");
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a started program
  // inheriting the descriptor could keep it held after this process ends. The kernel drops the
  // lock when the last descriptor closes, so a crash leaves none behind.
  state->lock = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->lock) return std::unexpected("cannot open " + lock_path.string() + ": " + errno_text());
  if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected("cannot lock " + lock_path.string() + ": " + errno_text());
    if (auto handed = hand_over(clock, state->socket_path, own, connect_wait); !handed) {
      return std::unexpected(handed.error());
    }
    // Null without an error means the hand-over succeeded and this process is not the running
    // instance.
    return std::unique_ptr<SingleInstance>();
  }
  // From here on this process holds the lock, so a socket file still present is a leftover of an
  // earlier run; it is unlinked because bind fails on an existing path.
  auto address = socket_address(state->socket_path);
  if (!address) return std::unexpected(address.error());
  ::unlink(state->socket_path.c_str());
  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return std::unexpected("socket: " + errno_text());
  // The folder is private, so the moment before the chmod exposes nothing.
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return std::unexpected("cannot bind " + state->socket_path.string() + ": " + errno_text());
  ::chmod(state->socket_path.c_str(), 0600);
  if (::listen(state->listener.get(), 16) != 0) return std::unexpected("listen: " + errno_text());
  // Set before the thread starts, since serve() reads it without a lock. The thread comes after
  // the last step that can return an error, so those returns never destroy a joinable thread.
  state->handler = std::move(on_second_start);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
}

}  // namespace td::shell
