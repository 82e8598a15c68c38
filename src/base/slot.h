#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

// A value chosen late and read from any thread: how a lower module reaches an implementation in a
// module above it (entry/services.cpp installs the real ones) and how a test puts a fake in its
// place. A reader gets a shared_ptr, so what it read stays alive and unchanged for as long as it
// holds it, even while the slot is given something else.
//
// Every slot is listed once beside its accessor with TD_LIST_SLOT, so that the program can say at
// start which slots still answer "not available in this build" (src/README.md).

namespace td::base {

// Marks a fallback that only answers "not available in this build": the slot of a module that is
// not built yet, or of one whose real part must be installed from entry/services.cpp.
struct UnavailableFallback {
  explicit UnavailableFallback() = default;
};
inline constexpr UnavailableFallback unavailable{};

// Marks the same kind of fallback in a module that is built but for this one part, which a later
// subsystem brings: the start log names such slots apart from those of modules not built at all.
struct PendingFallback {
  explicit PendingFallback() = default;
};
inline constexpr PendingFallback pending{};

// What the start-up check reads of a slot without knowing its value type.
class SlotState {
 public:
  // Whether the slot holds its fallback and that fallback is the "not available" one of a module
  // not built, or of a part still to come in a built module.
  virtual bool answers_unavailable() const = 0;
  virtual bool answers_pending() const = 0;

 protected:
  SlotState() = default;
  ~SlotState() = default;
};

template <class T>
class Slot final : public SlotState {
 public:
  // A fallback is the real callee (or a value that is right as it is) unless marked unavailable.
  Slot()
    requires std::default_initializable<T>
      : Slot(std::make_shared<const T>()) {}
  explicit Slot(std::shared_ptr<const T> fallback) : state_(*new State{fallback, false, false, fallback}) {}
  explicit Slot(T fallback) : Slot(std::make_shared<const T>(std::move(fallback))) {}
  Slot(UnavailableFallback, std::shared_ptr<const T> fallback) : Slot(std::move(fallback)) {
    state_.fallback_unavailable = true;
  }
  Slot(UnavailableFallback marker, T fallback) : Slot(marker, std::make_shared<const T>(std::move(fallback))) {}
  Slot(PendingFallback, std::shared_ptr<const T> fallback) : Slot(std::move(fallback)) { state_.fallback_pending = true; }
  Slot(PendingFallback marker, T fallback) : Slot(marker, std::make_shared<const T>(std::move(fallback))) {}

  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  std::shared_ptr<const T> get() const { return state_.current.load(std::memory_order_acquire); }

  // A null pointer puts the fallback back.
  void install(std::shared_ptr<const T> value) {
    state_.current.store(value ? std::move(value) : state_.fallback, std::memory_order_release);
  }
  void install(T value) { install(std::make_shared<const T>(std::move(value))); }

  void reset() { state_.current.store(state_.fallback, std::memory_order_release); }

  bool answers_unavailable() const override { return state_.fallback_unavailable && get() == state_.fallback; }
  bool answers_pending() const override { return state_.fallback_pending && get() == state_.fallback; }

 private:
  struct State {
    std::shared_ptr<const T> fallback;
    bool fallback_unavailable;
    bool fallback_pending;
    std::atomic<std::shared_ptr<const T>> current;
  };
  // Never freed: a slot is read by threads of the task pool that may still run while the
  // process's statics are destroyed at exit, so what a slot holds must outlive the slot.
  State& state_;
};

// Installs a value for one scope and puts back what was there before, also when a test fails
// half-way. Given a change instead of a value, it installs a copy of what the slot holds with
// that change made (a fake for one member of a table, the rest as they were).
template <class T>
class ScopedInstall {
 public:
  ScopedInstall(Slot<T>& slot, T value) : slot_(slot), before_(slot.get()) { slot_.install(std::move(value)); }
  template <std::invocable<T&> Change>
  ScopedInstall(Slot<T>& slot, Change change) : slot_(slot), before_(slot.get()) {
    T value = *before_;
    change(value);
    slot_.install(std::move(value));
  }
  ~ScopedInstall() { slot_.install(before_); }

  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  Slot<T>& slot_;
  std::shared_ptr<const T> before_;
};

// One slot of the program as the linker gathers them: its module (the folder under src/), its
// accessor's name and the accessor. The records are constant data in one ELF section, so listing
// them needs no code before main, and a slot whose file is not linked is not listed.
struct SlotListing {
  std::string_view module;
  std::string_view name;
  const SlotState& (*state)();
};

// Every slot listed in this program (in link order).
std::span<const SlotListing> listed_slots();

}  // namespace td::base

// Lists the slot of `accessor`, a function in the current namespace returning a Slot&. Write it at
// namespace scope right after the accessor's definition. The alignment is set by hand because the
// records are read back as one array: without it the compiler may pad large objects apart.
#define TD_LIST_SLOT(module, accessor)                                                                 \
  [[gnu::used, gnu::retain, gnu::section("td_slots"), gnu::aligned(alignof(::td::base::SlotListing))]] \
  constinit const ::td::base::SlotListing td_slot_listing_##accessor {                                 \
    #module, #accessor, []() -> const ::td::base::SlotState& { return accessor(); }                    \
  }

// Defines `accessor`, a function in the current namespace returning the Slot of the type that
// follows (empty until installed), and lists it. A slot with a default of its own writes its
// accessor out and lists it with TD_LIST_SLOT.
#define TD_SLOT(module, accessor, ...)       \
  ::td::base::Slot<__VA_ARGS__>& accessor() { \
    /* entry/ installs the one part here */  \
    static ::td::base::Slot<__VA_ARGS__> slot; \
    return slot;                               \
  }                                            \
  TD_LIST_SLOT(module, accessor)
