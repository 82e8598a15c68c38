/*
 * Prepares an embedded HTML page for serving and picks content types. prepare_page puts fresh
 * nonces into the body, then adds those nonces and the known script hashes to the
 * Content-Security-Policy, so body and policy belong together and must be sent as a pair. The
 * policy helpers work on the text directly, splitting at semicolons and comparing directive names
 * without regard to case.
 */
#include "shell/page_security.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>
#include <vector>

#include "base/text.h"

namespace td::shell {

namespace {

using base::iequals;
using base::trim;
using base::trim_end;

// Replaces every placeholder occurrence with a fresh nonce and answers the policy sources.
std::vector<std::string> fill_nonces(std::string& body, std::string_view placeholder, const NonceSource& nonce) {
  // Each occurrence gets a nonce of its own, and the search resumes behind the inserted digits.
  // The numbers in the body and in the returned sources must match, or the browser blocks the
  // element.
  std::vector<std::string> sources;
  for (size_t at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at)) {
    const std::string value = std::to_string(nonce());
    body.replace(at, placeholder.size(), value);
    at += value.size();
    sources.push_back("'nonce-" + value + "'");
  }
  return sources;
}

bool has_directive(std::string_view policy, std::string_view directive) {
  size_t start = 0;
  // The last part has no semicolon: end becomes the policy's size, start moves one past it and the
  // loop ends. An empty policy gets one pass over an empty part.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view part = trim(policy.substr(start, end - start));
    // The whole first word is compared, so a longer name that merely begins with the directive
    // does not match.
    if (iequals(part.substr(0, part.find_first_of(" \t")), directive)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               std::span<const std::string> sources) {
  // Without sources the policy stays as it is; otherwise a missing directive would be appended
  // with an empty list, which allows nothing.
  if (sources.empty()) return std::string(policy);
  std::string extra;
  for (const auto& s : sources) extra += " " + s;
  std::string out;
  bool found = false;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view part = policy.substr(start, end - start);
    out += part;
    const std::string_view name = trim(part).substr(0, trim(part).find_first_of(" \t"));
    // Only the first occurrence is extended, since browsers ignore a repeated directive. Adding
    // 'nonce-5' to "script-src 'self' ; img-src *" gives "script-src 'self' 'nonce-5'; img-src *".
    if (!found && iequals(name, directive)) {
      // Keep the directive's own spacing; add after its last source.
      out.resize(trim_end(out).size());
      out += extra;
      found = true;
    }
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  // The directive is appended with exactly one separator: "img-src *" and "img-src *; " both
  // become "img-src *; script-src 'nonce-5'", and an empty policy becomes the directive alone.
  if (!found) {
    out.resize(trim_end(out).size());
    if (!out.empty() && out.back() != ';') out += ';';
    if (!out.empty()) out += ' ';
    out += std::string(directive) + extra;
  }
  return out;
}

PreparedPage prepare_page(std::string body, const EmbeddedAsset& asset, const AssetTable& table,
                          std::string_view policy, const NonceSource& nonce) {
  PreparedPage page;
  std::vector<std::string> style_sources, script_sources;
  // The body is edited before the policy is built, because the nonces only exist once they have
  // been written into it.
  if (asset.style_nonce_placeholder) style_sources = fill_nonces(body, kStyleNoncePlaceholder, nonce);
  if (asset.script_nonce_placeholder) script_sources = fill_nonces(body, kScriptNoncePlaceholder, nonce);
  for (auto hash : table.script_hashes) script_sources.emplace_back(hash);
  for (auto hash : asset.inline_script_hashes) script_sources.emplace_back(hash);
  page.content_security_policy =
      add_policy_sources(add_policy_sources(policy, "style-src", style_sources), "script-src", script_sources);
  // Pages of other sites must not frame ours (clickjacking); a policy that names its own framers
  // keeps them.
  if (!has_directive(page.content_security_policy, "frame-ancestors")) {
    static const std::vector<std::string> kSelf = {"'self'"};
    page.content_security_policy = add_policy_sources(page.content_security_policy, "frame-ancestors", kSelf);
  }
  page.body = std::move(body);
  return page;
}

std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  // RAND_bytes reports success as 1. On any other result the value is put together from two 32-bit
  // draws of the system's random device.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  return value;
}

std::string_view mime_type_for(std::string_view path, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kByExtension{{
      {"html", "text/html"},         {"htm", "text/html"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},   {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},          {"webp", "image/webp"},
      {"avif", "image/avif"},        {"ico", "image/x-icon"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},          {"mp4", "video/mp4"},
      {"webm", "video/webm"},        {"wasm", "application/wasm"},
      {"txt", "text/plain"},         {"ts", "text/plain"},
      {"xml", "application/xml"},    {"pdf", "application/pdf"},
  }};
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts only within the last path segment: "/v1.2/readme" has no extension and is judged
  // by its content.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot + 1);
    for (const auto& [known, type] : kByExtension) {
      // A known extension wins over the content; an unknown one falls through to the checks below.
      if (iequals(ext, known)) return type;
    }
  }
  // Leading whitespace is skipped so that indented markup or JSON is still recognised; the cap
  // keeps the work small for large files.
  const std::string_view head = trim(content.substr(0, 512));
  if (head.starts_with("\x89PNG")) return "image/png";
  if (head.starts_with("GIF8")) return "image/gif";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // 9 and 5 are the lengths of the two prefixes; they are compared without case because HTML
  // allows "<!DOCTYPE" as well as "<!doctype".
  if (iequals(head.substr(0, 9), "<!doctype") || iequals(head.substr(0, 5), "<html")) return "text/html";
  if (head.starts_with("<svg") || head.starts_with("<?xml")) return "image/svg+xml";
  if (head.starts_with("{") || head.starts_with("[")) return "application/json";
  return "application/octet-stream";
}

}  // namespace td::shell
