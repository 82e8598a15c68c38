/*
 * Turns the published version manifest into an installed code-server in three separate steps that
 * share no state. The JSON from the fetch goes to the manifest check, which yields a package only
 * when its version, URL and digest all pass. The installer does not repeat those checks, so
 * callers must hand it a package that came through them.
 */
#include "workspace/code_server/code_server_package.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/log.h"
#include "base/text.h"
#include "net/http_client.h"
#include "workspace/code_server/scripts.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/output_decoding.h"
#include "workspace/network/wiki_service.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {
namespace {

constexpr std::string_view kManifestPath = "/api/v1/pages/tessaren/files/code-server-version.json";

// The empty test is needed because all_of is true for an empty range. Dots may stand anywhere:
// "4.1" and "4..1" pass, "v4.1" does not.
bool version_ok(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
}

bool sha_ok(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The installer sends the URL as one line of standard input, so a line break inside it would push
// the digest out of its place.
bool url_ok(std::string_view u) {
  return u.starts_with("https://") &&
         std::none_of(u.begin(), u.end(), [](unsigned char c) { return c == '\'' || std::isspace(c); });
}

}  // namespace

std::optional<nlohmann::json> fetch_cs_manifest() {
  const WikiService wiki = wiki_service();
  net::HttpRequest request;
  request.url = wiki.base_url + std::string(kManifestPath);
  request.user_agent = "tessaren-desktop-updater";
  request.timeout = std::chrono::seconds(20);
  request.ca_file = wiki.ca_file;
  auto answer = net::fetch(request);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  // With exceptions off, a parse failure comes back as a discarded value. Valid JSON that is not
  // an object still gets through here and is refused by package_from_manifest.
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::expected<CodeServerPackage, ManifestProblem> package_from_manifest(const nlohmann::json& manifest, bool arm64) {
  // Only an absent key ends here; an arm64 URL that is present but, say, a number goes on and
  // counts as malformed.
  if (arm64 && !(manifest.is_object() && manifest.contains("deb_url_arm64"))) {
    return std::unexpected(ManifestProblem::no_package_for_host);
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!manifest.is_object()) return std::nullopt;
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text("version");
  auto url = text(arm64 ? "deb_url_arm64" : "deb_url");
  auto sha = text(arm64 ? "sha256_arm64" : "sha256");
  if (!version || !url || !sha) {
    // The replace handler keeps dump from throwing on text that is not valid UTF-8.
    base::log("[wsl-updates] code-server manifest malformed, ignoring: {}",
              manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return std::unexpected(ManifestProblem::malformed);
  }
  // All three checks run before the test, so the log shows every flag, not just the first failure.
  const bool v = version_ok(*version), s = sha_ok(*sha), u = url_ok(*url);
  if (!v || !s || !u) {
    base::log("[wsl-updates] code-server manifest failed validation (ver_ok={} sha_ok={} url_ok={}), ignoring", v, s,
              u);
    return std::unexpected(ManifestProblem::invalid);
  }
  return CodeServerPackage{*version, *url, *sha};
}

std::expected<void, std::string> install_code_server_package(const ManagementRunner& runner, const CodeServerPackage& package,
                                                             std::chrono::milliseconds limit) {
  base::ChildLaunch launch = runner.command();
  launch.argv.insert(launch.argv.end(), {"-d", std::string(kMachineName), "-u", "root", "--", "bash", "-lc",
                                         stdin_keeping_proof(scripts::install_code_server())});
  // The URL and digest are data for the script, never part of its text.
  launch.stdin_data = package.url + "\n" + package.sha256 + "\n";
  auto r = base::run(launch, limit);
  if (!r) return std::unexpected(fmt::format("code-server install spawn: {}", r.error()));
  if (r->timed_out) return std::unexpected(std::string("code-server install timed out after 10 min"));
  // A process that ended without an exit code also differs from 0 and is reported as "None".
  if (r->exit_code != 0) {
    return std::unexpected(fmt::format("code-server install exit {}: {} {}", base::debug_form(r->exit_code),
                                       base::trim(decode_wsl_stdout(r->out)), base::trim(decode_wsl_stdout(r->err))));
  }
  base::log("[machine] code-server install OK");
  return {};
}

}  // namespace td::workspace
