#pragma once

// A telemetry sender for a test whose object reports events it does not check: on the machine's
// clock with the program's limits, like the one entry/ makes. Events go where the test's
// configuration folder says (nowhere without a "fleet-url.txt"); a test that checks its events
// makes its own sender with its clock.

#include "base/clock.h"
#include "core/telemetry/telemetry.h"

namespace td::test {

inline telemetry::Sender& test_telemetry() {
  // Never freed: a sending job of the blocking pool may still use it after the test.
  static telemetry::Sender& sender = *new telemetry::Sender(base::system_clock());
  return sender;
}

}  // namespace td::test
