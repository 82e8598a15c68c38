#pragma once

namespace td::bridge::testing {

// Whether this test process runs in a network namespace of its own with its loopback up, made
// before main (and so before any thread): only then may a test listen on the bridge's fixed ports.
bool private_network();

}  // namespace td::bridge::testing
