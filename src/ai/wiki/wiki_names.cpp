#include "ai/wiki/wiki_names.h"

#include <charconv>

namespace td::ai {

namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

bool name_part_ok(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (!name_char(c)) return false;
  }
  return true;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

bool wiki_repo_name_ok(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return name_part_ok(repo.substr(0, slash)) && name_part_ok(repo.substr(slash + 1));
}

std::optional<std::string> wiki_repo_path(std::string_view repo) {
  if (!wiki_repo_name_ok(repo)) return std::nullopt;
  const auto slash = repo.find('/');
  return wiki_query_encode(repo.substr(0, slash)) + "/" + wiki_query_encode(repo.substr(slash + 1));
}

std::string wiki_query_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (unreserved(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::int64_t>> parse_issue_ref(std::string_view ref) {
  const auto hash = ref.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view tail = ref.substr(hash + 1);
  bool negative = false;
  if (!tail.empty() && (tail.front() == '+' || tail.front() == '-')) {
    negative = tail.front() == '-';
    tail.remove_prefix(1);
  }
  if (tail.empty()) return std::nullopt;
  for (char c : tail) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative number still fits.
  std::string digits = negative ? "-" + std::string(tail) : std::string(tail);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{std::string(ref.substr(0, hash)), number};
}

}  // namespace td::ai
