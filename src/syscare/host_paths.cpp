#include "syscare/host_paths.h"

#include <atomic>

namespace td::syscare {
namespace {

std::atomic<const CareHost*>& chosen() {
  // The program has one care host, handed in once from entry/.
  static std::atomic<const CareHost*> host{nullptr};
  return host;
}

}  // namespace

const CareHost* program_care_host() { return chosen().load(); }

void use_care_host(const CareHost& host) { chosen().store(&host); }

}  // namespace td::syscare
