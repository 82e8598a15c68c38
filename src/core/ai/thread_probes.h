#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Three small decisions the engine shares between the census, thread creation, resume and prompt
// delivery: whether a tab has been reported opened since a moment, whether two labels name the
// same thing, and whether a (possibly cut-off) tab label begins a longer title. None of them
// changes stored data.

namespace td::ai {

struct ThreadCacheStores;

// True when the DOM event ring of `stores` holds a "tab_opened" record received at or after `since_ms` (unix
// milliseconds); with a label, only a record whose label, lower-cased, contains it lower-cased, or
// a record without a text label. A record without a usable `received_ms` counts as received at 0.
bool ai_threads_tab_opened_since(ThreadCacheStores& stores, std::uint64_t since_ms,
                                 const std::optional<std::string>& label = std::nullopt);

// True when the two texts, lower-cased and kept to their letters and digits (any script), are both
// non-empty and one contains the other. Symmetric.
bool ai_threads_label_match(std::string_view a, std::string_view b);

// True when the title, reduced as above, begins with the reduced label; both must be non-empty.
// The label is the side the editor may have cut short, so the arguments do not commute.
bool ai_threads_title_prefix(std::string_view label, std::string_view title);

}  // namespace td::ai
