#pragma once

// The mention roster: which agent name the Claude daemon shows for each live interactive Claude
// session, so that a thread row can carry "@<name>". One workspace script reads the daemon's
// roster file (or, when that names nobody, asks the Claude command-line tool); its answer is kept
// for 30 s, and a slow or failing workspace gets the last good answer of any age.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/guarded.h"

namespace td::ai {

// Claude session id -> agent name.
using MentionRoster = std::map<std::string, std::string>;

struct MentionRosterLimits {
  std::chrono::milliseconds script{15000};  // the workspace command
  std::chrono::milliseconds fresh{30000};   // a stored answer younger than this is answered again
};

// A stored roster younger than `fresh`, else a new run of the script: its answer (an unparsable
// one counts as empty) is stored and answered; a failed or timed-out run answers the stored roster
// however old, or an empty one, and stores nothing. The lock is never held across the script, so
// two callers may both run it; the later answer stays.
// The script runs through `scripts`; the answer is kept in `stored`, which must outlive the call.
boost::asio::awaitable<MentionRoster> ai_threads_mention_roster(base::Guarded<base::Taken<MentionRoster>>& stored,
                                                               const SessionScriptRunner& scripts,
                                                               MentionRosterLimits limits = {});
// The same, kept where the process keeps it (process_mention_roster()).
boost::asio::awaitable<MentionRoster> ai_threads_mention_roster(const SessionScriptRunner& scripts,
                                                               MentionRosterLimits limits = {});

// The roster as the script printed it: a JSON object's text members (others dropped); empty when
// the text is not a JSON object.
MentionRoster mention_roster_from(std::string_view line);

// Where the process keeps the last good roster and when it was taken.
base::Guarded<base::Taken<MentionRoster>>& process_mention_roster();

// The roster script's text (Python).
std::string_view mention_roster_script();

}  // namespace td::ai
