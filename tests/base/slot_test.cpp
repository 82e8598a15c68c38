#include "base/slot.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace td::base {
namespace {

struct Greeting {
  std::string text = "not available in this build";
};

TEST(Slot, ReadersKeepWhatTheyReadWhileTheSlotIsReplacedOrReset) {
  Slot<Greeting> slot;
  const std::shared_ptr<const Greeting> fallback = slot.get();
  EXPECT_EQ(fallback->text, "not available in this build");

  slot.install(Greeting{"first"});
  std::shared_ptr<const Greeting> held = slot.get();
  std::weak_ptr<const Greeting> watch = held;
  EXPECT_EQ(held->text, "first");

  slot.install(Greeting{"second"});
  EXPECT_EQ(slot.get()->text, "second");
  slot.reset();
  EXPECT_EQ(slot.get(), fallback);  // the very same fallback, not a copy

  // The reader that still holds the first value sees it whole; it goes when the reader lets go.
  EXPECT_EQ(held->text, "first");
  held.reset();
  EXPECT_TRUE(watch.expired());

  slot.install(std::shared_ptr<const Greeting>());  // a null pointer means the fallback
  EXPECT_EQ(slot.get(), fallback);
}

TEST(Slot, AScopedInstallPutsBackWhatWasThereBefore) {
  Slot<Greeting> slot(std::make_shared<const Greeting>(Greeting{"fallback"}));
  slot.install(Greeting{"real"});
  {
    ScopedInstall fake(slot, Greeting{"fake"});
    EXPECT_EQ(slot.get()->text, "fake");
    {
      ScopedInstall inner(slot, Greeting{"inner"});
      EXPECT_EQ(slot.get()->text, "inner");
    }
    EXPECT_EQ(slot.get()->text, "fake");
  }
  EXPECT_EQ(slot.get()->text, "real");

  struct Table {
    int first = 1;
    int second = 2;
  };
  Slot<Table> table;
  {
    ScopedInstall one_member(table, [](Table& t) { t.second = 20; });
    EXPECT_EQ(table.get()->first, 1);
    EXPECT_EQ(table.get()->second, 20);
  }
  EXPECT_EQ(table.get()->second, 2);
}

// Every reader sees one whole installed value (never a mix of two) and never an older value
// after a newer one, while a writer keeps installing and finally resets.
TEST(Slot, ConcurrentReadersSeeWholeValuesInInstallOrder) {
  struct Pair {
    long number = 0;
    std::string text = "0";
  };
  Slot<Pair> slot;
  std::atomic<bool> done{false};
  std::atomic<long> torn{0}, backwards{0}, reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      long last = 0;
      bool reset_seen = false;
      while (!done.load(std::memory_order_acquire) || !reset_seen) {
        std::shared_ptr<const Pair> value = slot.get();
        reads.fetch_add(1, std::memory_order_relaxed);
        if (value->text != std::to_string(value->number)) torn.fetch_add(1);
        if (value->number == 0) {
          reset_seen = done.load(std::memory_order_acquire);
          continue;
        }
        if (value->number < last) backwards.fetch_add(1);
        last = value->number;
      }
    });
  }
  constexpr long kInstalls = 20000;
  for (long n = 1; n <= kInstalls; ++n) slot.install(Pair{n, std::to_string(n)});
  slot.reset();
  done.store(true, std::memory_order_release);
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(slot.get()->number, 0);
}

}  // namespace
}  // namespace td::base

namespace td::base::listing_fixture {

struct Answer {
  std::string text;
};
Slot<Answer>& unbuilt_answer() {
  static Slot<Answer> slot(unavailable, Answer{"not available in this build"});
  return slot;
}
TD_LIST_SLOT(base, unbuilt_answer);

Slot<Answer>& later_answer() {
  static Slot<Answer> slot(pending, Answer{"not available in this build"});
  return slot;
}
TD_LIST_SLOT(base, later_answer);

Slot<Answer>& real_answer() {
  static Slot<Answer> slot(Answer{"real"});
  return slot;
}
TD_LIST_SLOT(base, real_answer);

}  // namespace td::base::listing_fixture

namespace td::base {
namespace {

const SlotListing* find_listing(std::string_view name) {
  for (const SlotListing& listing : listed_slots()) {
    if (listing.name == name) return &listing;
  }
  return nullptr;
}

// The linker gathers every listed slot of the program, and the list tells an unavailable fallback
// from a real one, and an installed value from either.
TEST(SlotListing, TellsWhichSlotsStillAnswerNotAvailable) {
  const SlotListing* unbuilt = find_listing("unbuilt_answer");
  const SlotListing* later = find_listing("later_answer");
  const SlotListing* real = find_listing("real_answer");
  ASSERT_NE(unbuilt, nullptr);
  ASSERT_NE(later, nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(unbuilt->module, "base");
  EXPECT_TRUE(unbuilt->state().answers_unavailable());
  EXPECT_FALSE(unbuilt->state().answers_pending());
  EXPECT_TRUE(later->state().answers_pending());
  EXPECT_FALSE(later->state().answers_unavailable());
  EXPECT_FALSE(real->state().answers_unavailable());
  EXPECT_FALSE(real->state().answers_pending());
  {
    ScopedInstall fake(listing_fixture::later_answer(), listing_fixture::Answer{"installed"});
    EXPECT_FALSE(later->state().answers_pending());
  }
  {
    ScopedInstall fake(listing_fixture::unbuilt_answer(), listing_fixture::Answer{"installed"});
    EXPECT_FALSE(unbuilt->state().answers_unavailable());
  }
  EXPECT_TRUE(unbuilt->state().answers_unavailable());
  listing_fixture::unbuilt_answer().install(listing_fixture::Answer{"installed"});
  listing_fixture::unbuilt_answer().reset();
  EXPECT_TRUE(unbuilt->state().answers_unavailable());

  // Every record is whole: the section is read as one array.
  for (const SlotListing& listing : listed_slots()) {
    EXPECT_FALSE(listing.module.empty());
    EXPECT_FALSE(listing.name.empty());
    EXPECT_NE(listing.state, nullptr);
  }
}

}  // namespace
}  // namespace td::base
