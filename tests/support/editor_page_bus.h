#pragma once

// A frame bus that holds one page at the address the test last showed (none until then): the target
// search's probe ("location.href") finds it there, and every other script sent to it is kept and
// answered with that address, as the editor's unload script answers. The page is the editor's
// behind the editor's front: before it answers, this process is recorded as holding the editor's
// published port. The owner under test is handed bus().

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/editor_front.h"
#include "webview/eval/frame_eval.h"

namespace td::test {

class EditorPageBus {
 public:
  explicit EditorPageBus(std::string url = {}) : page_(std::make_shared<Page>()) { show(std::move(url)); }
  ~EditorPageBus() { release_editor_port(); }
  EditorPageBus(const EditorPageBus&) = delete;
  EditorPageBus& operator=(const EditorPageBus&) = delete;

  // The page as the frame bus an owner is handed; it answers for as long as the bus is kept.
  webview::FrameBus bus() const {
    return editor_frame_bus([page = page_](std::string script, std::vector<std::int64_t>, std::uint64_t) {
      return answer(page, std::move(script));
    });
  }
  // The page at `url` from now on (empty: no page), with no script given yet.
  void show(std::string url) {
    std::lock_guard lock(page_->mutex);
    page_->url = std::move(url);
    page_->scripts.clear();
  }
  // The scripts the page was given, the probe left out.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(page_->mutex);
    return page_->scripts;
  }

 private:
  struct Page {
    std::mutex mutex;
    std::string url;
    std::vector<std::string> scripts;
  };
  static boost::asio::awaitable<std::vector<webview::FrameEval>> answer(std::shared_ptr<Page> page, std::string script) {
    std::lock_guard lock(page->mutex);
    if (page->url.empty()) co_return std::vector<webview::FrameEval>{};
    if (script != "location.href") page->scripts.push_back(script);
    co_return std::vector<webview::FrameEval>{{.origin = "", .url = page->url, .value = page->url, .ctx = 7, .ok = true}};
  }

  std::shared_ptr<Page> page_;
};

}  // namespace td::test
