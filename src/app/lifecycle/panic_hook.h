#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "core/telemetry/telemetry.h"

namespace td::app {

// Installs, once, the handlers that report panics as "[PANIC] thread='{}' at {}: {}": the
// terminate handler (an uncaught exception) and the fatal-signal handlers. Each ends by calling
// the handler that was installed before it (the process entry's fatal-error handler). The local
// time's offset the signal handler stamps its line with is taken from `clock` at the install; an
// uncaught exception and a fatal_panic are recorded on `telemetry`, which lives for the process.
void install_panic_hook(const base::Clock& clock, telemetry::Sender& telemetry);

// Logs one panic and records it on `telemetry`.
void report_panic(telemetry::Sender& telemetry, std::string_view thread, std::string_view location,
                  std::string_view message);

// The text of an exception: what() for standard exceptions and texts, otherwise
// "<non-string panic payload>".
std::string panic_message(std::exception_ptr error);

// A fatal error at start: reported as a panic of the calling thread, then the process ends with
// status 101.
[[noreturn]] void fatal_panic(std::string_view message,
                              std::source_location where = std::source_location::current());

// The calling thread's name as panics report it: the name given with set_thread_name, "main"
// on the main thread, otherwise "<unnamed>".
std::string current_thread_name();
void set_thread_name(std::string_view name);
void mark_main_thread_for_panics();

}  // namespace td::app
