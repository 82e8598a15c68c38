#pragma once

// The owner of past conversations: the resume's waits, the clock they run on, the open paths of
// new threads the resume reuses for a Kimi tab, the census that finds the tabs already showing a
// conversation and the runner of the workspace scripts that read them from disk. entry/ makes one
// for the program; a test makes its own with fakes there.

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/history/resume.h"
#include "ai/sessions/workspace_scripts.h"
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
    CensusRun census;
    SessionScriptRunner scripts{};
    // The census a resume leaves in the thread cache once the tab shows the conversation.
    CensusRefreshSource refresh;
  };

  // With the defaults the program runs with.
  explicit History(Boundaries boundaries);
  History(Boundaries boundaries, Options options);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  NewThreads& threads() const { return boundaries_.threads; }
  base::Clock& clock() const { return boundaries_.clock; }
  const CensusRun& census() const { return boundaries_.census; }
  const SessionScriptRunner& scripts() const { return boundaries_.scripts; }
  const CensusRefreshSource& refresh() const { return boundaries_.refresh; }
  const Options& options() const { return options_; }

 private:
  Boundaries boundaries_;
  const Options options_;
};

inline History::History(Boundaries boundaries) : History(std::move(boundaries), Options{}) {}
inline History::History(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(std::move(options)) {}

}  // namespace td::ai
