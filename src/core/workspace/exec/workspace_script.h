#pragma once

// How the services hand their scripts to the workspace: the script files of scripts/ travel
// base64-encoded, and the few values a script needs reach it as data (quoted assignments put in
// front of the script text, or standard input), never spliced into a command line.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace td::workspace {

// "NAME='value'" lines (each value shell-quoted) followed by the script.
std::string script_with_values(std::string_view script,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// A bash command line that runs the script decoded from base64 in the current shell, so that it
// keeps the command's standard input (expansion_proof pipes the script into bash instead).
std::string stdin_keeping_proof(std::string_view script);

// The port as the four upper-case hexadecimal digits of /proc/net/tcp (7380 gives 1CD4).
std::string port_hex(uint16_t port);

// The last and the first line of the text that is not empty after trimming, trimmed; empty when
// there is none.
std::string last_nonempty_line(std::string_view text);
std::string first_nonempty_line(std::string_view text);

}  // namespace td::workspace
