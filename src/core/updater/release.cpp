/*
 * Reads the update manifest, compares versions, and works out which Linux installer fits this copy
 * of the program. parse_manifest turns JSON text into a VersionManifest; linux_revisioned then
 * adjusts its version to the package of one install kind, and platform_installer picks that
 * package or explains why there is none. The local side comes from detect_install_kind and
 * own_update_version, which learn about the system only through the callbacks of an InstallProbe.
 * Both sides write a package revision of 2 or more as a "-N" suffix, which version_gt compares as
 * one more number.
 */
#include "core/updater/release.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::updater {

namespace {

using json = nlohmann::json;

// A manifest member given twice is unreadable: the parser alone would keep the last one.
std::optional<std::string> duplicate_member(std::string_view text) {
  // One set of names per open object, innermost last, so the same name in a parent and its child
  // is no duplicate: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} yields "a". Only the first repeat
  // is kept.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> found;
  json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
        !found) {
      found = parsed.get<std::string>();
    }
    // Returning true keeps the value; the callback only watches and filters nothing.
    return true;
  };
  json parsed_all = json::parse(text, note, false);
  (void)parsed_all;
  return found;
}

using Read = std::expected<void, std::string>;

// A null member counts as absent, which is what lets manifest_json write null for unset values and
// parse_manifest read them back as unset. The pointer goes into object and lives no longer than it
// does.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent member is a success that leaves out untouched; only a value of the wrong type is an
// error. required_text builds on this and adds the error for absence.
Read text_member(const json& object, const char* name, std::optional<std::string>& out) {
  const json* value = member(object, name);
  if (!value) return {};
  if (!value->is_string()) return std::unexpected(fmt::format("{}: expected a string", name));
  out = value->get<std::string>();
  return {};
}

Read required_text(const json& object, const char* name, std::string& out) {
  std::optional<std::string> value;
  if (auto read = text_member(object, name, value); !read) return read;
  if (!value) return std::unexpected(fmt::format("missing member {}", name));
  out = std::move(*value);
  return {};
}

template <class Number>
Read number_member(const json& object, const char* name, std::optional<Number>& out) {
  const json* value = member(object, name);
  if (!value) return {};
  // Accepts a signed integer too if it is not negative, since a JSON value can hold 5 in either
  // form. -1 and 1.0 are both refused.
  if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    return std::unexpected(fmt::format("{}: expected a whole number of 0 or more", name));
  }
  const auto number = value->get<std::uint64_t>();
  // Checked before the cast, which would otherwise wrap: 4294967296 read into 32 bits would become
  // 0.
  if (number > std::numeric_limits<Number>::max()) return std::unexpected(fmt::format("{}: out of range", name));
  out = static_cast<Number>(number);
  return {};
}

std::expected<PlatformInfo, std::string> read_platform(const json& value, const char* name) {
  if (!value.is_object()) return std::unexpected(fmt::format("{}: expected an object", name));
  PlatformInfo info;
  // The braced list runs every read, in order, before the loop looks at a result, so the first
  // error in list order is reported. Each level puts its name in front, which gives errors such as
  // "windows.installer_size: out of range".
  for (auto read : {required_text(value, "installer_url", info.installer_url),
                    text_member(value, "installer_filename", info.installer_filename),
                    required_text(value, "installer_sha256", info.installer_sha256),
                    number_member(value, "installer_size", info.installer_size), text_member(value, "arch", info.arch),
                    number_member(value, "revision", info.revision)}) {
    if (!read) return std::unexpected(fmt::format("{}.{}", name, read.error()));
  }
  return info;
}

Read platform_member(const json& object, const char* name, std::optional<PlatformInfo>& out) {
  const json* value = member(object, name);
  if (!value) return {};
  auto info = read_platform(*value, name);
  if (!info) return std::unexpected(info.error());
  out = std::move(*info);
  return {};
}

json platform_json(const std::optional<PlatformInfo>& info) {
  if (!info) return nullptr;
  json out = json::object();
  out["installer_url"] = info->installer_url;
  out["installer_filename"] = info->installer_filename ? json(*info->installer_filename) : json(nullptr);
  out["installer_sha256"] = info->installer_sha256;
  out["installer_size"] = info->installer_size ? json(*info->installer_size) : json(nullptr);
  out["arch"] = info->arch ? json(*info->arch) : json(nullptr);
  out["revision"] = info->revision ? json(*info->revision) : json(nullptr);
  return out;
}

json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The leading decimal digits of a piece that fit 32 bits, when they are all there is before the end
// or a ".".
std::optional<std::uint32_t> revision_after(std::string_view rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // "2.fc40" gives 2, while "2ubuntu1" and an empty piece give nothing.
  if (digits == 0 || (digits < rest.size() && rest[digits] != '.')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, value);
  if (error != std::errc() || end != rest.data() + digits) return std::nullopt;
  return value;
}

}  // namespace

std::expected<VersionManifest, std::string> parse_manifest(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("expected a JSON object"));
  // This parses the text a second time, as doc no longer shows a repeated name. It runs after the
  // syntax check, so the text is known to be valid JSON here.
  if (auto twice = duplicate_member(text)) return std::unexpected(fmt::format("member {} given twice", *twice));
  VersionManifest m;
  std::optional<std::uint32_t> layout;
  std::optional<json> linux_value;
  for (auto read : {number_member(doc, "manifest_version", layout), required_text(doc, "version", m.version),
                    text_member(doc, "fleet_url", m.fleet_url),
                    text_member(doc, "min_supported_version", m.min_supported_version),
                    text_member(doc, "min_supported_notice", m.min_supported_notice),
                    text_member(doc, "released_at", m.released_at), platform_member(doc, "windows", m.windows),
                    platform_member(doc, "macos", m.macos), text_member(doc, "changelog_url", m.changelog_url),
                    text_member(doc, "minimum_required", m.minimum_required), text_member(doc, "scope", m.scope)}) {
    if (!read) return std::unexpected(read.error());
  }
  // The layout number is read into an optional so that a missing member can be told from a 0.
  if (!layout) return std::unexpected(std::string("missing member manifest_version"));
  m.manifest_version = *layout;
  // An empty "linux" object still sets linux_builds, with no packages in it; platform_installer
  // treats that like a missing one.
  if (const json* value = member(doc, "linux")) {
    if (!value->is_object()) return std::unexpected(std::string("linux: expected an object"));
    LinuxPlatforms builds;
    for (auto read : {text_member(*value, "version", builds.version), platform_member(*value, "deb", builds.deb),
                      platform_member(*value, "rpm", builds.rpm), platform_member(*value, "appimage", builds.appimage)}) {
      if (!read) return std::unexpected(fmt::format("linux.{}", read.error()));
    }
    m.linux_builds = std::move(builds);
  }
  return m;
}

// Writes unset members as null instead of leaving them out, so the set of names is the same for
// any manifest. Members that parse_manifest does not read are not carried over.
json manifest_json(const VersionManifest& m) {
  json out = json::object();
  out["manifest_version"] = m.manifest_version;
  out["version"] = m.version;
  out["fleet_url"] = text_or_null(m.fleet_url);
  out["min_supported_version"] = text_or_null(m.min_supported_version);
  out["min_supported_notice"] = text_or_null(m.min_supported_notice);
  out["released_at"] = text_or_null(m.released_at);
  out["windows"] = platform_json(m.windows);
  out["macos"] = platform_json(m.macos);
  if (m.linux_builds) {
    json builds = json::object();
    builds["version"] = text_or_null(m.linux_builds->version);
    builds["deb"] = platform_json(m.linux_builds->deb);
    builds["rpm"] = platform_json(m.linux_builds->rpm);
    builds["appimage"] = platform_json(m.linux_builds->appimage);
    out["linux"] = std::move(builds);
  } else {
    out["linux"] = nullptr;
  }
  out["changelog_url"] = text_or_null(m.changelog_url);
  out["minimum_required"] = text_or_null(m.minimum_required);
  out["scope"] = text_or_null(m.scope);
  return out;
}

// Splits at "." and "-" alike and keeps the leading digits of each piece: "1.10.0-rc2" gives 1,
// 10, 0, 0, as "rc2" does not start with a digit. A number too large for 64 bits also counts as 0.
// The result has at least one part, even for empty text.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = version.find_first_of(".-", start);
    std::string_view piece = version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    if (digits > 0) {
      auto [at, error] = std::from_chars(piece.data(), piece.data() + digits, value);
      if (error != std::errc()) value = 0;
    }
    parts.push_back(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Compares part by part as numbers, so 1.10.0 is above 1.9.9. The shorter version is padded with
// zeros: 1.2 and 1.2.0 are equal, and 1.2.3-2 is above 1.2.3. Equal versions give false.
bool version_gt(std::string_view a, std::string_view b) {
  const auto left = version_parts(a);
  const auto right = version_parts(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string_view kind_text(LinuxKind kind) {
  switch (kind) {
    case LinuxKind::Deb: return "Deb";
    case LinuxKind::Rpm: return "Rpm";
    case LinuxKind::AppImage: return "AppImage";
    case LinuxKind::Unknown: break;
  }
  return "Unknown";
}

std::string_view kind_extension(LinuxKind kind) {
  switch (kind) {
    case LinuxKind::Deb: return "deb";
    case LinuxKind::Rpm: return "rpm";
    case LinuxKind::AppImage: return "AppImage";
    case LinuxKind::Unknown: break;
  }
  return "bin";
}

// The real system behind the callbacks. Failures turn into empty values instead of errors: an
// unreadable link gives an empty path, and a command that cannot start or exits with an error
// gives nullopt.
InstallProbe system_install_probe() {
  return InstallProbe{
      .exe_path =
          [] {
            std::error_code error;
            auto path = std::filesystem::read_symlink("/proc/self/exe", error);
            return error ? std::string() : base::utf8_lossy(path.string());
          },
      .env = [](const char* name) -> std::optional<std::string> {
        // An unset variable gives nullopt and a set but empty one gives empty text;
        // detect_install_kind treats both as not set.
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .run = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
        auto result = base::run(base::ChildLaunch{.argv = argv, .stderr_mode = base::OutputMode::discard});
        if (!result || !result->success()) return std::nullopt;
        return std::string(base::trim(base::utf8_lossy(result->out)));
      },
  };
}

LinuxKind detect_install_kind(const InstallProbe& probe) {
  std::string exe = probe.exe_path();
  // Linux adds this suffix to the link of a running program whose file was removed or replaced, as
  // a package upgrade does. Without stripping it, the path would no longer equal kPackagedProgram.
  constexpr std::string_view kDeleted = " (deleted)";
  while (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  const bool packaged = exe == kPackagedProgram;
  bool deb = false, rpm = false;
  // The package databases are asked only about the packaged path, so a copy run from elsewhere
  // starts neither tool. A successful exit means that the database knows the file as part of a
  // package.
  if (packaged) {
    deb = probe.run({"dpkg-query", "-S", std::string(kPackagedProgram)}).has_value();
    rpm = probe.run({"rpm", "-qf", std::string(kPackagedProgram)}).has_value();
  }
  // The AppImage runtime sets APPIMAGE for the program it starts. It outranks both package
  // answers, and deb outranks rpm on a system where both tools claim the file.
  const auto appimage = probe.env("APPIMAGE");
  LinuxKind kind = LinuxKind::Unknown;
  if (appimage && !base::trim(*appimage).empty()) {
    kind = LinuxKind::AppImage;
  } else if (deb) {
    kind = LinuxKind::Deb;
  } else if (rpm) {
    kind = LinuxKind::Rpm;
  }
  base::log("[updater] linux install kind: {} (exe {})", kind_text(kind), exe);
  return kind;
}

// Probes the system on the first call only; later calls return the same kind for the rest of the
// process.
LinuxKind linux_install_kind() {
  static const LinuxKind kind = detect_install_kind(system_install_probe());
  return kind;
}

// Gives the package revision of the installed copy, if its package version belongs to version. For
// 1.4.1, an installed "1.4.1" is revision 1 and "1.4.1-3.fc40" is 3, while "1.4.10-2" gives
// nullopt because a "-" must follow the version directly. AppImage and Unknown have no package to
// ask, so they give nullopt too.
std::optional<std::uint32_t> linux_installed_revision(const std::string& version, LinuxKind kind,
                                                      const InstallProbe& probe) {
  std::optional<std::string> installed;
  if (kind == LinuxKind::Deb) {
    if (auto owner = probe.run({"dpkg-query", "-S", std::string(kPackagedProgram)})) {
      // dpkg-query -S prints the package name, a colon and the path; the text before the first
      // colon is the name that -W needs.
      std::string package(base::trim(std::string_view(*owner).substr(0, owner->find(':'))));
      installed = probe.run({"dpkg-query", "-W", "-f=${Version}", package});
    }
  } else if (kind == LinuxKind::Rpm) {
    installed = probe.run({"rpm", "-qf", "--qf", "%{VERSION}-%{RELEASE}", std::string(kPackagedProgram)});
  }
  if (!installed) return std::nullopt;
  const std::string v(base::trim(*installed));
  std::optional<std::uint32_t> revision;
  if (v == version) {
    revision = 1;
  } else if (v.starts_with(version) && v.size() > version.size() + 1 && v[version.size()] == '-') {
    revision = revision_after(std::string_view(v).substr(version.size() + 1));
  }
  base::log("[updater] linux: installed package version {} -> revision {}", v,
            revision ? fmt::format("Some({})", *revision) : std::string("None"));
  return revision;
}

std::string own_update_version(const std::string& version, LinuxKind kind, const InstallProbe& probe,
                               std::uint32_t build_revision) {
  const auto revision = linux_installed_revision(version, kind, probe);
  if (!revision) return fmt::format("{}-{}", version, build_revision);
  if (*revision >= 2) return fmt::format("{}-{}", version, *revision);
  return version;
}

// The reference points into m, so the manifest must outlive the result. The errors separate three
// cases: no Linux package at all, packages but none for this kind, and a kind that cannot update
// itself. The first is tested before the kind is looked at.
std::expected<std::reference_wrapper<const PlatformInfo>, std::string> platform_installer(
    const VersionManifest& m, LinuxKind kind) {
  const auto& builds = m.linux_builds;
  if (!builds || (!builds->deb && !builds->rpm && !builds->appimage)) {
    return std::unexpected(fmt::format("{} has no Linux build in the manifest.", m.version));
  }
  auto pick = [&](const std::optional<PlatformInfo>& info,
                  std::string_view label) -> std::expected<std::reference_wrapper<const PlatformInfo>, std::string> {
    if (info) return std::cref(*info);
    return std::unexpected(fmt::format("{} is out, but its Linux {} is not published yet.", m.version, label));
  };
  switch (kind) {
    case LinuxKind::Deb: return pick(builds->deb, ".deb");
    case LinuxKind::Rpm: return pick(builds->rpm, ".rpm");
    case LinuxKind::AppImage: return pick(builds->appimage, "AppImage");
    case LinuxKind::Unknown: break;
  }
  return std::unexpected(fmt::format(
      "{} is out. This copy was not installed from the .deb, .rpm or AppImage, so it cannot update itself: "
      "install {} the way you installed this one.",
      m.version, m.version));
}

// Returns the manifest with version set to the one the package for kind carries, so that a rebuilt
// package of the same release compares as newer. Run it once per parsed manifest: if only
// m.version supplies the base, a second pass could turn 1.4.0-2 into 1.4.0-2-2. With no package
// for kind, the version comes from the "linux" entry or stays as it was.
VersionManifest linux_revisioned(VersionManifest m, LinuxKind kind) {
  const PlatformInfo* installer = nullptr;
  if (m.linux_builds) {
    if (kind == LinuxKind::Deb && m.linux_builds->deb) installer = &*m.linux_builds->deb;
    if (kind == LinuxKind::Rpm && m.linux_builds->rpm) installer = &*m.linux_builds->rpm;
    if (kind == LinuxKind::AppImage && m.linux_builds->appimage) installer = &*m.linux_builds->appimage;
  }
  std::optional<std::string> file_version;
  std::optional<std::uint32_t> file_revision;
  if (installer) {
    std::string name = installer->installer_filename.value_or("");
    // Without a file name, the part of the URL after its last slash stands in for it.
    if (!installer->installer_filename) {
      const auto& url = installer->installer_url;
      name = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    }
    // Both prefixes are 14 characters long, separator included, which is the offset where the
    // version starts. Any other name leaves the file version and revision unset.
    if (name.size() >= 14 && (name.starts_with("Velk.Tessaren_") || name.starts_with("Velk.Tessaren-"))) {
      std::string_view rest = std::string_view(name).substr(14);
      std::size_t at = 0;
      std::string dotted;
      bool ok = true;
      // Reads exactly three runs of digits joined by dots. From "1.4.0-2_amd64.deb" this takes
      // "1.4.0" and leaves at on the "-".
      for (int run = 0; run < 3 && ok; ++run) {
        std::size_t digits = at;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == at) ok = false;
        dotted += (run ? "." : "") + std::string(rest.substr(at, digits - at));
        at = digits;
        if (ok && run < 2) {
          if (at < rest.size() && rest[at] == '.') ++at;
          else ok = false;
        }
      }
      std::optional<std::string> revision_text;
      // A "-" must lead to digits, here the revision 2. "1.4.0-beta" clears ok, which discards the
      // version read from the name as well.
      if (ok && at < rest.size() && rest[at] == '-') {
        std::size_t digits = at + 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == at + 1) ok = false;
        revision_text = std::string(rest.substr(at + 1, digits - at - 1));
        at = digits;
      }
      // The version has to end at the end of the name, a "_" or a "."; "1.4.0rc1" is refused
      // rather than read as 1.4.0.
      if (ok && at < rest.size() && rest[at] != '_' && rest[at] != '.') ok = false;
      if (ok) {
        file_version = dotted;
        if (revision_text) {
          std::uint32_t value = 0;
          auto [end, error] = std::from_chars(revision_text->data(), revision_text->data() + revision_text->size(), value);
          // A revision that does not fit 32 bits stays unset, while the version from the same name
          // is still used.
          if (error == std::errc() && end == revision_text->data() + revision_text->size()) file_revision = value;
        }
      }
    }
  }
  std::string base_version = m.version;
  // The version in the "linux" entry wins, then the one in the file name, then the manifest's
  // general version. Blank text in the entry counts as not given.
  if (m.linux_builds && m.linux_builds->version && !base::trim(*m.linux_builds->version).empty()) {
    base_version = std::string(base::trim(*m.linux_builds->version));
  } else if (file_version) {
    base_version = *file_version;
  }
  // A revision stated in the manifest outranks the one in the file name. Revisions 0 and 1 add no
  // suffix, in line with own_update_version.
  std::optional<std::uint32_t> revision = installer && installer->revision ? installer->revision : file_revision;
  m.version = revision && *revision >= 2 ? fmt::format("{}-{}", base_version, *revision) : base_version;
  return m;
}

// Reduces a URL to scheme and authority in lower case, so two results can be compared as plain
// text. A port stays as written: a URL that spells out its default port differs from one that
// omits it. Other schemes, an empty authority and one with an "@" give nullopt.
std::optional<std::string> url_origin(std::string_view url) {
  const auto marker = url.find("://");
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string scheme = base::to_lower(url.substr(0, marker));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(marker + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return scheme + "://" + base::to_lower(authority);
}

}  // namespace td::updater
