#pragma once

// The editor's pages as the program sees them behind the editor's front: the front holds both
// loopback families of the editor's port, so the editor's frames and origins are this process's
// (net::own_loopback_name). A test double of those pages stands in for the front too: before its
// frames answer, this process is recorded as holding the editor's published port.

#include <memory>
#include <mutex>
#include <utility>

#include "base/port_config.h"
#include "net/loopback_listen.h"
#include "support/published_ports.h"
#include "webview/eval/frame_eval.h"

namespace td::test {

namespace detail {

inline std::mutex& editor_front_mutex() {
  static std::mutex m;
  return m;
}

inline std::unique_ptr<net::HeldLoopbackPort>& editor_front_record() {
  // Never destroyed: it would outlive the record table it is kept in.
  static auto& held = *new std::unique_ptr<net::HeldLoopbackPort>();
  return held;
}

}  // namespace detail

// Records this process as holding the editor's published port (a new record when the published
// port changed since).
inline void hold_published_editor_port() {
  std::lock_guard lock(detail::editor_front_mutex());
  const std::uint16_t port = base::get_runtime_ports().code_server;
  auto& held = detail::editor_front_record();
  if (held && held->port() == port) return;
  held.reset();
  held = std::make_unique<net::HeldLoopbackPort>(port, true);
}

// Drops that record: the editor's port is nobody's of ours again.
inline void release_editor_port() {
  std::lock_guard lock(detail::editor_front_mutex());
  detail::editor_front_record().reset();
}

// The published editor port held for as long as it lives.
struct HeldEditorPort {
  HeldEditorPort() { hold_published_editor_port(); }
  ~HeldEditorPort() { release_editor_port(); }
  HeldEditorPort(const HeldEditorPort&) = delete;
  HeldEditorPort& operator=(const HeldEditorPort&) = delete;
};

// A frame bus whose frames are the editor's pages behind its front: each evaluation first holds
// the published editor port, then asks `evaluate`.
inline webview::FrameBus editor_frame_bus(webview::FrameBusEvaluator evaluate) {
  return webview::FrameBus{[evaluate = std::move(evaluate)](std::string script, std::vector<std::int64_t> ids,
                                                            std::uint64_t timeout_secs) {
    hold_published_editor_port();
    return evaluate(std::move(script), std::move(ids), timeout_secs);
  }, published_ports()};
}

}  // namespace td::test
