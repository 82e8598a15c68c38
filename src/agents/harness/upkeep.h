#pragma once

// Keeping the agents' extras in order in the workspace: Claude Code's skills mirrored into the other
// signed-in agents, and an editor extension reinstalled when its agent is signed in without it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/harness/providers.h"
#include "base/clock.h"

namespace td::agents::harness {

struct Memory;

// Returns at once; the copy runs in the background. Unforced, at most once per 300 s for an
// unchanged set of signed-in agents.
void skills_sync(Memory& memory, std::string machine, bool force, base::Clock& clock = base::system_clock());

// Whether a heal may start now (and, when it may, counts the try): at most 3 tries per machine and
// agent, 600 s apart, never two at once.
bool heal_may_start(Memory& memory, std::string_view machine, std::string_view key,
                    base::Clock& clock = base::system_clock());
void heal_finished(Memory& memory, std::string_view machine, std::string_view key);
// Returns at once; the reinstall runs in the background.
void maybe_heal_extension(Memory& memory, std::string machine, const Provider& provider, bool installed, bool authed,
                          std::optional<bool> extension);
// Installs the extension with code-server's own installer; whether it is installed.
boost::asio::awaitable<bool> extension_cli_install(std::string machine, std::string extension_id, std::string key);
// The logged excerpt of a failed CLI extension install: the text trimmed, cut to 120 characters,
// every control character (below U+0020, U+007F to U+009F) and U+FFFD written as a space.
std::string cli_install_excerpt(std::string_view text);

}  // namespace td::agents::harness
