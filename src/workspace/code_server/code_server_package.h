#pragma once

// The code-server package the workspace installs: named by the version manifest on the maker's
// wiki service (version, https URL and SHA-256 per processor), downloaded inside the machine and
// installed with dpkg only after its digest matched.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/workspace/exec/management_command.h"

namespace td::workspace {

struct CodeServerPackage {
  std::string version;
  std::string url;
  std::string sha256;
};

// GET <wiki>/api/v1/pages/tessaren/files/code-server-version.json (20 s, user agent
// "tessaren-desktop-updater"); none for a failed request, a status outside 200 to 299 or a body
// that is not JSON.
std::optional<nlohmann::json> fetch_cs_manifest();

// Why a manifest names no package to install.
enum class ManifestProblem {
  no_package_for_host,  // arm64 host, no "deb_url_arm64" at all (nothing logged)
  malformed,            // a member missing or not a text (logged)
  invalid,              // version, digest or URL refused (logged with the three flags)
};

// The host's package of a manifest: "version" with "deb_url"/"sha256", or on arm64
// "deb_url_arm64"/"sha256_arm64". The version must be digits and dots, the digest 64 hex digits and
// the URL https without a quote or white space; the log lines are the updater's ("[wsl-updates]").
std::expected<CodeServerPackage, ManifestProblem> package_from_manifest(const nlohmann::json& manifest, bool arm64);

// Downloads, checks and installs the package as root inside the machine through `runner`'s root helper,
// with the URL and digest on standard input. Errors: "code-server install timed out after 10 min",
// "code-server install spawn: <error>", "code-server install exit <Some(n)|None>: <out> <err>".
std::expected<void, std::string> install_code_server_package(const ManagementRunner& runner, const CodeServerPackage& package,
                                                             std::chrono::milliseconds limit);

}  // namespace td::workspace
