#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace td::base {

// One line per message: local time "%H:%M:%S.mmm", a blank, the redacted message; appended to
// the file named by TD_LOG_PATH (opened and closed per call) and to standard error. Never fails.
void tessaren_log_fn(std::string_view message);

namespace detail {

// Writes a control character other than tab as "\n", "\r" or "\xNN" (DEL too), so that a value
// interpolated into a log line cannot start a line of its own.
std::string escape_control_characters(std::string_view text);
bool has_control_characters(std::string_view text);

// A text a log line interpolates; formatted like any text, after escaping.
struct LogText {
  std::string_view text;
};
// Any other formattable value a log line interpolates; its formatted form is escaped.
template <class T>
struct LogValue {
  const T& value;
};

template <class T>
decltype(auto) log_argument(const T& value) {
  if constexpr (std::is_same_v<T, char>) {
    return LogText{std::string_view(&value, 1)};
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> ||
                       std::is_null_pointer_v<T>) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return LogText{std::string_view(value)};  // const char*
    } else {
      return (value);
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return LogText{std::string_view(value)};
  } else {
    return LogValue<T>{value};
  }
}

}  // namespace detail

// Formats, then logs. Messages start with a bracketed component tag, e.g. "[ports]". Control
// characters in the interpolated values are escaped (the format text itself is the caller's).
template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  tessaren_log_fn(fmt::vformat(fmt::string_view(format), fmt::make_format_args(detail::log_argument(args)...)));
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

template <>
struct fmt::formatter<td::base::detail::LogText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const td::base::detail::LogText& value, FormatContext& ctx) const {
    if (!td::base::detail::has_control_characters(value.text)) {
      return fmt::formatter<std::string_view>::format(value.text, ctx);
    }
    const std::string escaped = td::base::detail::escape_control_characters(value.text);
    return fmt::formatter<std::string_view>::format(escaped, ctx);
  }
};

template <class T>
struct fmt::formatter<td::base::detail::LogValue<T>> : fmt::formatter<T> {
  template <class FormatContext>
  auto format(const td::base::detail::LogValue<T>& value, FormatContext& ctx) {
    fmt::memory_buffer buffer;
    fmt::format_context inner(fmt::appender(buffer), ctx.args(), ctx.locale());
    fmt::formatter<T>::format(value.value, inner);
    const std::string_view text(buffer.data(), buffer.size());
    if (!td::base::detail::has_control_characters(text)) return std::copy(text.begin(), text.end(), ctx.out());
    const std::string escaped = td::base::detail::escape_control_characters(text);
    return std::copy(escaped.begin(), escaped.end(), ctx.out());
  }
};
