#pragma once

// What the supervision tests share: the log of the test written to a file of its own, the page
// processes of this test process, and a bare web view in an off-screen window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/main_loop_test_support.h"
#include "shell/temp_dir.h"

namespace td::test {

// Sends this test's log lines to a file of its own and reads them back.
class LogFile {
 public:
  LogFile() : path_(dir_.path() / "test.log"), env_("TD_LOG_PATH", path_.string()) {}
  std::string text() const { return testing_support::read_text(path_); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  std::size_t count(const std::string& part) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
    return n;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
  std::filesystem::path path_;
  // Put back afterwards: the process's own log file (test_dir's) serves the tests that follow.
  testing_support::ScopedEnv env_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The fake root helper (tests/fixtures/fake-workspace-helper) in a folder of its own, named by
// TESSAREN_WSL_HELPER while the object lives.
class FakeHelper {
 public:
  FakeHelper() : path_(dir_.path() / "tessaren-workspace") {
    std::filesystem::copy_file(TD_SOURCE_DIR "/tests/fixtures/fake-workspace-helper", path_);
    ::setenv("TESSAREN_WSL_HELPER", path_.c_str(), 1);
  }
  ~FakeHelper() { ::unsetenv("TESSAREN_WSL_HELPER"); }
  // Bash sourced for every call (or for call n only).
  void respond(const std::string& script, int call = 0) {
    write_text(dir_.path() / (call ? "response." + std::to_string(call) : std::string("response")), script);
  }
  void capture_stdin() { write_text(dir_.path() / "capture-stdin", ""); }
  std::string calls() const { return testing_support::read_text(dir_.path() / "calls.log"); }
  std::string stdin_of(int call) const { return testing_support::read_text(dir_.path() / ("stdin." + std::to_string(call))); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
  std::filesystem::path path_;
};

// A folder put first on PATH while the object lives (stand-ins for desktop tools).
class ToolsOnPath {
 public:
  ToolsOnPath() {
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  ~ToolsOnPath() { ::setenv("PATH", old_.c_str(), 1); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  void add(const std::string& name, const std::string& script) {
    const auto file = dir_.path() / name;
    write_text(file, "#!/bin/bash\n" + script + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

 private:
  testing_support::TempDir dir_;
  std::string old_;
};

inline std::string proc_text(const std::filesystem::path& path) { return testing_support::read_text(path); }

// The page processes ("WebKitWebProces") among this process's children.
inline std::vector<pid_t> own_page_processes() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::istringstream ids(proc_text(task.path() / "children"));
    for (pid_t pid; ids >> pid;) {
      std::string comm = proc_text("/proc/" + std::to_string(pid) + "/comm");
      while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
      if (comm == "WebKitWebProces") pids.push_back(pid);
    }
  }
  return pids;
}

// A web view in an off-screen window, loading `html` (or `uri`) and waiting for the load.
class BareWebView {
 public:
  explicit BareWebView(WebKitWebContext* context = nullptr) {
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(context ? webkit_web_view_new_with_context(context) : webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) ++static_cast<BareWebView*>(self)->loads_;
                     }),
                     this);
  }
  ~BareWebView() { gtk_widget_destroy(window_); }
  WebKitWebView* view() const { return view_; }
  int loads() const { return loads_; }

  bool load_html(const std::string& html, const std::string& base = "http://127.0.0.1/") {
    const int before = loads_;
    webkit_web_view_load_html(view_, html.c_str(), base.c_str());
    return pump_until([&] { return loads_ > before; });
  }
  bool load_uri(const std::string& uri) {
    const int before = loads_;
    webkit_web_view_load_uri(view_, uri.c_str());
    return pump_until([&] { return loads_ > before; });
  }

  // The page's answer to a script, as text (empty on an error).
  std::string eval(const std::string& script) {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* async, gpointer data) {
          auto* out = static_cast<Result*>(data);
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr)) {
            char* text = jsc_value_to_string(value);
            out->text = text ? text : "";
            g_free(text);
            g_object_unref(value);
          }
          out->done = true;
        },
        &result);
    pump_until([&] { return result.done; });
    return result.text;
  }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int loads_ = 0;
};

}  // namespace td::test
