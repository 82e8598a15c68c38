/*
 * Holds the process's main window, passes the end of its web process on to recovery, and takes
 * snapshots of its visible page as base64 PNG text. set_main_webview must come first: it stores
 * the window, installs the snapshot function in its slot and connects the termination signal. A
 * snapshot starts in a coroutine, moves to the main thread for the WebKit call, and comes back
 * from on_snapshot through a channel that races against a timer.
 */
#include "webview/main_webview.h"

#include <webkit2/webkit2.h>

#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "base/log.h"
#include "shell/main_thread.h"
#include "shell/window.h"
#include "webview/supervision.h"

namespace td::webview {
namespace {

using SnapshotResult = std::expected<std::string, std::string>;
using SnapshotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SnapshotResult)>;

// The mutex guards the pointer, as main_webview can be called from threads other than the main
// one.
struct MainSlot {
  std::mutex mutex;
  std::shared_ptr<shell::Window> window;
};
MainSlot& main_slot() {
  static MainSlot slot;
  return slot;
}

// A reason without a name here is given as its number, so the text is not empty.
std::string reason_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "Crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "ExceededMemoryLimit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "TerminatedByApi";
  }
  return std::to_string(static_cast<int>(reason));
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  const std::string name = reason_name(reason);
  recover_main_web_process(main_webview(), name);
}

// Each started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a closing NUL.
// For 4 bytes the buffer is 4 * 2 + 1 = 9; the call returns 8 and the resize cuts the NUL off.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the heap copy of the channel pointer made for this callback, so it is freed on each
  // path. It also keeps the channel alive when the waiting coroutine has already timed out.
  std::unique_ptr<std::shared_ptr<SnapshotChannel>> channel(static_cast<std::shared_ptr<SnapshotChannel>*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  SnapshotResult answer;
  if (!surface) {
    answer = std::unexpected(std::string("snapshot: ") + (error && error->message ? error->message : "unknown error"));
    if (error) g_error_free(error);
  } else {
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* bytes, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      answer = std::unexpected(std::string("png: ") + cairo_status_to_string(status));
    } else {
      answer = base64(png);
    }
  }
  (*channel)->try_send(boost::system::error_code{}, std::move(answer));
}

}  // namespace

// The first window stays: a null or a later one returns before anything is installed. The lock
// ends before the slot and the main thread are used, so no other code runs under it.
void set_main_webview(std::shared_ptr<shell::Window> window) {
  if (!window) return;
  {
    auto& slot = main_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.window) return;
    slot.window = window;
  }
  window_snapshot().install(WindowSnapshot{&snapshot_fn});
  shell::post_to_main([window] {
    if (WebKitWebView* view = window->web_view()) {
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
    }
  });
}

// The returned copy keeps the window alive for the caller after the lock is released.
std::shared_ptr<shell::Window> main_webview() {
  auto& slot = main_slot();
  std::lock_guard lock(slot.mutex);
  return slot.window;
}

base::Slot<WindowSnapshot>& window_snapshot() {
  static base::Slot<WindowSnapshot> slot;
  return slot;
}

boost::asio::awaitable<std::expected<std::string, std::string>> snapshot_fn() {
  co_return co_await snapshot_main_webview(std::chrono::seconds(15));
}

boost::asio::awaitable<std::expected<std::string, std::string>> snapshot_main_webview(
    std::chrono::milliseconds limit) {
  auto window = main_webview();
  if (!window) co_return std::unexpected(std::string("no main webview"));
  auto executor = co_await boost::asio::this_coro::executor;
  // Room for one result lets try_send store it even when the receiver is not waiting yet. The
  // concurrent kind is needed because the sender is on the main thread.
  auto channel = std::make_shared<SnapshotChannel>(executor, 1);
  shell::post_to_main([window, channel] {
    // The web view is looked up when the posted work runs, since it may have gone since the post.
    WebKitWebView* view = window->web_view();
    if (!view) {
      channel->try_send(boost::system::error_code{},
                        SnapshotResult(std::unexpected(std::string("with_webview: the web view is gone"))));
      return;
    }
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, new std::shared_ptr<SnapshotChannel>(channel));
  });
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(executor, limit);
  // The first to finish cancels the other. as_tuple returns errors as values, so a cancelled wait
  // does not throw. Index 1 is the timer, index 0 the channel's answer.
  auto outcome = co_await (channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(std::string("snapshot timed out"));
  auto [error, result] = std::get<0>(std::move(outcome));
  if (error) co_return std::unexpected(std::string("snapshot dropped"));
  co_return result;
}

}  // namespace td::webview
