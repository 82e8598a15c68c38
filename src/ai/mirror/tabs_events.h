#pragma once

// The tab stream's wire format: the receive buffer that cuts the body into events, and one
// event's name and JSON data.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::ai {

// Holds the unfinished tail of the stream as text. Bytes are decoded as UTF-8 (bad sequences
// become U+FFFD); a character cut between two reads waits for its other bytes instead of turning
// into replacement characters.
class TabsEventBuffer {
 public:
  static constexpr std::size_t kDefaultLimit = 8u << 20;
  explicit TabsEventBuffer(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Appends the bytes and takes out every complete event (the text before a "\n\n"), in order.
  // An error when the unfinished tail is longer than the limit (the buffer is then emptied).
  std::expected<std::vector<std::string>, std::string> push(std::string_view bytes);
  void clear();
  std::size_t size() const { return text_.size(); }

 private:
  std::size_t limit_;
  std::string carry_;  // the first bytes of a character the next read completes
  std::string text_;
};

struct TabsEvent {
  std::string name;
  nlohmann::json data;
};

// The "event:" name and the "data:" lines' JSON; nothing without a name or with data that is not
// JSON.
std::optional<TabsEvent> parse_tabs_event(std::string_view text);

// The note a "codex-warm" event's data gives.
std::string codex_warm_note(const nlohmann::json& data);

}  // namespace td::ai
