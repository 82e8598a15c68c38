#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"

namespace td::app {

// Which windows and web views may call which commands. Every program command and every shell
// operation ("shell:<module>|<operation>") has a key in the allow-table; each grant of a key
// carries the label patterns (`*` stands for any run of characters) of the capability that
// granted it. Only our own local pages are admitted (the shell gives the bridge to no other page).
struct Grant {
  std::vector<std::string_view> window_patterns;
  std::vector<std::string_view> webview_patterns;
};

// The grants of one command key; empty when no capability grants it.
const std::vector<Grant>& grants_of(std::string_view command_key);
// Number of keys in the allow-table.
std::size_t allow_table_size();

// Whether `label` matches a glob pattern in which `*` matches any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// The check the shell's invoke bridge runs for every call.
bool capability_allows(const shell::InvokeCall& call);

}  // namespace td::app
