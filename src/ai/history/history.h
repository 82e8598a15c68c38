#pragma once

// The owner of past conversations: the resume's waits, the clock they run on, and the open
// paths of new threads the resume reuses for a Kimi tab. entry/ makes one for the program; a test
// makes its own.

#include "ai/history/resume.h"
#include "ai/threads/new_threads.h"
#include "base/clock.h"

namespace td::ai {

class History {
 public:
  struct Options {
    ResumeOptions resume{};
  };
  struct Boundaries {
    NewThreads& threads;
    base::Clock& clock;
  };

  // With the defaults the program runs with.
  explicit History(Boundaries boundaries);
  History(Boundaries boundaries, Options options);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  NewThreads& threads() const { return boundaries_.threads; }
  base::Clock& clock() const { return boundaries_.clock; }
  const Options& options() const { return options_; }

 private:
  Boundaries boundaries_;
  const Options options_;
};

inline History::History(Boundaries boundaries) : History(std::move(boundaries), Options{}) {}
inline History::History(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(std::move(options)) {}

}  // namespace td::ai
