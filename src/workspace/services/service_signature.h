#pragma once

// Proof that the expected service answers on its port inside the workspace: a signature in its
// health answer, asked from this computer and then from inside the machine. When neither shows it,
// a one-line diagnosis says who holds the port instead.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "core/workspace/exec/service_timing.h"

namespace td::workspace {

// An answer matches when it is not blank and, with signatures given, its lower-case form contains
// one of them in lower case.
bool signature_matches(std::string_view answer, const std::vector<std::string>& signatures);

std::expected<void, std::string> assert_service_signature(const ServiceWaits& waits, const std::string& name, uint16_t port,
                                                          const std::string& path,
                                                          const std::vector<std::string>& signatures);

// The proof above as set-up's steps are handed it: program_service_signature unless a test hands
// its own answer.
struct ServiceSignature {
  std::function<std::expected<void, std::string>(const std::string& name, uint16_t port, const std::string& path,
                                                 const std::vector<std::string>& signatures)>
      check;
};
// The program's proof on `waits`, which live for the process.
inline ServiceSignature program_service_signature(const ServiceWaits& waits) {
  return {.check = [&waits](const std::string& name, uint16_t port, const std::string& path,
                            const std::vector<std::string>& signatures) {
    return assert_service_signature(waits, name, port, path, signatures);
  }};
}

}  // namespace td::workspace
