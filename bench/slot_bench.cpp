#include <atomic>
#include <functional>

#include <benchmark/benchmark.h>

#include "base/slot.h"

namespace {

struct Table {
  std::function<int(int)> answer = [](int x) { return x + 1; };
};

td::base::Slot<Table>& table() {
  static td::base::Slot<Table> slot;
  return slot;
}

// One read and one call through the slot, as a caller of a late-bound subsystem does it; run
// with several threads to see readers of the same slot side by side.
void BM_SlotReadAndCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    x = table().get()->answer(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SlotReadAndCall)->Threads(1)->Threads(4);

// The same through a plain atomic function pointer, the shape the slot replaced.
int plus_one(int x) { return x + 1; }
std::atomic<int (*)(int)> pointer{&plus_one};

void BM_AtomicPointerReadAndCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    x = pointer.load(std::memory_order_acquire)(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_AtomicPointerReadAndCall)->Threads(1)->Threads(4);

}  // namespace
