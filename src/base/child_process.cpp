#include "base/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/pause.h"
#include "base/unique_fd.h"

extern char** environ;

namespace td::base {

std::string system_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(error_number, buf, sizeof buf));
}

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's environment: ours, with the launch's overrides and removals.
std::vector<std::string> child_environment(const ChildLaunch& launch) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    if (vars.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& key : launch.env_remove) vars.erase(key);
  for (const auto& [key, value] : launch.env) {
    if (!vars.contains(key)) order.push_back(key);
    vars[key] = value;
  }
  std::vector<std::string> out;
  for (const auto& key : order) {
    auto it = vars.find(key);
    if (it == vars.end()) continue;
    out.push_back(key + "=" + it->second);
    vars.erase(it);  // a key listed twice in order is written once
  }
  return out;
}

// PATH lookup against the child's PATH, so that a test's PATH override finds its stand-ins.
std::expected<std::string, int> resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  int last_error = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = std::string_view(path).substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES) last_error = EACCES;
    start = end + 1;
  }
  return std::unexpected(last_error);
}

int pidfd_open_or_minus1(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Writes to a pipe without letting SIGPIPE kill this process when the reader has gone.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// Collects one output stream and cuts it into lines for the handler.
struct StreamReader {
  UniqueFd fd;
  OutputStream which = OutputStream::out;
  std::string pending;  // an incomplete line, held only while streaming

  void feed(std::string_view chunk, std::string& sink, const WaitOptions& opts) {
    if (opts.collect) sink.append(chunk);
    if (!opts.on_line) return;
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      opts.on_line(which, std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  void finish(const WaitOptions& opts) {
    if (opts.on_line && !pending.empty()) opts.on_line(which, pending);
    pending.clear();
    fd.reset();
  }
};

// Whether any process of the group is still alive (zombies waiting for their reaper don't count).
bool group_has_live_members(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool live = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After the command name: " <state> <ppid> <pgrp> ..."
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

// Released children are reaped here once they end: a program the user closes (an app started from
// its menu entry, a browser) would otherwise stay a zombie for as long as this process runs. One
// thread for all of them, started with the first; it lives until the process ends.
class Reaper {
 public:
  static Reaper& instance() {
    // One reaper thread serves every child of the process; never freed, it may outlive statics at exit.
    static auto* reaper = new Reaper;  // the thread may outlive the statics' destruction at exit
    return *reaper;
  }

  void adopt(pid_t pid, UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (...) {
        return;  // no thread: the child stays unreaped, as before
      }
    }
    adopted_.push_back({pid, std::move(pidfd)});
    if (wake_) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
  }

 private:
  struct Adopted {
    pid_t pid;
    UniqueFd pidfd;
  };

  // Reaps what has ended; true while a child without a pidfd is left (it is looked at once a second).
  bool reap_ended() {
    std::lock_guard lock(mutex_);
    std::erase_if(adopted_, [](const Adopted& child) {
      int status = 0;
      const pid_t got = ::waitpid(child.pid, &status, WNOHANG);
      return got == child.pid || (got < 0 && errno == ECHILD);
    });
    return std::ranges::any_of(adopted_, [](const Adopted& child) { return !child.pidfd; });
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "child reaper");
    std::vector<pollfd> fds;
    for (;;) {
      const bool unwatched = reap_ended();
      fds.clear();
      {
        std::lock_guard lock(mutex_);
        if (wake_) fds.push_back({wake_.get(), POLLIN, 0});
        for (const auto& child : adopted_) {
          if (child.pidfd) fds.push_back({child.pidfd.get(), POLLIN, 0});
        }
      }
      const int timeout_ms = unwatched || !wake_ ? 1000 : -1;
      if (::poll(fds.data(), fds.size(), timeout_ms) > 0 && wake_ && (fds.front().revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  UniqueFd wake_;
  std::vector<Adopted> adopted_;
};

}  // namespace

struct Child::State {
  pid_t pid = -1;
  bool reaped = false;
  bool waited = false;
  UniqueFd pidfd;
  UniqueFd cancel_fd;  // eventfd written by cancel()
  UniqueFd stdin_fd;
  std::string stdin_data;
  StreamReader out, err;
  std::chrono::milliseconds grace{2000};
  int raw_status = -1;

  // True when the child has ended; it is left a zombie so the group id stays ours. A child that
  // someone else reaped (SIGCHLD ignored process-wide) counts as ended, with an unknown status.
  bool has_exited() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    return errno == ECHILD;
  }

  void wait_exit_for(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!has_exited()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
      }
    }
  }

  void reap() {
    if (reaped || pid <= 0) return;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Reaped elsewhere: neither an exit code nor a signal is known, so it is not a success.
    raw_status = got == pid ? status : -1;
    reaped = true;
  }

  void end_group() {
    if (reaped || pid <= 0) return;
    // The unreaped leader keeps the group id from being reused while we signal it.
    ::kill(-pid, SIGTERM);
    wait_exit_for(grace);
    ::kill(-pid, SIGKILL);
    // SIGKILL lands asynchronously; don't report the group ended while members still run.
    // A member stuck in the kernel can't be helped, so the wait is bounded.
    auto deadline = Clock::now() + std::max(grace, std::chrono::milliseconds(1000));
    while (group_has_live_members(pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reap();
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) end_group();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() {
  if (state_) end_group();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

void Child::end_group() {
  if (state_) state_->end_group();
}

void Child::release() {
  if (!state_) return;
  if (!state_->reaped && state_->pid > 0) Reaper::instance().adopt(state_->pid, std::move(state_->pidfd));
  state_.reset();
}

void Child::cancel() {
  if (state_ && state_->cancel_fd) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->cancel_fd.get(), &one, sizeof one);
  }
}

std::expected<Child, std::string> Child::spawn(const ChildLaunch& launch) {
  if (launch.argv.empty()) return std::unexpected(system_error_text(EINVAL));
  auto env = child_environment(launch);
  auto program = resolve_program(launch.argv[0], env);
  if (!program) return std::unexpected(system_error_text(program.error()));

  auto state = std::make_unique<State>();
  state->grace = launch.kill_grace;
  state->out.which = OutputStream::out;
  state->err.which = OutputStream::err;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};

  Pipe in_pipe, out_pipe, err_pipe;
  if (launch.stdin_data) {
    auto p = make_pipe();
    if (!p) return std::unexpected(system_error_text(p.error()));
    in_pipe = std::move(*p);
    posix_spawn_file_actions_adddup2(&actions, in_pipe.read.get(), STDIN_FILENO);
  } else if (!launch.input_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, launch.input_file.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  auto setup_output = [&](OutputMode mode, int target, Pipe& pipe) -> std::expected<void, std::string> {
    switch (mode) {
      case OutputMode::capture: {
        auto p = make_pipe();
        if (!p) return std::unexpected(system_error_text(p.error()));
        pipe = std::move(*p);
        posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), target);
        break;
      }
      case OutputMode::discard:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case OutputMode::inherit:
        break;
      case OutputMode::file:
        posix_spawn_file_actions_addopen(&actions, target, launch.output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        break;
    }
    return {};
  };
  if (auto r = setup_output(launch.stdout_mode, STDOUT_FILENO, out_pipe); !r) return std::unexpected(r.error());
  if (launch.combine_output) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (auto r = setup_output(launch.stderr_mode, STDERR_FILENO, err_pipe); !r) {
    return std::unexpected(r.error());
  }
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
  if (launch.close_other_descriptors) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  // Own process group; default signal dispositions and an empty mask whatever this thread has.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  // The holder is a fork between its fork and its exec, microseconds on a quiet machine, longer
  // under load; past a few seconds the file is really held and the caller hears so.
  std::chrono::milliseconds pause{10}, paused{0};
  constexpr std::chrono::milliseconds busy_limit{5000};
  while (rc == ETXTBSY && paused < busy_limit) {
    pause_for(launch.busy_pause, pause);
    paused += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds{250});
    rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  }
  if (rc != 0) return std::unexpected(system_error_text(rc));

  state->pid = pid;
  state->pidfd = UniqueFd(pidfd_open_or_minus1(pid));
  state->cancel_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (launch.stdin_data) {
    state->stdin_fd = std::move(in_pipe.write);
    ::fcntl(state->stdin_fd.get(), F_SETFL, O_NONBLOCK);
    state->stdin_data = *launch.stdin_data;
  }
  state->out.fd = std::move(out_pipe.read);
  state->err.fd = std::move(err_pipe.read);
  return Child(std::move(state));
}

std::expected<ChildResult, std::string> Child::wait(const WaitOptions& opts) {
  if (!state_ || state_->waited) return std::unexpected(std::string("wait called twice"));
  State& s = *state_;
  s.waited = true;
  ChildResult result;
  auto on_stop = [this] { cancel(); };
  std::optional<std::stop_callback<decltype(on_stop)>> stopping;
  if (opts.stop.stop_possible()) stopping.emplace(opts.stop, on_stop);
  std::optional<Clock::time_point> deadline;
  if (opts.time_limit) deadline = Clock::now() + *opts.time_limit;

  size_t stdin_off = 0;
  if (s.stdin_fd && s.stdin_data.empty()) s.stdin_fd.reset();
  bool exited = false;
  char buf[65536];

  for (;;) {
    if (!exited) exited = s.has_exited();
    if (exited && !s.out.fd && !s.err.fd) break;
    if (exited && s.stdin_fd) {
      result.stdin_error = system_error_text(EPIPE);  // ended without taking all of its input
      s.stdin_fd.reset();
    }

    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    if (!exited && !s.pidfd) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_cancel = -1;
    if (s.out.fd) i_out = n, fds[n++] = {s.out.fd.get(), POLLIN, 0};
    if (s.err.fd) i_err = n, fds[n++] = {s.err.fd.get(), POLLIN, 0};
    if (s.stdin_fd) i_in = n, fds[n++] = {s.stdin_fd.get(), POLLOUT, 0};
    if (!exited && s.pidfd) i_pid = n, fds[n++] = {s.pidfd.get(), POLLIN, 0};
    if (s.cancel_fd) i_cancel = n, fds[n++] = {s.cancel_fd.get(), POLLIN, 0};

    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      end_group();
      return std::unexpected(system_error_text(e));
    }
    if (i_cancel >= 0 && (fds[i_cancel].revents & POLLIN)) {
      result.cancelled = true;
      break;
    }
    auto pump = [&](int idx, StreamReader& reader, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(reader.fd.get(), buf, sizeof buf);
      if (got > 0) {
        reader.feed(std::string_view(buf, static_cast<size_t>(got)), sink, opts);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        reader.finish(opts);
      }
    };
    pump(i_out, s.out, result.out);
    pump(i_err, s.err, result.err);
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        result.stdin_error = system_error_text(EPIPE);  // the child closed its input early
        s.stdin_fd.reset();
      } else {
        size_t chunk = std::min<size_t>(s.stdin_data.size() - stdin_off, 65536);
        ssize_t w = write_no_sigpipe(s.stdin_fd.get(), s.stdin_data.data() + stdin_off, chunk);
        if (w > 0) stdin_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          result.stdin_error = system_error_text(errno);
          s.stdin_fd.reset();
        } else if (stdin_off >= s.stdin_data.size()) {
          s.stdin_fd.reset();
        }
      }
    }
    (void)i_pid;  // readiness of the pidfd is picked up by has_exited() at the top
  }

  s.stdin_fd.reset();
  if (result.timed_out || result.cancelled) {
    s.end_group();
    // Take what the ended group left in the pipes without waiting for escaped processes.
    for (auto* reader : {&s.out, &s.err}) {
      if (!reader->fd) continue;
      ::fcntl(reader->fd.get(), F_SETFL, O_NONBLOCK);
      std::string& sink = reader == &s.out ? result.out : result.err;
      for (ssize_t got; (got = ::read(reader->fd.get(), buf, sizeof buf)) > 0;) {
        reader->feed(std::string_view(buf, static_cast<size_t>(got)), sink, opts);
      }
      reader->finish(opts);
    }
  } else {
    s.reap();
  }
  if (WIFEXITED(s.raw_status)) {
    result.exit_code = WEXITSTATUS(s.raw_status);
  } else if (WIFSIGNALED(s.raw_status)) {
    result.term_signal = WTERMSIG(s.raw_status);
  }
  return result;
}

std::optional<ChildResult> Child::wait_exit(std::chrono::milliseconds limit) {
  if (!state_) return std::nullopt;
  State& s = *state_;
  if (!s.reaped) {
    s.wait_exit_for(limit);
    if (!s.has_exited()) return std::nullopt;
    s.waited = true;
    s.reap();
  }
  ChildResult result;
  if (s.raw_status >= 0 && WIFEXITED(s.raw_status)) {
    result.exit_code = WEXITSTATUS(s.raw_status);
  } else if (s.raw_status >= 0 && WIFSIGNALED(s.raw_status)) {
    result.term_signal = WTERMSIG(s.raw_status);
  }
  return result;
}

std::expected<ChildResult, std::string> run(const ChildLaunch& launch, std::optional<std::chrono::milliseconds> time_limit,
                                            LineHandler on_line, std::stop_token stop) {
  auto child = Child::spawn(launch);
  if (!child) return std::unexpected(child.error());
  WaitOptions opts;
  opts.time_limit = time_limit;
  opts.on_line = std::move(on_line);
  opts.stop = std::move(stop);
  return child->wait(opts);
}

}  // namespace td::base
