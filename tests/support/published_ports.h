#pragma once

#include "base/port_config.h"
#include "webview/eval/frame_eval.h"

namespace td::test {

// The ports a test's frame bus tells its editor frames by: the published set at each evaluation,
// as the program's own bus reads them, so a test that publishes other ports is seen at once.
inline webview::PortSource published_ports() {
  return [] { return base::get_runtime_ports(); };
}

}  // namespace td::test
