#include "proxy/outward/upload_files.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/management_command.h"

namespace td::proxy {
namespace {

struct CachedPort {
  std::uint16_t port = 0;
  base::TimePoint found;
};

std::mutex& port_cache_mutex() {
  // The program has one workspace machine, so one cached upload port, under one lock.
  static std::mutex mutex;
  return mutex;
}
std::optional<CachedPort>& port_cache() {
  // The program has one workspace machine, so one cached upload port.
  static std::optional<CachedPort> cache;
  return cache;
}

std::optional<std::uint16_t> cached_port(std::chrono::seconds reuse, const base::Clock& clock) {
  std::lock_guard lock(port_cache_mutex());
  auto& cache = port_cache();
  if (cache && std::chrono::duration_cast<std::chrono::seconds>(clock.now() - cache->found) < reuse) {
    return cache->port;
  }
  return std::nullopt;
}

bool offers_fs_write(const std::string& body) {
  const auto health = nlohmann::json::parse(body, nullptr, false);
  if (!health.is_object()) return false;
  auto flag = [&](const char* name) {
    auto it = health.find(name);
    return it != health.end() && it->is_boolean() && it->get<bool>();
  };
  auto verbs = health.find("verbs");
  if (!flag("ok") || flag("detached") || verbs == health.end() || !verbs->is_array()) return false;
  for (const auto& verb : *verbs) {
    if (verb.is_string() && verb.get_ref<const std::string&>() == "fs.write") return true;
  }
  return false;
}

// The first extension port that offers "fs.write". Blocking. extension_exchange sends nothing to
// a port whose listener belongs to another local user.
std::optional<std::uint16_t> probe_extension_port(const UploadSettings& settings, const base::Clock& clock) {
  for (std::uint16_t port : settings.extension_ports) {
    workspace::ExtensionExchange probe{.method = "GET", .port = port, .path = "/health"};
    probe.total_limit = settings.probe_limit;
    auto answer = workspace::extension_exchange(*settings.peers, probe);
    if (answer && offers_fs_write(answer->body)) {
      std::lock_guard lock(port_cache_mutex());
      port_cache() = CachedPort{port, clock.now()};
      return port;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint16_t>> extension_port(std::shared_ptr<const UploadSettings> settings,
                                                                    const base::Clock& clock) {
  if (auto port = cached_port(settings->port_reuse, clock)) co_return port;
  auto probe = [settings, &clock] { return probe_extension_port(*settings, clock); };
  co_return co_await base::post_blocking("upload extension probe", std::move(probe));
}

// Written (nothing), unavailable (fall back to the root helper), or refused (its text).
using ExtensionOutcome = std::expected<void, std::optional<std::string>>;

ExtensionOutcome send_fs_write(const UploadSettings& settings, std::uint16_t port, const std::string& path,
                               const std::string& data) {
  const nlohmann::json request = {{"base64", base::base64_encode(data)}, {"mkdir", true}, {"path", path}};
  workspace::ExtensionExchange write{.method = "POST", .port = port, .path = "/fs/write"};
  write.json_body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  write.total_limit = settings.extension_write_limit;
  auto answer = workspace::extension_exchange(*settings.peers, write);
  if (!answer) {
    base::log("[proxy] :{} /fs/write unreachable ({}), falling back to wsl.exe", port, answer.error().text);
    forget_extension_port();
    return std::unexpected(std::nullopt);
  }
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status == 403 || answer->status == 404) return std::unexpected(std::nullopt);
  if (body.is_object()) {
    if (auto ok = body.find("ok"); ok != body.end() && ok->is_boolean() && ok->get<bool>()) return {};
  }
  std::string reason = "no reason given";
  if (body.is_object()) {
    if (auto error = body.find("error"); error != body.end() && error->is_string()) reason = error->get<std::string>();
  }
  return std::unexpected(
      fmt::format("extension /fs/write on :{} answered {}: {}", port, answer->status_line, reason));
}

// The root helper runs `command` in the workspace as the work user, the file on its standard
// input. Blocking.
std::expected<void, std::string> write_through_helper(const UploadSettings& settings, const std::string& command,
                                                      std::string data) {
  const workspace::Args args{"-d", std::string(workspace::kMachineName), "-u", "velk", "--", "bash", "-c", command};
  return settings.runner->write_through_helper(args, std::move(data), settings.helper_limit);
}

std::optional<std::string> boundary_of(std::optional<std::string_view> content_type) {
  if (!content_type || !net::is_visible_ascii(*content_type)) return std::nullopt;
  std::string_view rest = *content_type;
  while (true) {
    const std::size_t semi = rest.find(';');
    std::string_view piece = base::trim(rest.substr(0, semi));
    if (piece.starts_with("boundary=")) {
      piece.remove_prefix(9);
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
      return std::string(piece);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

std::string_view unquote(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// The path lies inside the project folder (lexically: no "." or ".." left, nothing empty).
bool inside_project(std::string_view project, std::string_view path) {
  if (!path.starts_with(project) || path.size() <= project.size() + 1 || path[project.size()] != '/') return false;
  for (std::string_view rest = path.substr(project.size() + 1); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

void forget_extension_port() {
  std::lock_guard lock(port_cache_mutex());
  port_cache().reset();
}

std::vector<MultipartPart> parse_multipart(std::string_view boundary, std::string_view body) {
  std::vector<MultipartPart> parts;
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    at += delimiter.size();
    if (body.size() - at >= 2 && body.substr(at, 2) == "--") break;
    if (body.size() - at >= 2 && body.substr(at, 2) == "\r\n") at += 2;
    if (body.size() - at < 4) break;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    const std::string head = base::utf8_lossy(body.substr(at, head_end - at));
    const std::size_t content = head_end + 4;
    if (body.size() - content < delimiter.size()) break;
    const std::size_t next = body.find(delimiter, content);
    if (next == std::string_view::npos) break;
    MultipartPart part;
    if (next >= content + 2) part.data = std::string(body.substr(content, next - 2 - content));
    std::string_view lines = head;
    while (!lines.empty()) {
      const std::size_t lf = lines.find('\n');
      std::string_view line = lines.substr(0, lf);
      lines = lf == std::string_view::npos ? std::string_view{} : lines.substr(lf + 1);
      if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (!base::istarts_with(line, "content-disposition:")) continue;
      for (std::string_view rest = line; ;) {
        const std::size_t semi = rest.find(';');
        const std::string_view piece = base::trim(rest.substr(0, semi));
        if (piece.starts_with("name=")) {
          part.name = std::string(unquote(piece.substr(5)));
        } else if (piece.starts_with("filename=")) {
          part.file_name = std::string(unquote(piece.substr(9)));
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    }
    parts.push_back(std::move(part));
    at = next;
  }
  return parts;
}

std::string safe_rel(std::string_view path) {
  std::string out;
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = text;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> write_into_distro(
    std::shared_ptr<const UploadSettings> settings, const base::Clock& clock, std::string sub, std::string name,
    std::string data) {
  const std::string dir = sub.empty() ? settings->project_dir : settings->project_dir + "/" + sub;
  const std::string full = dir + "/" + name;
  if (!inside_project(settings->project_dir, full)) co_return std::unexpected("path outside the project folder");
  const std::string relative = sub.empty() ? name : sub + "/" + name;

  // Shared with the blocking jobs, which outlive this coroutine when it is cancelled.
  const auto bytes = std::make_shared<const std::string>(std::move(data));
  if (auto port = co_await extension_port(settings, clock)) {
    auto send = [settings, port = *port, full, bytes] { return send_fs_write(*settings, port, full, *bytes); };
    ExtensionOutcome sent = co_await base::post_blocking("upload fs.write", std::move(send));
    if (sent) co_return relative;
    if (sent.error()) co_return std::unexpected(*sent.error());
  }
  const std::string command =
      fmt::format("mkdir -p {} && cat > {}", base::shell_quote(dir), base::shell_quote(full));
  auto run = [settings, command, bytes] { return write_through_helper(*settings, command, *bytes); };
  auto written = co_await base::post_blocking("upload helper", std::move(run));
  if (!written) co_return std::unexpected(written.error());
  co_return relative;
}

boost::asio::awaitable<ProxyResponse> handle_upload_files(net::Request& request,
                                                          std::shared_ptr<const UploadSettings> settings,
                                                          const base::Clock& clock) {
  const auto boundary = boundary_of(request.header("content-type"));
  if (!boundary || boundary->empty()) {
    co_return json_response(400, {{"error", "missing multipart boundary"}});
  }
  auto read = co_await request.read_body();
  if (!read && read.error() == "request body too large") {
    co_return json_response(413, {{"error", "request body too large"}});
  }
  const std::string body = read ? std::move(*read) : std::string();
  std::vector<MultipartPart> parts = parse_multipart(*boundary, body);

  std::string summary;
  for (const auto& part : parts) {
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{}:{}:{}b", part.name, part.file_name.value_or("-"), part.data.size());
  }
  base::log("[proxy] upload-files HIT: boundary={} body_len={} parts={} [{}]", *boundary, body.size(), parts.size(),
            summary);

  std::string sub;
  for (const auto& part : parts) {
    if (part.name == "destinationPath" && !part.file_name) {
      sub = safe_rel(base::utf8_lossy(part.data));
      break;
    }
  }
  nlohmann::json results = nlohmann::json::array();
  for (auto& part : parts) {
    if (part.name != "files" || !part.file_name) continue;
    const std::string cleaned = safe_rel(*part.file_name);
    const std::string name = cleaned.substr(cleaned.rfind('/') == std::string::npos ? 0 : cleaned.rfind('/') + 1);
    if (name.empty()) continue;
    const std::size_t size = part.data.size();
    auto written = co_await write_into_distro(settings, clock, sub, name, std::move(part.data));
    if (written) {
      base::log("[proxy] upload-files wrote {} ({} bytes)", *written, size);
      results.push_back({{"name", name}, {"path", *written}, {"size", size}, {"success", true}});
    } else {
      base::log("[proxy] upload-files FAILED for {}: {}", name, written.error());
      results.push_back({{"error", written.error()}, {"name", name}, {"success", false}});
    }
  }
  co_return ok_json({{"results", std::move(results)}});
}

}  // namespace td::proxy
