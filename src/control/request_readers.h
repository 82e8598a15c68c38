#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The reading rules that route arms share for query values, numbers, headers and JSON texts.
// None fails loudly: input that does not fit reads as absent, and the arm applies its default.

namespace td::control::readers {

// Query keys, "=" included, as the lookup compares them.
inline constexpr std::string_view kUrl = "url=";
inline constexpr std::string_view kLabel = "label=";
inline constexpr std::string_view kOffset = "offset=";
inline constexpr std::string_view kSince = "since=";
inline constexpr std::string_view kPort = "port=";
inline constexpr std::string_view kTag = "tag=";
inline constexpr std::string_view kQ = "q=";
inline constexpr std::string_view kKey = "key=";
inline constexpr std::string_view kJob = "job=";
inline constexpr std::string_view kFrom = "from=";

// The raw value of the first "&"-separated piece of the query that begins with key (the "="
// included): the rest of that piece, possibly empty. Not decoded.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key);

// RFC 3986 percent-decoding ("+" stays "+"); bytes that are not valid UTF-8 give empty text.
std::optional<std::string> percent_decoded(std::optional<std::string_view> text);

// An optional "+" and one or more decimal digits, nothing else; overflow gives absent.
std::optional<std::uint64_t> count(std::optional<std::string_view> text);
// The same within 0 to 65535.
std::optional<std::uint16_t> port(std::optional<std::string_view> text);

// A JSON number held as an integer that fits a signed 64-bit value.
std::optional<std::int64_t> whole_number(const nlohmann::json* value);
// Any JSON number, as a double.
std::optional<double> floating(const nlohmann::json* value);
// The member of an object, or nullptr (for the two readers above).
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

// A header value whose bytes are all visible ASCII or tab.
std::optional<std::string> header_text(std::optional<std::string_view> value);

// One JSON document.
std::optional<nlohmann::json> json_of_text(std::optional<std::string_view> text);
// The same after a leading UTF-8 byte-order mark is removed.
std::optional<nlohmann::json> json_of_file_text(std::optional<std::string_view> text);
// The last line of the trimmed text (a carriage return before its end dropped) as JSON.
std::optional<nlohmann::json> json_of_last_line(std::optional<std::string_view> text);

// The elements that are strings, in order.
std::vector<std::string> strings_of_array(const nlohmann::json& array);

// White space (Unicode White_Space) removed at both ends.
std::optional<std::string> trimmed(std::optional<std::string_view> text);
std::optional<std::string> owned(std::optional<std::string_view> text);

// POST /ui/_sync: true when the page sent a non-empty text boot id other than the stored one,
// which then becomes the stored one; false (nothing stored) otherwise.
bool take_new_boot_id(std::string& stored, const nlohmann::json* given);

// The per-key readers of the query parameters.
std::optional<std::string> query_url(std::string_view query);    // percent-decoded
std::optional<std::string> query_label(std::string_view query);  // percent-decoded
std::optional<std::uint64_t> query_offset(std::string_view query);
std::optional<std::uint64_t> query_since(std::string_view query);
std::optional<std::uint64_t> query_from(std::string_view query);
std::optional<std::uint16_t> query_port(std::string_view query);

}  // namespace td::control::readers
