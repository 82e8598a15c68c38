#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// How the control API reaches subsystems that land after it. Each such subsystem has a table of
// functions (a struct of function pointers, one header per owning module in this folder) whose
// default members answer in the route's own shape that the feature is not available in this
// build. The subsystem installs its real table once at start-up; tests install fakes.

namespace td::control::seams {

template <class Table>
class Seam {
 public:
  static const Table& get() { return *slot().load(std::memory_order_acquire); }

  // Replaces the table. Earlier tables stay alive, so a request that already read one finishes
  // with it safely.
  static void install(Table table) {
    Storage& storage = kept();
    std::lock_guard lock(storage.mutex);
    storage.tables.push_back(std::make_unique<const Table>(std::move(table)));
    slot().store(storage.tables.back().get(), std::memory_order_release);
  }

  // Back to the defaults.
  static void reset() { install(Table{}); }

 private:
  struct Storage {
    std::mutex mutex;
    std::vector<std::unique_ptr<const Table>> tables;
  };
  static Storage& kept() {
    static Storage storage;
    return storage;
  }
  static std::atomic<const Table*>& slot() {
    static const Table defaults{};
    static std::atomic<const Table*> current{&defaults};
    return current;
  }
};

template <class Table>
const Table& get() {
  return Seam<Table>::get();
}

template <class Table>
void install(Table table) {
  Seam<Table>::install(std::move(table));
}

template <class Table>
void reset() {
  Seam<Table>::reset();
}

}  // namespace td::control::seams
