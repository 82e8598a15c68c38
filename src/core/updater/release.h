#pragma once

// The release manifest ("version.json") as the updater reads it, and the small rules every part of
// the updater applies to it: how versions order, which version this copy counts as, which Linux
// installer applies to this copy and what version that installer brings.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::updater {

struct PlatformInfo {
  std::string installer_url{};
  std::optional<std::string> installer_filename{};
  std::string installer_sha256;
  std::optional<std::uint64_t> installer_size{};
  std::optional<std::string> arch{};
  std::optional<std::uint32_t> revision{};
};

struct LinuxPlatforms {
  std::optional<std::string> version{};
  std::optional<PlatformInfo> deb{};
  std::optional<PlatformInfo> rpm{};
  std::optional<PlatformInfo> appimage{};
};

struct VersionManifest {
  std::uint32_t manifest_version = 1;
  std::string version{};
  std::optional<std::string> fleet_url{};
  std::optional<std::string> min_supported_version{};
  std::optional<std::string> min_supported_notice{};
  std::optional<std::string> released_at{};
  std::optional<PlatformInfo> windows{};
  std::optional<PlatformInfo> macos{};
  std::optional<LinuxPlatforms> linux_builds{};  // the manifest's "linux"
  std::optional<std::string> changelog_url{};
  std::optional<std::string> minimum_required{};
  std::optional<std::string> scope{};
};

// Exactly one JSON object; a missing required member, a wrong type, a number out of range or a
// member given twice makes the whole manifest unreadable. Unknown members are skipped.
std::expected<VersionManifest, std::string> parse_manifest(std::string_view text);
// Every member, in the manifest's own order, absent ones null.
nlohmann::json manifest_json(const VersionManifest& manifest);

// The comparison key: "-" counts as ".", each piece its leading decimal digits (0 without any or
// past 64 bits).
std::vector<std::uint64_t> version_parts(std::string_view version);
// a is newer than b.
bool version_gt(std::string_view a, std::string_view b);

enum class LinuxKind { Deb, Rpm, AppImage, Unknown };
std::string_view kind_text(LinuxKind kind);

// What the kind detection and the package query read of the computer; a test answers in their
// place.
struct InstallProbe {
  // The running executable's path ("" when unreadable).
  std::function<std::string()> exe_path;
  std::function<std::optional<std::string>(const char*)> env;
  // Runs a program without a shell: its trimmed standard output on exit status 0, else nothing.
  std::function<std::optional<std::string>(const std::vector<std::string>&)> run;
};
InstallProbe system_install_probe();

inline constexpr std::string_view kPackagedProgram = "/usr/bin/velk-tessaren";

// Detects the kind from the probe (and logs it).
LinuxKind detect_install_kind(const InstallProbe& probe);
// This process's kind, detected on first use with the system probe and kept.
LinuxKind linux_install_kind();

// The packaged copy's revision of `version`, read through the package tools (logged).
std::optional<std::uint32_t> linux_installed_revision(const std::string& version, LinuxKind kind,
                                                      const InstallProbe& probe);
// This copy's version in comparisons: the installed package's revision when it names one of this
// version, else the build's own revision.
std::string own_update_version(const std::string& version, LinuxKind kind, const InstallProbe& probe,
                               std::uint32_t build_revision);

// The installer of this kind, or the text for the person why there is none.
std::expected<std::reference_wrapper<const PlatformInfo>, std::string> platform_installer(
    const VersionManifest& manifest, LinuxKind kind);

// The manifest with its version replaced by what the installer of this kind installs, in the form
// own_update_version gives.
VersionManifest linux_revisioned(VersionManifest manifest, LinuxKind kind);

// "scheme://authority" lower-cased for http(s) addresses without user information.
std::optional<std::string> url_origin(std::string_view url);

// The file extension (no dot) an installer of this kind has.
std::string_view kind_extension(LinuxKind kind);

}  // namespace td::updater
