#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/app_handle.h"

namespace td::shell {

// What non-GUI code may ask of the application's windows and web views. Events, evaluations,
// restart and exit may be asked from any thread, the window operations from the main thread; a
// coroutine uses the awaitable forms, which do the work on the main thread (in the GTK
// implementation) without holding the coroutine's thread meanwhile.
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
  // The same, awaited. A time limit around it cancels the wait (the script may still run).
  boost::asio::awaitable<EvalResult> eval_async(std::string label, std::string script);

  // Window operations; the error is "no window labelled x" when there is none. The GTK
  // implementation answers them on the main thread only.
  virtual Result show_window(std::string_view label) = 0;
  // Raises the window in front of other programs and gives it the focus (the GTK implementation:
  // un-minimise, show, keep above, focus, keep above no longer).
  virtual Result focus_window(std::string_view label) = 0;
  // Brings the window out of the minimised state and asks for the user's attention without
  // taking the focus (for work the user did not just ask for).
  virtual Result attend_window(std::string_view label) = 0;
  virtual Result close_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // The window's title ("" when it has none); the error is "no window labelled x" when there is none.
  virtual std::expected<std::string, std::string> window_title(std::string_view label) = 0;

  // The window operations from a coroutine, on any thread.
  boost::asio::awaitable<Result> show_window_async(std::string label);
  boost::asio::awaitable<Result> focus_window_async(std::string label);
  boost::asio::awaitable<Result> attend_window_async(std::string label);
  boost::asio::awaitable<Result> close_window_async(std::string label);
  boost::asio::awaitable<std::vector<std::string>> window_labels_async();
  boost::asio::awaitable<std::expected<std::string, std::string>> window_title_async(std::string label);

  // Ends this process through the event loop and starts the program again.
  virtual void restart() = 0;
  // Ends the application through the event loop with this exit code.
  virtual void exit(int code) = 0;

 protected:
  // Runs a job where the window operations may run (the GTK implementation: the main thread).
  virtual void run_window_job(std::function<void()> job) = 0;

 private:
  template <class Op>
  boost::asio::awaitable<std::invoke_result_t<Op&>> window_job(Op op);
};

// The implementation on the process's Shell.
AppHandle make_app_shell();

}  // namespace td::shell
