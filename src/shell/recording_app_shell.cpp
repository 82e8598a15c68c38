#include "shell/recording_app_shell.h"

#include <algorithm>

namespace td::shell {

void RecordingAppShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  calls_.push_back({.kind = "emit", .event = std::string(event), .payload = payload});
}

void RecordingAppShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  calls_.push_back({.kind = "emit_to", .label = std::string(label), .event = std::string(event), .payload = payload});
}

void RecordingAppShell::eval(std::string_view label, std::string script, EvalCallback done) {
  EvalResult result = nlohmann::json(nullptr);
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({.kind = "eval", .label = std::string(label), .script = std::move(script)});
    if (!windows_.contains(label)) {
      result = std::unexpected("no web view labelled " + std::string(label));
    } else if (!eval_results_.empty()) {
      result = std::move(eval_results_.front());
      eval_results_.erase(eval_results_.begin());
    }
  }
  if (done) done(std::move(result));
}

AppShell::Result RecordingAppShell::window_call(std::string_view kind, std::string_view label) {
  std::lock_guard lock(mutex_);
  calls_.push_back({.kind = std::string(kind), .label = std::string(label)});
  if (!windows_.contains(label)) return std::unexpected("no window labelled " + std::string(label));
  if (kind == "close") windows_.erase(windows_.find(label));
  return {};
}

AppShell::Result RecordingAppShell::show_window(std::string_view label) { return window_call("show", label); }
AppShell::Result RecordingAppShell::focus_window(std::string_view label) { return window_call("focus", label); }
AppShell::Result RecordingAppShell::attend_window(std::string_view label) { return window_call("attend", label); }
AppShell::Result RecordingAppShell::close_window(std::string_view label) { return window_call("close", label); }

std::vector<std::string> RecordingAppShell::window_labels() {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

void RecordingAppShell::restart() {
  std::lock_guard lock(mutex_);
  calls_.push_back({.kind = "restart"});
}

void RecordingAppShell::exit(int code) {
  std::lock_guard lock(mutex_);
  calls_.push_back({.kind = "exit", .exit_code = code});
}

std::expected<std::string, std::string> RecordingAppShell::window_title(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected("no window labelled " + std::string(label));
  const auto title = titles_.find(label);
  return title == titles_.end() ? std::string() : title->second;
}

void RecordingAppShell::set_window_title(std::string label, std::string title) {
  std::lock_guard lock(mutex_);
  titles_[std::move(label)] = std::move(title);
}

void RecordingAppShell::add_window(std::string label) {
  std::lock_guard lock(mutex_);
  windows_.insert(std::move(label));
}

void RecordingAppShell::queue_eval_result(EvalResult result) {
  std::lock_guard lock(mutex_);
  eval_results_.push_back(std::move(result));
}

std::vector<RecordingAppShell::Call> RecordingAppShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<RecordingAppShell::Call> RecordingAppShell::calls_of(std::string_view kind) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out), [&](const Call& c) { return c.kind == kind; });
  return out;
}

}  // namespace td::shell
