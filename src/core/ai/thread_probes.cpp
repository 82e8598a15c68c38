#include "core/ai/thread_probes.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "core/ai/thread_cache.h"
#include "base/unicode_case.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

using nlohmann::json;

bool letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The text lower-cased and kept to its letters and digits: blanks, punctuation, symbols, emoji and
// the ellipsis of a cut-off label all drop out.
std::u32string reduced(std::string_view text) {
  const std::string lower = base::unicode_lower(text);
  std::u32string out;
  for (std::size_t at = 0; at < lower.size();) {
    const base::Utf8Char c = base::decode_utf8(lower, at);
    if (letter_or_digit(static_cast<UChar32>(c.value))) out.push_back(c.value);
    at += c.length;
  }
  return out;
}

// `received_ms` as the intake writes it: a non-negative integer; anything else reads 0.
std::uint64_t received_ms(const json& record) {
  auto it = record.find("received_ms");
  if (it == record.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

bool ai_threads_tab_opened_since(ThreadCacheStores& stores, std::uint64_t since_ms,
                                 const std::optional<std::string>& label) {
  const std::optional<std::string> wanted = label ? std::optional(base::unicode_lower(*label)) : std::nullopt;
  for (const json& record : ai_threads_dom_events(stores)) {
    if (!record.is_object()) continue;
    auto event = record.find("event");
    if (event == record.end() || !event->is_string() || event->get_ref<const std::string&>() != "tab_opened") continue;
    if (received_ms(record) < since_ms) continue;
    if (!wanted) return true;
    auto shown = record.find("label");
    if (shown == record.end() || !shown->is_string()) return true;
    if (base::unicode_lower(shown->get_ref<const std::string&>()).find(*wanted) != std::string::npos) return true;
  }
  return false;
}

bool ai_threads_label_match(std::string_view a, std::string_view b) {
  const auto left = reduced(a);
  const auto right = reduced(b);
  if (left.empty() || right.empty()) return false;
  return left.find(right) != std::u32string::npos || right.find(left) != std::u32string::npos;
}

bool ai_threads_title_prefix(std::string_view label, std::string_view title) {
  const auto head = reduced(label);
  const auto whole = reduced(title);
  if (head.empty() || whole.empty()) return false;
  return whole.starts_with(head);
}

}  // namespace td::ai
