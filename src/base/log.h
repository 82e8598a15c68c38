#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace td::base {

// One line per message: local time "%H:%M:%S.mmm", a blank, the redacted message; appended to
// the file named by TD_LOG_PATH (opened and closed per call) and to standard error. Never fails.
void tessaren_log_fn(std::string_view message);

// Formats, then logs. Messages start with a bracketed component tag, e.g. "[ports]".
template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  tessaren_log_fn(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the secret part of every redaction-rule match with "***".
std::string redact_secrets(std::string_view text);

// Replaces the values of secret query keys of a URL with "***".
std::string mask_url_secrets(std::string_view url);

// The local time now in strftime's format, followed by "." and three digits of milliseconds
// when millis is set: local_time_text("%H:%M:%S", true) gives e.g. "14:03:27.041".
std::string local_time_text(const char* strftime_format, bool millis);

// Prepares the log folder, rotates a file above 5,000,000 bytes, writes the start banner (or the
// companion-installer line) and returns the log file's path. The folder is
// $APPDATA/tessaren-desktop, or the current directory when APPDATA is unset or not UTF-8.
std::filesystem::path setup_logging(bool companion_installer_run);

// The same with the data root given: the log folder is appdata/"tessaren-desktop".
std::filesystem::path setup_logging(bool companion_installer_run,
                                    const std::filesystem::path& appdata);

// Installs the process-wide handler that writes fatal internal errors, redacted, to standard
// error and to the given log file (std::terminate and fatal signals).
void install_fatal_error_handler(const std::filesystem::path& log_path);

// Ends the process as a fatal internal error: "[PANIC] <message> at <file>:<line>" and a stack
// trace, redacted, to standard error and to the log file bound by install_fatal_error_handler.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

}  // namespace td::base
