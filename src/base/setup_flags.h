#pragma once

#include <string>
#include <string_view>

namespace td::base {

// Boolean user settings kept as one JSON object in "setup-flags.json" in the configuration
// directory. Readers are lenient: a missing, unreadable or unparsable file, a missing member or
// a member that is not a boolean gives the caller's default.
bool setup_flag_or(std::string_view key, bool fallback);
bool setup_flag(std::string_view key);  // default false

// Stores one flag (compact, members sorted) and logs "[flags] <key> = <value>". A file that
// cannot be parsed as an object is kept aside as "setup-flags.json.bad" first; a failed write
// is logged and otherwise ignored. Writers inside the process are serialised.
void set_setup_flag(std::string_view key, bool value);

// The identifier of the set-up step running now; empty when none runs.
std::string current_setup_step();
void set_current_setup_step(std::string_view step);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (1970-01-01T00:00:00Z when the clock reads
// earlier).
std::string chrono_like_now();
// The same for a given count of seconds since 1970-01-01 00:00:00 UTC.
std::string chrono_like(long long unix_seconds);

}  // namespace td::base
