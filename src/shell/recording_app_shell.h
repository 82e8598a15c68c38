#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/app_shell.h"

namespace td::shell {

// An AppShell for tests: records every call and answers from a small script of windows and
// evaluation results. Thread-safe.
class RecordingAppShell final : public AppShell {
 public:
  struct Call {
    std::string kind{};  // "emit", "emit_to", "eval", "show", "focus", "attend", "close", "restart", "exit"
    std::string label{};   // target label, when there is one
    std::string event{};   // event name (emit, emit_to)
    nlohmann::json payload{};
    std::string script{};  // eval
    int exit_code = 0;   // exit
  };

  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void eval(std::string_view label, std::string script, EvalCallback done) override;
  Result show_window(std::string_view label) override;
  Result focus_window(std::string_view label) override;
  Result attend_window(std::string_view label) override;
  Result close_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  std::expected<std::string, std::string> window_title(std::string_view label) override;
  void restart() override;
  void exit(int code) override;

  // Windows that exist; operations on other labels fail.
  void add_window(std::string label);
  // The title an existing window reports ("" until set).
  void set_window_title(std::string label, std::string title);
  // What the next evaluations answer (in order; afterwards: null).
  void queue_eval_result(EvalResult result);

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(std::string_view kind) const;

 protected:
  void run_window_job(std::function<void()> job) override { job(); }

 private:
  Result window_call(std::string_view kind, std::string_view label);

  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> windows_;
  std::map<std::string, std::string, std::less<>> titles_;
  std::vector<EvalResult> eval_results_;
  std::vector<Call> calls_;
};

}  // namespace td::shell
