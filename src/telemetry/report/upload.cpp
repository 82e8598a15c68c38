/*
 * Sends one attachment to the wiki as a multipart form and turns the answer into a full URL or an
 * error text. Helpers build the pieces that end up in headers, and two lookups supply the page for
 * an application name and the route to the wiki.
 */
#include <array>
#include <random>

#include "ai/wiki/wiki_access.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "telemetry/report/report.h"

namespace td::telemetry::report {
namespace {

using nlohmann::json;

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

// "type/subtype" of token characters, optional parameters after ";".
std::optional<std::string> media_type_problem(std::string_view type) {
  // Parameters are cut off before the check: "text/plain; charset=utf-8" is judged as
  // "text/plain". An empty result means the type is acceptable.
  const std::string_view main = base::trim(type.substr(0, type.find(';')));
  const auto slash = main.find('/');
  // Both halves must be non-empty: "/plain" has its slash at 0, and in "text/" the slash at 4 is
  // the last of 5 characters.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == main.size()) return "invalid media type: " + std::string(type);
  for (char c : main)
    if (c != '/' && !token_char(c)) return "invalid media type: " + std::string(type);
  return std::nullopt;
}

// The content is not searched for the mark, so its uniqueness rests on 24 random hex digits. With
// the 20-character prefix it is 44 long, within multipart's limit of 70.
std::string boundary() {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::random_device random;
  std::string out = "----tessaren-report-";
  for (int i = 0; i < 24; ++i) out += digits[random() % 16];
  return out;
}

// A file name inside a quoted header value: no quote, backslash or line break can end it early.
std::string quoted_name(std::string_view name) {
  std::string out;
  for (char c : name) out += (c == '"' || c == '\\' || c == '\r' || c == '\n') ? '_' : c;
  return out;
}

}  // namespace

ReportTarget report_target(std::string_view app) {
  const std::string key = base::to_lower(base::trim(app));
  if (key == "tessaren") return {"velk/tessaren", "Tessaren", std::nullopt};
  if (key == "kicad") return {"velk/kicad-bridge", "KiCad", "kicad"};
  if (key == "altium") return {"velk/altium-bridge", "Altium", "altium"};
  if (key == "fusion" || key == "fusion360" || key == "fusion 360") return {"velk/fusion360-bridge", "Fusion 360", "fusion360"};
  // An unknown name still gets a page to file on, but no label and no bridge id.
  return {"velk/tessaren", "", std::nullopt};
}

WikiRoute report_wiki_route() {
  const ai::WikiSettings settings = ai::wiki_settings();
  WikiRoute route{settings.base, "https", settings.ca_file};
  if (settings.allow_loopback_http && settings.base.starts_with("http://")) route.protocols = "http,https";
  return route;
}

std::expected<std::string, std::string> report_upload(const WikiRoute& wiki, const std::string& token,
                                                      const std::string& name, const std::string& content,
                                                      const std::string& content_type) {
  // Only text is masked. Other content, such as "image/png", goes out byte for byte, because a
  // replacement inside it would corrupt the file.
  const bool text = content_type.starts_with("text/") || content_type.find("json") != std::string::npos;
  const std::string sent = text ? base::redact_secrets(redact_report_text(base::utf8_lossy(content))) : content;
  if (auto problem = media_type_problem(content_type)) return std::unexpected(*problem);
  const std::string mark = boundary();
  // The mark must be the same in three places: after "--" before the part, between "--" and "--"
  // at the end, and bare in the request's Content-Type header.
  std::string form = "--" + mark + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quoted_name(name) +
                     "\"\r\nContent-Type: " + content_type + "\r\n\r\n" + sent + "\r\n--" + mark + "--\r\n";
  net::HttpRequest request;
  request.method = "POST";
  request.url = wiki.base + "/api/v1/pages/velk/tessaren/attachments";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + mark}};
  request.body = std::move(form);
  request.protocols = wiki.protocols;
  request.ca_file = wiki.ca_file;
  request.timeout = std::chrono::seconds(60);
  // A redirect therefore comes back as a 3xx answer and ends as an error below, and the token is
  // not carried on to another address.
  request.follow_redirects = false;
  auto answer = net::fetch(request);
  if (!answer) return std::unexpected("upload " + name + ": " + answer.error());
  // Parsing does not throw; a body that is not JSON simply fails the is_object tests below.
  const json body = json::parse(answer->body, nullptr, false);
  if (answer->status < 200 || answer->status > 299) {
    const std::string error = body.is_object() && body.contains("error") && body["error"].is_string()
                                  ? body["error"].get<std::string>()
                                  : std::string();
    return std::unexpected("upload " + name + " answered " + report_status_text(answer->status) + ": " + error);
  }
  if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) return std::unexpected("upload returned no url");
  // The service's "url" is taken as a path on the wiki, so "/files/a.log" becomes the base
  // followed by "/files/a.log".
  return wiki.base + body["url"].get<std::string>();
}

}  // namespace td::telemetry::report
