/*
 * Cuts a received byte stream into events at empty lines and turns each event's text into a name
 * with JSON data. Bytes pass through two stores that last between reads: raw bytes of a cut
 * character wait in one, decoded text without its closing empty line in the other. Parsing keeps
 * no state and works on one complete event at a time. A separate formatter words the note for one
 * kind of event and tolerates missing or mistyped fields.
 */
#include "ai/mirror/tabs_events.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::size_t kWarmLabels = 6;

// Reads a non-negative integer; a missing key, a negative number, a fraction or a string all give
// 0, so callers cannot tell these from a real 0.
std::uint64_t whole(const json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> TabsEventBuffer::push(std::string_view bytes) {
  carry_.append(bytes);
  // Only whole characters move on to text_: if a read ends after two bytes of a three-byte
  // character, those two stay in carry_ and are decoded together with the next read.
  const std::size_t whole_bytes = base::utf8_without_cut_tail(carry_).size();
  text_ += base::utf8_lossy(std::string_view(carry_).substr(0, whole_bytes));
  carry_.erase(0, whole_bytes);

  std::vector<std::string> events;
  std::size_t start = 0;
  // With "a\n\nb\n\nc" the loop takes "a" and "b", start ends at 6, and the erase below leaves "c"
  // for the next call.
  for (std::size_t end = text_.find("\n\n"); end != std::string::npos; end = text_.find("\n\n", start)) {
    events.emplace_back(text_, start, end - start);
    start = end + 2;
  }
  text_.erase(0, start);
  // Checked after the complete events are cut out, so one large read full of finished events
  // passes; a tail of exactly the limit is still accepted.
  if (text_.size() > limit_) {
    const std::size_t held = text_.size();
    clear();
    return std::unexpected(fmt::format("{} bytes without the empty line that ends an event (limit {})", held, limit_));
  }
  return events;
}

void TabsEventBuffer::clear() {
  carry_.clear();
  text_.clear();
}

std::optional<TabsEvent> parse_tabs_event(std::string_view text) {
  std::string name;
  std::string data;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      name = std::string(base::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      // Several data lines form one JSON text joined by newlines. Lines with other prefixes are
      // ignored, and a repeated event line replaces the name.
      if (!data.empty()) data += '\n';
      data += base::trim_start(line.substr(5));
    }
  }
  if (name.empty()) return std::nullopt;
  json parsed = json::parse(data, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return TabsEvent{std::move(name), std::move(parsed)};
}

std::string codex_warm_note(const json& data) {
  if (!data.is_object()) return codex_warm_note(json::object());
  const std::uint64_t count = whole(data, "count");
  const std::uint64_t ms = whole(data, "ms");
  std::string labels;
  std::size_t taken = 0;
  if (auto tabs = data.find("tabs"); tabs != data.end() && tabs->is_array()) {
    for (const json& tab : *tabs) {
      if (taken == kWarmLabels) break;
      // Entries that are not strings are skipped without using up one of the label places.
      if (!tab.is_string()) continue;
      if (taken++) labels += ", ";
      labels += tab.get_ref<const std::string&>();
    }
  }
  const auto phase = data.find("phase");
  if (phase != data.end() && phase->is_string() && phase->get_ref<const std::string&>() == "start") {
    return fmt::format(
        "velk-vscode is warming {} background Codex tab(s) after the editor reload, 1.5 s each, so Codex's renderer "
        "deadline does not toast: {}",
        count, labels);
  }
  // A non-zero duration selects the timed wording, rounded to whole seconds: 4600 ms reads as 5 s.
  if (ms != 0) {
    return fmt::format(
        "velk-vscode warmed {} background Codex tab(s) in {} s (each shown 1.5 s so Codex's renderer answers); the "
        "original tab is back in front",
        count, std::llround(static_cast<double>(ms) / 1000.0));
  }
  return fmt::format("velk-vscode finished warming {} Codex tab(s); the original tab is back in front", count);
}

}  // namespace td::ai
