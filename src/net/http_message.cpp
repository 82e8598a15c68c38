/*
 * Holds the header list, splits request targets, reads request bodies and builds simple answers
 * for the server's handlers. Lookups scan the fields in order, and path and query return views
 * into the target. A body comes either from text already held or from a source that the server
 * attaches; reading it whole and reading it by pieces share one flag that keeps the two from
 * mixing on the same source.
 */
#include "net/http_message.h"

#include <algorithm>
#include <cstring>

namespace td::net {

void append_header_text(std::string& out, std::string_view text) {
  // The output may already hold finished fields with their own CRLF endings, so only bytes from
  // this offset on may be rewritten.
  const std::size_t start = out.size();
  out.append(text);
  // Line breaks are rare: looked for first, a byte at a time only where there is one.
  if (text.empty() || (std::memchr(text.data(), '\r', text.size()) == nullptr &&
                       std::memchr(text.data(), '\n', text.size()) == nullptr)) {
    return;
  }
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// The view points into the stored value, so it holds only until the fields change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Header& h : fields_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Header& h) { return iequals(h.name, name); }));
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

// The first match keeps its place and its spelling: setting "a" on A, B, a leaves A with the new
// value, then B.
void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Header& h) { return iequals(h.name, name); });
  if (first == fields_.end()) {
    fields_.push_back(Header{std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  auto rest = std::remove_if(first + 1, fields_.end(), [&](const Header& h) { return iequals(h.name, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& h) { return iequals(h.name, name); });
}

std::string_view Request::path() const {
  std::string_view t = target;
  // An absolute-form target ("http://host/path") carries its authority in front of the path.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (t.starts_with(scheme)) {
      t.remove_prefix(scheme.size());
      std::size_t slash = t.find_first_of("/?#");
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
      break;
    }
  }
  std::size_t end = t.find_first_of("?#");
  std::string_view p = t.substr(0, end);
  return p.empty() ? std::string_view("/") : p;
}

std::string_view Request::query() const {
  std::string_view t = target;
  std::size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = t.substr(q + 1);
  // Later question marks belong to the query: "/a?b?c#d" gives "b?c".
  return rest.substr(0, rest.find('#'));
}

boost::asio::awaitable<std::expected<std::string, std::string>> Request::read_body_piece() {
  if (body_ || !source_) {
    // A held body is handed out once; the next call answers the empty string that marks the end.
    const bool first = !pieces_taken_;
    pieces_taken_ = true;
    co_return first && body_ ? *body_ : std::string();
  }
  pieces_taken_ = true;
  co_return co_await source_->read_some();
}

boost::asio::awaitable<std::expected<std::string, std::string>> Request::read_body() {
  // Checked before the flag, so a held body stays readable even after it was taken as a piece.
  if (body_) co_return *body_;
  if (pieces_taken_) co_return std::unexpected(std::string("the body is being read piece by piece"));
  if (!source_) {
    body_ = std::string();
    co_return *body_;
  }
  // The local owner keeps the source alive while the coroutine is suspended.
  auto source = std::move(source_);
  auto result = co_await source->read_all();
  if (!result) co_return std::unexpected(result.error());
  body_ = std::move(*result);
  co_return *body_;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  // No length is set here; answer_head works it out from the body's size.
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json_text(unsigned status, std::string json) {
  return text(status, std::move(json), "application/json");
}

// Empty text passes, while any byte from 0x80 up, as in UTF-8 letters, fails.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace td::net
