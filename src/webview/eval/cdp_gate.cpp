#include "webview/eval/cdp_gate.h"

#include <atomic>

namespace td::webview {
namespace {

std::atomic<bool>& permit_taken() {
  // Truly process-wide: the web engine has one debugging port, which every gated call drives.
  static std::atomic<bool> taken{false};
  return taken;
}

}  // namespace

GatePermit GatePermit::try_take() {
  GatePermit permit;
  bool expected = false;
  permit.taken_ = permit_taken().compare_exchange_strong(expected, true);
  return permit;
}

GatePermit::~GatePermit() {
  if (taken_) permit_taken().store(false);
}

bool cdp_gate_permit_free() { return !permit_taken().load(); }

}  // namespace td::webview
