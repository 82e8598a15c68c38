#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::shell {

// What non-GUI code may ask of the application's windows and web views. Every member may be
// called from any thread; the GTK implementation does the work on the main thread.
class AppShell {
 public:
  using EvalResult = std::expected<nlohmann::json, std::string>;
  using EvalCallback = std::function<void(EvalResult)>;
  using Result = std::expected<void, std::string>;

  virtual ~AppShell() = default;

  // An app event to every window (and native listener).
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // An app event to the windows of one label (and native listeners).
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;

  // Evaluates script in the labelled web view; `done` gets the completion value as JSON, or an
  // error text ("no web view labelled x" when there is none). `done` runs on the main thread.
  virtual void eval(std::string_view label, std::string script, EvalCallback done) = 0;
  // The same, answered through a future. Never wait on it from the main thread.
  std::future<EvalResult> eval(std::string_view label, std::string script);

  // Window operations; the error is "no window labelled x" when there is none. Called off the
  // main thread they wait for the main thread.
  virtual Result show_window(std::string_view label) = 0;
  virtual Result focus_window(std::string_view label) = 0;
  virtual Result close_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  // Ends this process through the event loop and starts the program again.
  virtual void restart() = 0;
  // Ends the application through the event loop with this exit code.
  virtual void exit(int code) = 0;
};

// The handle services keep to reach the application.
using AppHandle = std::shared_ptr<AppShell>;

// The implementation on the process's Shell.
AppHandle make_gtk_app_shell();

}  // namespace td::shell
