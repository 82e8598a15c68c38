/*
 * Delivers the main window's snapshot as base64 text or as a PNG file. The file variant awaits the
 * text variant, decodes its answer, makes the folders and writes the bytes, and the first step
 * that fails ends it with an error text. The file is opened only after decoding has succeeded, so
 * a failed snapshot leaves an existing picture untouched.
 */
#include "webview/capture/window_capture.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/debug_form.h"
#include "webview/window/main_webview.h"

namespace td::webview {

boost::asio::awaitable<std::expected<std::string, std::string>> capture_window_png_b64(std::string,
                                                                                      WindowSnapshotFn take) {
  if (!take) co_return std::unexpected(std::string("window snapshot not available yet (no main window)"));
  co_return co_await take();
}

boost::asio::awaitable<std::expected<void, std::string>> capture_window_png(std::string target,
                                                                            std::filesystem::path path,
                                                                            WindowSnapshotFn take) {
  auto text = co_await capture_window_png_b64(std::move(target), take);
  if (!text) co_return std::unexpected(text.error());
  auto bytes = base::base64_decode(*text);
  if (!bytes) co_return std::unexpected("screenshot b64 decode: " + bytes.error());
  // A bare name such as "shot.png" has no parent path, so there is no folder to make.
  if (path.has_parent_path()) {
    // A folder that cannot be made shows up as the write's own error below.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  // Streams report failure without a cause, so errno is cleared here to keep an older error out of
  // the message; if it is still 0 after a failure, EIO is reported. No co_await may come between
  // here and the read, because errno belongs to the thread.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  // Buffered bytes may reach the disk only on close, so closing comes before the final check; a
  // full disk may show up only here.
  if (out) out.close();
  if (!out) {
    const int error = errno ? errno : EIO;
    co_return std::unexpected(
        fmt::format("write screenshot {}: {} (os error {})", base::debug_form(path), std::strerror(error), error));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace td::webview
