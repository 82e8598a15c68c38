/*
 * Holds the program's main window in a guarded slot and takes PNG snapshots of its web view. A
 * snapshot starts in a coroutine that reads the slot and posts to the main thread; WebKit renders
 * it asynchronously and calls on_snapshot, which encodes the picture and answers the waiting
 * coroutine. Failures travel back as error texts in the same result type. The window capture
 * reaches all this through a hook that stays null until a window has been recorded.
 */
#include "webview/window/main_webview.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/window.h"

namespace td::webview {
namespace {

using SnapshotResult = std::expected<std::string, std::string>;

using MainSlot = base::Guarded<std::shared_ptr<shell::Window>>;
MainSlot& main_slot() {
  // The program has one main web view.
  static MainSlot slot;
  return slot;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  shell::expect_main_thread();
  // Takes back the heap copy of the reply made in snapshot_main_webview, so it is freed whether
  // the snapshot succeeded or not.
  std::unique_ptr<base::Answer<SnapshotResult>> reply(static_cast<base::Answer<SnapshotResult>*>(data));
  shell::GErrorOut error;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
  SnapshotResult answer;
  if (!surface) {
    answer = std::unexpected(std::string("snapshot: ") + error.message());
  } else {
    std::string png;
    // Cairo delivers the PNG in pieces, and the callback appends each to the string, which holds
    // binary bytes, zeros included.
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* bytes, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    // The finished surface belongs to this function; releasing it before the status is looked at
    // covers both outcomes.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      answer = std::unexpected(std::string("png: ") + cairo_status_to_string(status));
    } else {
      answer = base::base64_encode(png);
    }
  }
  (*reply)(std::move(answer));
}

// The window snapshot the window capture takes: none until the main web view is recorded.
std::atomic<WindowSnapshotFn>& snapshot_hook() {
  // The program has one main web view, so one window snapshot hook.
  static std::atomic<WindowSnapshotFn> hook{nullptr};
  return hook;
}

}  // namespace

bool set_main_webview(std::shared_ptr<shell::Window> window) {
  if (!window) return false;
  {
    auto& slot = main_slot();
    std::lock_guard lock(slot.mutex);
    // A main window that was closed (the user closed it and asked for it again, or a stale one went
    // before its rebuild) gives way to the new one: snapshots and recovery follow the live window.
    if (slot.value && slot.value->alive()) return false;
    slot.value = window;
  }
  // The hook is set after the slot is filled, so whoever finds it non-null also finds a recorded
  // window. The exchange replaces null alone; a later main window leaves the hook as it is.
  WindowSnapshotFn none = nullptr;
  snapshot_hook().compare_exchange_strong(none, &snapshot_fn);
  return true;
}

WindowSnapshotFn window_snapshot() { return snapshot_hook().load(); }

// The caller shares ownership, so the object stays valid even if another window takes the slot.
// Nothing empties the slot when a window closes, so the result can be a closed window and its web
// view has to be checked before use.
std::shared_ptr<shell::Window> main_webview() {
  auto& slot = main_slot();
  std::lock_guard lock(slot.mutex);
  return slot.value;
}


boost::asio::awaitable<std::expected<std::string, std::string>> snapshot_fn() {
  co_return co_await snapshot_main_webview(std::chrono::seconds(15));
}

boost::asio::awaitable<std::expected<std::string, std::string>> snapshot_main_webview(
    std::chrono::milliseconds limit) {
  auto window = main_webview();
  if (!window) co_return std::unexpected(std::string("no main webview"));
  auto snapshot = base::await_answer<SnapshotResult>([window](base::Answer<SnapshotResult> reply) {
    shell::post_to_main([window, reply] {
      shell::expect_main_thread();
      WebKitWebView* view = window->web_view();
      // Checked here and not before posting, because the view can go away while the task waits for
      // the main thread.
      if (!view) {
        reply(std::unexpected(std::string("with_webview: the web view is gone")));
        return;
      }
      // WebKit's callback carries one plain pointer, so the reply goes along as a heap copy that
      // on_snapshot owns. No cancellable is passed: running into the limit ends the wait, not the
      // snapshot.
      webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                   on_snapshot, new base::Answer<SnapshotResult>(reply));
    });
  });
  // Two layers are unpacked below: an empty outer optional means the limit passed, while a filled
  // one holds either the picture or the error text from the main thread.
  std::optional<SnapshotResult> outcome;
  try {
    outcome = co_await base::within(limit, std::move(snapshot));
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("snapshot dropped"));
  }
  if (!outcome) co_return std::unexpected(std::string("snapshot timed out"));
  co_return std::move(*outcome);
}

}  // namespace td::webview
