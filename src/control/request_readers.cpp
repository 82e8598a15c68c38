#include "control/request_readers.h"

#include <limits>

#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::control::readers {

std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (piece.starts_with(key)) return piece.substr(key.size());
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

std::optional<std::string> percent_decoded(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string out = base::percent_decode(*text);
  if (!base::is_valid_utf8(out)) return std::string();
  return out;
}

std::optional<std::uint64_t> count(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::uint16_t> port(std::optional<std::string_view> text) {
  auto value = count(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::int64_t> whole_number(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> floating(const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> header_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

std::optional<nlohmann::json> json_of_text(std::optional<std::string_view> text) {
  // A byte-order mark is not JSON (the parser would skip it); file texts strip it first.
  if (!text || text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> json_of_file_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return json_of_text(base::strip_bom(*text));
}

std::optional<nlohmann::json> json_of_last_line(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view rest = base::trim_white_space(*text);
  std::size_t lf = rest.rfind('\n');
  std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return json_of_text(line);
}

std::vector<std::string> strings_of_array(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::string> trimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(base::trim_white_space(*text));
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string> query_url(std::string_view query) { return percent_decoded(query_value(query, kUrl)); }
std::optional<std::string> query_label(std::string_view query) { return percent_decoded(query_value(query, kLabel)); }
std::optional<std::uint64_t> query_offset(std::string_view query) { return count(query_value(query, kOffset)); }
std::optional<std::uint64_t> query_since(std::string_view query) { return count(query_value(query, kSince)); }
std::optional<std::uint64_t> query_from(std::string_view query) { return count(query_value(query, kFrom)); }
std::optional<std::uint16_t> query_port(std::string_view query) { return port(query_value(query, kPort)); }

bool take_new_boot_id(std::string& stored, const nlohmann::json* given) {
  if (!given || !given->is_string()) return false;
  const auto& id = given->get_ref<const std::string&>();
  if (id.empty() || id == stored) return false;
  stored = id;
  return true;
}

}  // namespace td::control::readers
