#include "entry/webview_owners.h"

#include "base/clock.h"
#include "base/port_config.h"

namespace td::entry {

// Made with new and never destroyed: web views attached to the bus live until the process ends,
// and WebKit is gone by the time statics would be torn down.
WebviewOwners& webview_owners() {
  // The program has one set of web-view owners, made on first use.
  static WebviewOwners& owners = []() -> WebviewOwners& {
    base::Clock& clock = base::system_clock();
    return *new WebviewOwners{
        .frame_bus = *new webview::FrameBusHost({}, clock),
    };
  }();
  return owners;
}

webview::FrameBus program_frame_bus() {
  webview::FrameBus bus = webview_owners().frame_bus.evaluator();
  bus.ports = [] { return base::get_runtime_ports(); };
  return bus;
}

}  // namespace td::entry
