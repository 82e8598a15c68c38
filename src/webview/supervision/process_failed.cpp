#include "webview/supervision/process_failed.h"

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/log.h"
#include "base/utf8.h"
#include "shell/main_thread.h"
#include "webview/supervision/memory_pressure.h"

namespace td::webview {
namespace {

constexpr unsigned kReloadsPerWindow = 3;
constexpr double kLowMemory = 0.12;
constexpr double kMemoryBack = 0.25;
constexpr unsigned kWaitStepSecs = 2;
constexpr unsigned kWaitLimitSecs = 120;
constexpr std::size_t kPageChars = 160;

struct WatchRecord {
  ProcessFailedWatch& owner;
  shell::AppHandle app;
  std::string label;
};

struct WaitRecord {
  const MemoryPressure& memory;
  std::string label;
  WebKitWebView* view = nullptr;  // a reference of its own until the wait ends
  unsigned waited = 0;
};

void toast(const WatchRecord& watch, std::string_view kind, std::string_view message, std::string_view detail) {
  if (!watch.app) return;
  try {
    watch.app->emit("td-toast", nlohmann::json{{"type", kind},
                                                {"groupId", "panel-process-exited"},
                                                {"duration", 12000},
                                                {"message", message},
                                                {"detail", detail}});
  } catch (...) {
  }
}

gboolean on_wait_tick(gpointer data) {
  auto* wait = static_cast<WaitRecord*>(data);
  wait->waited += kWaitStepSecs;
  const double fraction = wait->memory.available_fraction().value_or(1.0);
  if (wait->waited < kWaitLimitSecs && fraction < kMemoryBack) return G_SOURCE_CONTINUE;
  webkit_web_view_reload(wait->view);
  base::log("[process-failed] reloaded webview '{}' after {} s ({:.0f}% memory available)", wait->label, wait->waited,
            fraction * 100);
  return G_SOURCE_REMOVE;
}

void end_wait(gpointer data) {
  auto* wait = static_cast<WaitRecord*>(data);
  g_object_unref(wait->view);
  delete wait;
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  const auto& watch = *static_cast<WatchRecord*>(data);
  const TerminationWords words = termination_words(reason);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string page = std::string(base::utf8_prefix(uri ? base::utf8_lossy(uri) : std::string(), kPageChars));
  base::log("[process-failed] webview '{}': web process ended ({}); page {}", watch.label, words.word, page);

  const MemoryPressure& memory = watch.owner.memory();
  bool low = memory.under_pressure(watch.owner.now());
  if (!low) {
    const auto fraction = memory.available_fraction();
    low = fraction && *fraction < kLowMemory;
  }
  const std::string_view title = watch.label == "td" ? "Tessaren's window stopped and was reloaded."
                                                     : "A panel stopped and Tessaren reloaded it.";
  if (low) {
    toast(watch, "info", title,
          fmt::format("Its page {}. Anything unsaved in it may need redoing.", "stopped because memory ran low"));
    base::log("[process-failed] memory is low: webview '{}' reloads when it is back", watch.label);
    auto* wait = new WaitRecord{memory, watch.label, WEBKIT_WEB_VIEW(g_object_ref(view)), 0};
    const auto tick = watch.owner.options().wait_tick;
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(tick.count()), on_wait_tick, wait, end_wait);
    return;
  }
  if (watch.owner.may_reload(watch.label)) {
    toast(watch, "info", title, fmt::format("Its page {}. Anything unsaved in it may need redoing.", words.detail));
    webkit_web_view_reload(view);
    base::log("[process-failed] reloaded webview '{}'", watch.label);
    return;
  }
  base::log("[process-failed] not reloading webview '{}' again: it stopped {} times in {} min", watch.label,
            kReloadsPerWindow, 10);
  toast(watch, "warning", "Part of Tessaren keeps stopping, so Tessaren left it as it is.",
        fmt::format("Its page stopped {} times in {} minutes; the last time {}. Close the tab or reload it yourself.",
                    kReloadsPerWindow, 10, words.detail));
}

}  // namespace

TerminationWords termination_words(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return {"crashed", "it crashed"};
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return {"out of memory", "it ran out of memory"};
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return {"ended by the system", "the system stopped it"};
  }
  return {"unexpected", "it stopped unexpectedly"};
}

bool ProcessFailedWatch::may_reload(const std::string& label, base::TimePoint now) {
  const auto window = options_.reload_window;
  std::lock_guard lock(recent_stops_.mutex);
  auto& list = recent_stops_.value[label];
  std::erase_if(list, [&](auto at) { return now - at >= window; });
  if (list.size() >= kReloadsPerWindow) return false;
  list.push_back(now);
  return true;
}

void ProcessFailedWatch::watch(WebKitWebView* view, const std::string& label, shell::AppHandle app) {
  shell::expect_main_thread();
  if (!view) return;
  auto* watch = new WatchRecord{*this, std::move(app), label};
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_terminated), watch,
                        [](gpointer data, GClosure*) { delete static_cast<WatchRecord*>(data); }, GConnectFlags(0));
  base::log("[process-failed] watching webview '{}'", label);
}

shell::Plugin ProcessFailedWatch::plugin() {
  return shell::Plugin{"process-failed", [this](shell::Window& window) {
                         watch(window.web_view(), window.webview_label(), shell::make_app_shell());
                       }};
}

}  // namespace td::webview
