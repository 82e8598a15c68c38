// The install-or-upgrade run the product's installer starts (--check-and-upgrade-vb): installs a
// handed-over bridge installer, or the newest release published on the wiki, records that this
// product owns the install, and always ends with status 0. The release is the bridge app's
// Windows installer; on Linux a downloaded one cannot start, which is logged.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "bridge/supervision/supervision.h"
#include "bridge/supervision/vb_linux.h"
#include "net/http_client.h"
#include "net/url_parts.h"
#include "workspace/network/wiki_service.h"
#include "workspace/runtime/boot_sequence.h"

namespace td::bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kMirrorPath = "/static/apps/velk-bridge-cli/version.json";
constexpr std::string_view kRegistryPath = "/api/v1/packages/velk-bridge-cli/manifest?org=velk";

void install_log(std::string_view message) {
  const std::string text = base::redact_secrets(message);
  std::fprintf(stderr, "[vd-install] %s\n", text.c_str());
  const char* path = std::getenv("TD_LOG_PATH");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  if (out) out << base::local_time_text("%H:%M:%S", false) << " [vd-install] " << text << '\n';
}

struct Release {
  std::string version;
  std::string url;
  std::string sha256;
  std::string label;
};

bool test_http_allowed() {
  return base::test_switch_on(base::TestSwitch::wiki_http);
}

std::expected<net::HttpResponse, std::string> get(const std::string& url, std::optional<std::string> token = {}) {
  if (!net::https_or_allowed_loopback_http(url, test_http_allowed())) return std::unexpected(std::string("not an https URL"));
  net::HttpRequest request;
  request.url = url;
  request.user_agent = "velk-tessaren";
  request.timeout = std::chrono::seconds(600);
  request.protocols = test_http_allowed() ? "http,https" : "https";
  request.ca_file = workspace::wiki_service().ca_file;
  if (token && vb_linux::send_token_to(url)) request.headers.add("Authorization", "Bearer " + *token);
  return net::fetch(request);
}

std::string pointer_text(const json& doc, const char* pointer) {
  const json::json_pointer at(pointer);
  if (!doc.contains(at)) return {};
  const json& value = doc.at(at);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<json> accepted_manifest(const std::string& url, std::optional<std::string> token = {}) {
  auto answer = get(url, std::move(token));
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  json doc = json::parse(answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || pointer_text(doc, "/version").empty()) return std::nullopt;
  return doc;
}

std::expected<Release, std::string> resolve_latest_vb() {
  const std::string base = workspace::wiki_service().base_url;
  std::optional<json> manifest;
  std::string label;
  if (auto token = workspace::read_session_key()) {
    manifest = accepted_manifest(base + std::string(vb_linux::kInsidersManifestPath), token);
    label = "version.json (insiders)";
  }
  if (!manifest) {
    manifest = accepted_manifest(base + std::string(vb_linux::kPublicManifestPath));
    label = "version.json (wiki v2)";
  }
  if (!manifest) {
    manifest = accepted_manifest(std::string(TD_VB_MIRROR_BASE) + std::string(kMirrorPath));
    label = "version.json (v1 mirror)";
  }
  if (!manifest) return std::unexpected(std::string("version.json unreachable on wiki v2 AND the v1 mirror"));
  Release release{pointer_text(*manifest, "/version"), pointer_text(*manifest, "/windows/installer_url"),
                  base::to_lower(pointer_text(*manifest, "/windows/installer_sha256")), label};

  if (auto registry = accepted_manifest(base + std::string(kRegistryPath))) {
    const std::string version = pointer_text(*registry, "/version");
    const std::string url = pointer_text(*registry, "/assets/windows-x64/url");
    const std::string sha = pointer_text(*registry, "/assets/windows-x64/sha256");
    if (version_less(release.version, version) && !url.empty() && !sha.empty()) {
      release.version = version;
      release.url = url.size() >= 4 && url.starts_with("http") ? url : base + url;
      release.sha256 = base::to_lower(sha);
      release.label = "packages registry (org=velk)";
    }
  }
  return release;
}

std::optional<fs::path> vb_exe_path() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr) return std::nullopt;
  const fs::path path = fs::path(local) / "Velk Bridge" / "velk-bridge.exe";
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

std::expected<int, std::string> run_installer_silent(const fs::path& path) {
  base::ChildLaunch launch;
  launch.argv = {path.string(), "/S", "/NOLAUNCH", "/NODESKTOP"};
  launch.stdout_mode = base::OutputMode::inherit;
  launch.stderr_mode = base::OutputMode::inherit;
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(child.error());
  auto ended = child->wait();
  if (!ended) return std::unexpected(ended.error());
  return ended->exit_code ? *ended->exit_code : -1;
}

void mark_vb_installed_by_vt(std::string_view source) {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr) return;
  const fs::path folder = fs::path(appdata) / "tessaren-desktop";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  const char* local = std::getenv("LOCALAPPDATA");
  std::string vb_dir = local == nullptr ? std::string() : std::string(local) + "\\Velk Bridge";
  std::string doubled;
  for (const char c : vb_dir) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string line =
      fmt::format(R"({{"installed_by":"tessaren","source":"{}","vb_dir":"{}"}})", source, doubled);
  if (auto written = base::write_file_atomic(folder / "vb-installed-by-vt.flag", line, 0644); !written) {
    install_log(fmt::format("could not write vb-installed-by-vt.flag: {} (cascade will default to keep)", written.error()));
    return;
  }
  install_log("wrote vb-installed-by-vt.flag (vt owns this vb install; uninstall may cascade)");
}

// A fresh folder of this user's in the temporary directory: no predictable name another user
// could have put in place first.
std::expected<fs::path, std::string> private_download_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "vb-setup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(base::system_error_text(errno));
  return fs::path(pattern);
}

// The installed version; none when a program is present already; or why not.
std::expected<std::optional<std::string>, std::string> download_and_install_latest() {
  auto release = resolve_latest_vb();
  if (!release) return std::unexpected(release.error());
  if (release->version.empty() || release->url.empty()) {
    return std::unexpected(fmt::format("wiki returned no usable vb release (source: {})", release->label));
  }
  install_log(fmt::format("latest vb = {} via {} ({})", release->version, release->label,
                          base::mask_url_secrets(release->url)));
  if (vb_exe_path()) {
    install_log("vb exe present but its version could not be read -> SKIP (never install over a vb we cannot measure)");
    return std::optional<std::string>();
  }
  install_log("vb not detected -> installing");
  if (!net::https_or_allowed_loopback_http(release->url, test_http_allowed())) {
    return std::unexpected(std::string("download: not an https URL"));
  }
  auto answer = get(release->url);
  if (!answer) return std::unexpected("download: " + answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fmt::format("download: HTTP status {}", answer->status_line));
  }
  const std::string& body = answer->body;
  install_log(fmt::format("downloaded {} bytes", body.size()));
  if (body.size() < 2 || !body.starts_with("MZ")) {
    return std::unexpected(std::string("downloaded file is not a Windows executable (no MZ header)"));
  }
  const std::string expected = base::to_lower(base::trim(release->sha256));
  if (expected.empty()) {
    return std::unexpected(
        std::string("published vb release carries no installer sha256 -> refusing to run an unverified download"));
  }
  const std::string actual = base::sha256_hex(body);
  if (actual != expected) {
    return std::unexpected(
        fmt::format("sha256 mismatch (published {}, downloaded {}) -> refusing to install", expected, actual));
  }
  install_log("sha256 verified against the published release");
  std::string name_version = release->version;
  for (char& c : name_version) {
    if (c == '/' || c == '\\') c = '_';
  }
  auto folder = private_download_folder();
  if (!folder) return std::unexpected(fmt::format("write {}: {}", "vb-setup", folder.error()));
  const fs::path file = *folder / fmt::format("Velk.Bridge_{}_x64-setup.exe", name_version);
  if (auto written = base::write_file_atomic(file, body, 0600); !written) {
    return std::unexpected(fmt::format("write {}: {}", file.string(), written.error()));
  }
  const bool absent_before = !vb_exe_path();
  auto status = run_installer_silent(file);
  if (!status) return std::unexpected("running the vb installer: " + status.error());
  install_log(fmt::format("vb installer exited {}", *status));
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
  if (*status != 0) return std::unexpected(fmt::format("vb installer exited {}", *status));
  if (absent_before) mark_vb_installed_by_vt("wiki");
  return std::optional<std::string>(release->version);
}

void install_latest_from_wiki() {
  const auto outcome = download_and_install_latest();
  if (!outcome) {
    install_log(fmt::format("vb install from the wiki failed: {} (continuing; tessaren retries on next launch)",
                            outcome.error()));
  } else if (*outcome) {
    install_log(fmt::format("vb {} installed from the wiki", **outcome));
  }
}

std::optional<std::string> argument_after(std::span<const std::string> args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint64_t> numparts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version.find('.', start);
    std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t value = 0;
    bool number = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
    for (const char c : number ? piece : std::string_view()) {
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) {
        number = false;
        break;
      }
      value = value * 10 + digit;
    }
    parts.push_back(number ? value : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool version_less(std::string_view a, std::string_view b) {
  const auto x = numparts(a), y = numparts(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

int run_installer_check(std::span<const std::string> args) {
  const auto installer = argument_after(args, "--bundled-installer");
  std::string version(base::trim(argument_after(args, "--bundled-version").value_or("")));
  if (version.empty()) version = "<unknown>";
  std::error_code ec;
  if (installer && !installer->empty() && fs::is_regular_file(*installer, ec)) {
    install_log(fmt::format("installed vb = {} ; bundled = {}", "<none>", version));
    if (vb_exe_path()) {
      install_log("vb exe present but its version could not be read -> SKIP (never install over a vb we cannot measure)");
      return 0;
    }
    install_log("vb not detected (no exe) -> installing bundled (first-time)");
    if (!fs::exists(*installer, ec)) {
      install_log(fmt::format("bundled installer not found: {} -> skipping", *installer));
      return 0;
    }
    const bool absent_before = !vb_exe_path();
    install_log(fmt::format("running the bundled vb installer silently: {}", *installer));
    const auto status = run_installer_silent(*installer);
    if (!status) {
      install_log(fmt::format("vb installer failed to run: {} (continuing)", status.error()));
    } else {
      install_log(fmt::format("vb installer exited {}", *status));
      if (*status == 0 && absent_before) mark_vb_installed_by_vt("bundled");
    }
    return 0;
  }
  install_log("no bundled vb installer staged (thin build) -> resolving the latest vb from the wiki");
  install_latest_from_wiki();
  return 0;
}

}  // namespace td::bridge
