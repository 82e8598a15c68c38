#include "base/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>

#include "base/build_info.h"
#include "base/redact.h"
#include "base/utf8.h"

namespace td::base {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kRotateAboveBytes = 5'000'000;
constexpr const char* kLogFolderName = "tessaren-desktop";
constexpr const char* kLogFileName = "tessaren-desktop.log";
constexpr const char* kOldLogFileName = "tessaren-desktop.log.old";
constexpr std::string_view kCompanionInstallerLine =
    "[vb-check] installer ran tessaren.exe --check-and-upgrade-vb (a helper run, not a start)\n";

// Usable from a signal handler.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_all(int fd, std::string_view text) { write_all(fd, text.data(), text.size()); }

int open_for_append(const char* path) {
  // The log may hold things a user would rather not share; readable by its owner only.
  return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// One write() per text, so that lines of concurrent writers never interleave.
void append_to_file(const char* path, std::string_view text) {
  int fd = open_for_append(path);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

// Like create_directories, but every folder it creates is private (0700) from the start.
void create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::path parent = dir.parent_path();
  if (parent != dir) create_private_dirs(parent);
  ::mkdir(dir.c_str(), 0700);
}

fs::path prepare_log_file(const fs::path& folder, bool companion_installer_run) {
  create_private_dirs(folder);
  fs::path file = folder / kLogFileName;

  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    auto size = fs::file_size(file, ec);
    if (!ec && size > kRotateAboveBytes) fs::rename(file, folder / kOldLogFileName, ec);
  }

  if (companion_installer_run) {
    append_to_file(file.c_str(), kCompanionInstallerLine);
  } else {
    // The built-in stamp, not the environment: the entry exports the constants only after this,
    // and a value inherited from a parent process would describe another build.
    const char* stamp = build_info().stamp;
    append_to_file(file.c_str(),
                   fmt::format("\n=== Tessaren Desktop started at {} ===\n[app] BUILD_STAMP={}\n",
                               local_time_text("%Y-%m-%d %H:%M:%S", false), stamp));
  }
  return file;
}

// ---- Fatal errors ----

// Everything the signal handler needs, prepared at install time: the handler must not allocate
// or take locks (the crash may have happened inside malloc).
struct FatalState {
  std::array<char, PATH_MAX> log_path{};
  long utc_offset_seconds = 0;
  // Set by the first report, so that the abort() that follows it is not reported a second time.
  std::atomic_flag reported;
};

FatalState& fatal_state() {
  // The process has one log, so one fatal state, reachable from a signal handler.
  static FatalState state;  // constant-initialised: safe to reach from a signal handler
  return state;
}

constexpr std::array kFatalSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

const char* fatal_signal_description(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "fatal signal SIGSEGV (invalid memory access)";
    case SIGABRT: return "fatal signal SIGABRT (aborted)";
    case SIGBUS: return "fatal signal SIGBUS (bus error)";
    case SIGFPE: return "fatal signal SIGFPE (arithmetic error)";
    case SIGILL: return "fatal signal SIGILL (illegal instruction)";
    default: return "fatal signal";
  }
}

// "HH:MM:SS " from the offset taken at install time (localtime_r may lock).
void format_signal_safe_time(char (&out)[10]) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long day_seconds = (now.tv_sec + fatal_state().utc_offset_seconds) % 86400;
  if (day_seconds < 0) day_seconds += 86400;
  const long parts[3] = {day_seconds / 3600, day_seconds / 60 % 60, day_seconds % 60};
  for (int i = 0; i < 3; ++i) {
    out[i * 3] = static_cast<char>('0' + parts[i] / 10);
    out[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
    out[i * 3 + 2] = i < 2 ? ':' : ' ';
  }
  out[9] = '\0';
}

// The signal path writes only fixed texts and symbol names, which hold no secrets, so it skips
// redaction (which allocates).
void on_fatal_signal(int signal_number) {
  FatalState& state = fatal_state();
  if (!state.reported.test_and_set()) {
    const char* description = fatal_signal_description(signal_number);
    void* frames[64];
    int count = backtrace(frames, 64);

    write_all(STDERR_FILENO, "[PANIC] ");
    write_all(STDERR_FILENO, description);
    write_all(STDERR_FILENO, "\n");
    backtrace_symbols_fd(frames, count, STDERR_FILENO);

    if (state.log_path[0] != '\0') {
      int fd = open_for_append(state.log_path.data());
      if (fd >= 0) {
        char time_text[10];
        format_signal_safe_time(time_text);
        write_all(fd, time_text);
        write_all(fd, "[PANIC] ");
        write_all(fd, description);
        write_all(fd, "\n");
        backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
      }
    }
  }
  // SA_RESETHAND restored the default action: this ends the process the way the signal would.
  ::raise(signal_number);
}

std::string stack_trace_text() {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                        &std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    std::string_view line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x1f) [0x...]": show the function name demangled.
    auto open = line.find('(');
    auto plus = line.find('+', open);
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(line.substr(open + 1, plus - open - 1));
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && demangled) {
        out.append(line.substr(0, open + 1)).append(demangled.get()).append(line.substr(plus));
        continue;
      }
    }
    out.append(line);
  }
  return out;
}

void report_fatal_error(std::string_view description, bool redact) {
  FatalState& state = fatal_state();
  state.reported.test_and_set();
  std::string text = fmt::format("[PANIC] {}\n{}", description, stack_trace_text());
  if (redact) text = redact_secrets(text);
  text += '\n';
  write_all(STDERR_FILENO, text);
  if (state.log_path[0] != '\0') {
    append_to_file(state.log_path.data(), local_time_text("%H:%M:%S", false) + " " + text);
  }
}

[[noreturn]] void on_terminate() {
  std::string description = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      description = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
      description = "uncaught exception of a type that is not std::exception";
    }
  }
  report_fatal_error(description, true);
  std::abort();
}

}  // namespace

namespace detail {

namespace {
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
}  // namespace

bool has_control_characters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_control(byte)) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    }
  }
  return out;
}

}  // namespace detail

std::string local_time_text(const char* strftime_format, bool millis) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto seconds = floor<std::chrono::seconds>(now);
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[128];
  std::size_t n = std::strftime(buffer, sizeof buffer, strftime_format, &local);
  std::string out(buffer, n);
  if (millis) {
    fmt::format_to(std::back_inserter(out), ".{:03}",
                   duration_cast<milliseconds>(now - seconds).count());
  }
  return out;
}

void tessaren_log_fn(std::string_view message) {
  try {
    std::string line = local_time_text("%H:%M:%S", true);
    line += ' ';
    line += redact_secrets(message);
    line += '\n';
    // Read at every call: the entry sets it once, before any other thread exists.
    const char* path = std::getenv("TD_LOG_PATH");
    if (path != nullptr && *path != '\0' && is_valid_utf8(path)) {
      append_to_file(path, line);
    }
    write_all(STDERR_FILENO, line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

fs::path setup_logging(bool companion_installer_run) {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || !is_valid_utf8(appdata)) {
    return prepare_log_file(fs::path(), companion_installer_run);
  }
  return setup_logging(companion_installer_run, fs::path(appdata));
}

fs::path setup_logging(bool companion_installer_run, const fs::path& appdata) {
  return prepare_log_file(appdata / kLogFolderName, companion_installer_run);
}

void install_fatal_error_handler(const fs::path& log_path) {
  FatalState& state = fatal_state();
  const std::string& path = log_path.native();
  state.log_path.fill('\0');
  if (path.size() < state.log_path.size()) {
    std::memcpy(state.log_path.data(), path.data(), path.size());
  }

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  state.utc_offset_seconds = local.tm_gmtoff;

  // The first backtrace() loads the unwinder; do it here rather than inside a signal handler.
  void* frame[1];
  backtrace(frame, 1);

  // A stack overflow can only be reported from a stack of its own.
  static std::array<char, 64 * 1024> alternate_stack;
  stack_t stack{};
  stack.ss_sp = alternate_stack.data();
  stack.ss_size = alternate_stack.size();
  sigaltstack(&stack, nullptr);

  std::set_terminate(on_terminate);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
}

void fatal_error(std::string_view message, std::source_location where) {
  report_fatal_error(fmt::format("{} at {}:{}", message, where.file_name(), where.line()), true);
  std::abort();
}

namespace detail {

void fatal_error_unredacted(std::string_view description) {
  report_fatal_error(description, false);
  std::abort();
}

}  // namespace detail
}  // namespace td::base
