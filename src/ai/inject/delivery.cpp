#include "ai/inject/delivery.h"

#include <atomic>

namespace td::ai {
namespace {

std::atomic<Delivery*>& program_delivery_pointer() {
  // Never destroyed: a task of the pool may still type through it while the process ends.
  static std::atomic<Delivery*> pointer{new Delivery({.clock = base::system_clock()})};
  return pointer;
}

}  // namespace

Delivery& program_delivery() { return *program_delivery_pointer().load(); }

void set_program_delivery(Delivery& delivery) { program_delivery_pointer().store(&delivery); }

}  // namespace td::ai
