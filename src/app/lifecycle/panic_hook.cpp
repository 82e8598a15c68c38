#include "app/lifecycle/panic_hook.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/tasks.h"
#include "core/telemetry/telemetry.h"

namespace td::app {

namespace {

thread_local std::array<char, 64> t_thread_name{};  // plain storage: read by signal handlers
std::atomic<pthread_t> g_main_thread{};
std::atomic<bool> g_main_thread_known{false};
// Set by the first report, so that the abort() that follows a reported panic is not reported again.
std::atomic_flag g_reported = ATOMIC_FLAG_INIT;

std::terminate_handler& previous_terminate() {
  // The terminate handler is one per process; the one ours replaced is kept to chain to.
  static std::terminate_handler handler = nullptr;
  return handler;
}

// Prepared at install time for the signal path, which may not allocate or lock.
struct SignalState {
  std::array<char, 4096> log_path{};
  long utc_offset_seconds = 0;
  std::array<struct sigaction, 32> previous{};
};

SignalState& signal_state() {
  // Signal handlers are one per process; the ones ours replaced are kept to chain to.
  static SignalState state;
  return state;
}

// The terminate handler and fatal_panic take no arguments and are one per process: they report
// on the sender install_panic_hook was handed.
std::atomic<telemetry::Sender*> g_hook_telemetry{nullptr};

// Before the hook is installed there is nothing to record on: the panic is only logged.
void report_on_hook_sender(std::string_view thread, std::string_view location, std::string_view message) {
  if (telemetry::Sender* sender = g_hook_telemetry.load()) return report_panic(*sender, thread, location, message);
  base::log("[PANIC] thread='{}' at {}: {}", thread, location, message);
}

constexpr std::array kFatalSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

const char* signal_text(int number) {
  switch (number) {
    case SIGSEGV: return "fatal signal SIGSEGV";
    case SIGABRT: return "fatal signal SIGABRT";
    case SIGBUS: return "fatal signal SIGBUS";
    case SIGFPE: return "fatal signal SIGFPE";
    case SIGILL: return "fatal signal SIGILL";
    default: return "fatal signal";
  }
}

void write_text(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

const char* signal_safe_thread_name() {
  if (t_thread_name[0] != '\0') return t_thread_name.data();
  if (g_main_thread_known.load() && pthread_equal(g_main_thread.load(), pthread_self())) return "main";
  return "<unnamed>";
}

// The log line "HH:MM:SS.000 [PANIC] thread='x' at <unknown>: fatal signal SIGSEGV".
void on_fatal_signal(int number, siginfo_t* info, void* context) {
  SignalState& state = signal_state();
  if (!g_reported.test_and_set()) {
    char line[256] = {};
    const char* parts[] = {"[PANIC] thread='", signal_safe_thread_name(), "' at <unknown>: ", signal_text(number), "\n"};
    for (const char* p : parts) std::strncat(line, p, sizeof line - std::strlen(line) - 1);
    write_text(STDERR_FILENO, line);
    if (state.log_path[0] != '\0') {
      const int fd = ::open(state.log_path.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        timespec now{};
        // Read here, not from a handed clock: a signal handler may call only async-signal-safe functions.
        clock_gettime(CLOCK_REALTIME, &now);
        long day = (now.tv_sec + state.utc_offset_seconds) % 86400;
        if (day < 0) day += 86400;
        char stamp[14] = "00:00:00.000 ";
        const long fields[3] = {day / 3600, day / 60 % 60, day % 60};
        for (int i = 0; i < 3; ++i) {
          stamp[i * 3] = static_cast<char>('0' + fields[i] / 10);
          stamp[i * 3 + 1] = static_cast<char>('0' + fields[i] % 10);
        }
        const long ms = now.tv_nsec / 1000000;
        stamp[9] = static_cast<char>('0' + ms / 100);
        stamp[10] = static_cast<char>('0' + ms / 10 % 10);
        stamp[11] = static_cast<char>('0' + ms % 10);
        write_text(fd, stamp);
        write_text(fd, line);
        ::close(fd);
      }
    }
  }
  // Hand over to the handler that was there before (it reports and ends the process).
  const struct sigaction& before = state.previous[static_cast<size_t>(number)];
  if (before.sa_flags & SA_SIGINFO) {
    if (before.sa_sigaction) return before.sa_sigaction(number, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler) {
    return before.sa_handler(number);
  }
  ::signal(number, SIG_DFL);
  ::raise(number);
}

[[noreturn]] void on_terminate() {
  std::string message = "<non-string panic payload>";
  if (auto current = std::current_exception()) {
    message = panic_message(current);
  } else {
    message = "terminate called without an active exception";
  }
  g_reported.test_and_set();
  report_on_hook_sender(current_thread_name(), "<unknown>", message);
  if (auto before = previous_terminate()) before();
  std::abort();
}

}  // namespace

std::string panic_message(std::exception_ptr error) { return base::exception_text(error); }

void report_panic(telemetry::Sender& telemetry, std::string_view thread, std::string_view location,
                  std::string_view message) {
  base::log("[PANIC] thread='{}' at {}: {}", thread, location, message);
  std::string file = "<unknown>";
  unsigned line = 0, column = 0;
  if (location != "<unknown>") {
    // "{file}:{line}:{column}"
    const size_t last = location.rfind(':');
    const size_t middle = last == std::string_view::npos ? last : location.rfind(':', last - 1);
    if (middle != std::string_view::npos) {
      file = std::string(location.substr(0, middle));
      line = static_cast<unsigned>(std::strtoul(std::string(location.substr(middle + 1, last - middle - 1)).c_str(), nullptr, 10));
      column = static_cast<unsigned>(std::strtoul(std::string(location.substr(last + 1)).c_str(), nullptr, 10));
    }
  }
  try {
    telemetry::record_panic(telemetry, file, line, column, std::string(message), std::string(thread));
  } catch (...) {
  }
}

void fatal_panic(std::string_view message, std::source_location where) {
  report_on_hook_sender(current_thread_name(), fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()),
                        message);
  std::fflush(nullptr);
  std::_Exit(101);
}

std::string current_thread_name() { return signal_safe_thread_name(); }

void set_thread_name(std::string_view name) {
  const size_t n = std::min(name.size(), t_thread_name.size() - 1);
  std::memcpy(t_thread_name.data(), name.data(), n);
  t_thread_name[n] = '\0';
  std::string os_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

void mark_main_thread_for_panics() {
  g_main_thread.store(pthread_self());
  g_main_thread_known.store(true);
}

void install_panic_hook(const base::Clock& clock, telemetry::Sender& telemetry) {
  // Signal and terminate handlers are one per process, so the hook goes in once.
  static std::once_flag once;
  std::call_once(once, [&clock, &telemetry] {
    g_hook_telemetry.store(&telemetry);
    mark_main_thread_for_panics();
    SignalState& state = signal_state();
    if (const char* path = std::getenv("TD_LOG_PATH"); path && std::strlen(path) < state.log_path.size()) {
      std::strcpy(state.log_path.data(), path);
    }
    std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
    std::tm local{};
    localtime_r(&now, &local);
    state.utc_offset_seconds = local.tm_gmtoff;
    previous_terminate() = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // Reset on entry, so the previous handler's own re-raise ends the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int number : kFatalSignals) {
      sigaction(number, &action, &state.previous[static_cast<size_t>(number)]);
    }
  });
}

}  // namespace td::app
