#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/jobs/run_prompt.h"
#include "ai/threads/new_tab_keybinding.h"

namespace td::entry {

// Run-prompt's new-thread roads, one per agent type, each through the program's owner of new
// threads; made on the first call, for the run-prompt routes.
const ai::RunPromptNewThread& run_prompt_new_threads();

// A past conversation resumed through the program's history owner: the new-thread owner is made
// with it, and the Codex repair reopens a conversation's tab with it.
const ai::ResumeConversation& program_resume();

// A new agent tab through the program's new-thread owner's chord, as the Codex repair reopens a
// tab that held no conversation.
boost::asio::awaitable<std::expected<nlohmann::json, ai::Refusal>> program_new_tab(std::string kind);

// A prompt typed into Antigravity's open conversation through the program's new-thread owner, as
// the inject route hands it on.
boost::asio::awaitable<std::expected<nlohmann::json, ai::Refusal>> program_antigravity_deliver(std::string prompt,
                                                                                           bool submit);

// Makes the owners of new AI threads and of past conversations, once, with the program's
// boundaries, and installs their routes. Part of install_services().
void install_threads_owners();

}  // namespace td::entry
