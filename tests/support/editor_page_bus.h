#pragma once

// A frame bus that holds one page at the address the test gives: the target search's probe
// ("location.href") finds it there, and every other script sent to it is kept and answered with
// that address, as the editor's unload script answers.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "webview/eval/frame_eval.h"

namespace td::test {

class EditorPageBus {
 public:
  explicit EditorPageBus(std::string url) {
    std::lock_guard lock(mutex());
    page_url() = std::move(url);
    sent().clear();
  }
  EditorPageBus(const EditorPageBus&) = delete;
  EditorPageBus& operator=(const EditorPageBus&) = delete;

  // The scripts the page was given, the probe left out.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex());
    return sent();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& page_url() {
    static std::string url;
    return url;
  }
  static std::vector<std::string>& sent() {
    static std::vector<std::string> scripts;
    return scripts;
  }
  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script, std::vector<std::int64_t>,
                                                                          std::uint64_t) {
    std::string url;
    {
      std::lock_guard lock(mutex());
      if (script != "location.href") sent().push_back(script);
      url = page_url();
    }
    co_return std::vector<webview::FrameEval>{{.origin = "", .url = url, .value = url, .ctx = 7, .ok = true}};
  }

  base::ScopedInstall<webview::FrameBus> installed_{webview::frame_bus(), webview::FrameBus{&EditorPageBus::evaluate}};
};

}  // namespace td::test
