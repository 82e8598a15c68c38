#include "base/log.h"
#include "shell/app_shell.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace td::shell {

namespace {

std::string no_window(std::string_view label) { return "no window labelled " + std::string(label); }

class GtkAppShell final : public AppShell {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override { Shell::instance().emit(event, payload); }

  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    Shell::instance().emit_to(label, event, payload);
  }

  void eval(std::string_view label, std::string script, EvalCallback done) override {
    post_to_main([label = std::string(label), script = std::move(script), done = std::move(done)]() mutable {
      auto window = Shell::instance().window(label);
      if (!window || !window->alive()) {
        if (done) done(std::unexpected("no web view labelled " + label));
        return;
      }
      window->eval(script, std::move(done));
    });
  }

  Result show_window(std::string_view label) override {
    return on_window(label, [](Window& w) { w.show(); });
  }
  Result focus_window(std::string_view label) override {
    return on_window(label, [](Window& w) { w.force_foreground(); });
  }
  Result attend_window(std::string_view label) override {
    return on_window(label, [](Window& w) { w.request_attention(); });
  }
  Result close_window(std::string_view label) override {
    return on_window(label, [](Window& w) { w.close(); });
  }

  std::vector<std::string> window_labels() override {
    expect_main_thread();
    if (!is_main_thread()) {
      base::log("[shell] window labels asked off the main thread; answering none");
      return {};
    }
    return Shell::instance().window_labels();
  }

  std::expected<std::string, std::string> window_title(std::string_view label) override {
    expect_main_thread();
    if (!is_main_thread()) return std::unexpected(std::string("window operations run on the main thread"));
    auto window = Shell::instance().window(label);
    if (!window || !window->alive()) return std::unexpected(no_window(label));
    return window->title();
  }

  void restart() override { Shell::instance().request_restart(); }
  void exit(int code) override { Shell::instance().request_exit(code); }

 protected:
  void run_window_job(std::function<void()> job) override { post_to_main(std::move(job)); }

 private:
  template <class Op>
  Result on_window(std::string_view label, Op op) {
    expect_main_thread();
    if (!is_main_thread()) return std::unexpected(std::string("window operations run on the main thread"));
    auto window = Shell::instance().window(label);
    if (!window || !window->alive()) return std::unexpected(no_window(label));
    op(*window);
    return {};
  }
};

}  // namespace

AppHandle make_app_shell() { return std::make_shared<GtkAppShell>(); }

}  // namespace td::shell
