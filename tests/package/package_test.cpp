// The Debian package scripts/package.sh made of this build (tests/package/CMakeLists.txt): its name,
// its files with their modes and owners, the helper the program carries, the desktop entry, an
// install into a private root folder with dpkg (maintainer scripts included), and lintian.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/text.h"
#include "helper/root_helper_script.h"
#include "support/requirement.h"
#include "workspace/runtime/host_preparation.h"

namespace td {
namespace {

namespace fs = std::filesystem;

const fs::path kPackageDir = TD_PACKAGE_DIR;
const std::string kLegacyHelper = std::string(base::host::kLegacyHelperPath);
const std::string kRule = "/etc/sudoers.d/velk-tessaren";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

base::ChildResult run(std::vector<std::string> argv) {
  auto r = base::run({.argv = std::move(argv)});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : base::ChildResult{};
}

bool have(const std::string& program) { return run({"sh", "-c", "command -v " + program + " >/dev/null"}).success(); }

fs::path package() { return kPackageDir / workspace::package_file_name(); }

// A temporary folder of the test's own, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/td-package-test-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

struct Entry {
  std::string mode;
  std::string owner;
  std::string target;  // of a symbolic link
};

// "dpkg-deb -c": path (without the leading "."), mode and owner of every entry.
std::map<std::string, Entry> contents(const fs::path& deb) {
  std::map<std::string, Entry> out;
  auto listed = run({"dpkg-deb", "-c", deb.string()});
  EXPECT_TRUE(listed.success()) << listed.err;
  std::istringstream lines(listed.out);
  // drwxr-xr-x root/root         0 2026-12-19 17:06 ./usr/  (and "./a -> b" for links)
  const std::regex line(R"(^(\S+) (\S+) +\d+ \S+ \S+ \.(/\S*)(?: -> (\S+))?$)");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out[m[3]] = {m[1], m[2], m[4]};
    else ADD_FAILURE() << "unread line of dpkg-deb -c: " << l;
  }
  return out;
}

TEST(DebianPackage, IsNamedForThisVersionAndHoldsEveryPathWithItsModeAndOwner) {
  // The script printed the package's path last, and the name follows the installer names the
  // updater reads: Velk.Tessaren_<x.y.z>-<revision>_<arch>.deb.
  const std::string printed(base::trim(read_file(kPackageDir / "printed")));
  EXPECT_EQ(printed, package().string());
  const std::regex name(R"(Velk\.Tessaren_(\d+\.\d+\.\d+)-(\d+)_(amd64|arm64)\.deb)");
  std::smatch m;
  const std::string file = package().filename().string();
  ASSERT_TRUE(std::regex_match(file, m, name)) << file;
  EXPECT_EQ(m[1], base::build_info().version);
  ASSERT_TRUE(fs::is_regular_file(package()));

  const auto listed = contents(package());
  struct Want {
    std::string path;
    std::string mode;
    std::string target = "";
  };
  const std::vector<Want> wanted = {
      {std::string(workspace::kPackagedProgram), "-rwxr-xr-x"},
      {std::string(base::host::kHelperPath), "-rwxr-xr-x"},
      {kLegacyHelper, "lrwxrwxrwx", "tessaren-workspace"},
      {"/usr/lib/velk-tessaren/whisper/whisper-cli", "-rwxr-xr-x"},
      {"/usr/share/applications/velk-tessaren.desktop", "-rw-r--r--"},
      {"/usr/share/icons/hicolor/128x128/apps/velk-tessaren.png", "-rw-r--r--"},
      {"/usr/share/doc/velk-tessaren/copyright", "-rw-r--r--"},
      {"/usr/share/doc/velk-tessaren/changelog.Debian.gz", "-rw-r--r--"},
  };
  for (const auto& w : wanted) {
    SCOPED_TRACE(w.path);
    auto it = listed.find(w.path);
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->second.mode, w.mode);
    EXPECT_EQ(it->second.target, w.target);
  }
  for (const auto& [path, entry] : listed) {
    SCOPED_TRACE(path);
    // Everything root's; nothing in /etc (the rule is the maintainer scripts' work), no libraries
    // of its own.
    EXPECT_EQ(entry.owner, "root/root");
    EXPECT_TRUE(path == "/" || path.starts_with("/usr/"));
    EXPECT_EQ(path.find(".so"), std::string::npos);
    if (entry.mode.starts_with('d')) {
      EXPECT_EQ(entry.mode, "drwxr-xr-x");
    }
  }
}

TEST(DebianPackage, CarriesTheProgramsHelperDesktopEntryAndDependencies) {
  TempDir tree;
  ASSERT_FALSE(tree.path.empty());
  auto unpacked = run({"dpkg-deb", "-x", package().string(), tree.path.string()});
  ASSERT_TRUE(unpacked.success()) << unpacked.err;
  // The same bytes the program installs, so the program's version check finds the helper current.
  EXPECT_EQ(read_file(tree.path / fs::path(base::host::kHelperPath).relative_path()), helper::root_helper_script());
  EXPECT_EQ(read_file(tree.path / "usr/share/icons/hicolor/128x128/apps/velk-tessaren.png"),
            read_file(TD_SOURCE_DIR "/src/app/resources/icon.png"));

  const std::string entry = read_file(tree.path / "usr/share/applications/velk-tessaren.desktop");
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nExec=velk-tessaren %u\n",
                           "\nIcon=velk-tessaren\n", "\nMimeType=x-scheme-handler/tessaren;\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line << " in\n" << entry;
  }

  auto field = [](const std::string& name) {
    auto r = run({"dpkg-deb", "-f", package().string(), name});
    return std::string(base::trim(r.out));
  };
  EXPECT_EQ(field("Package"), "velk-tessaren");
  EXPECT_EQ(field("Version"), base::build_info().version + std::string("-") +
                                  std::regex_replace(workspace::package_file_name(), std::regex(R"(^.*-(\d+)_.*$)"), "$1"));
  const std::string depends = ", " + field("Depends") + ",";
  // The libraries the program links, as the archive names them, and the machine tools.
  for (const char* dep : {" libc6 (", " libgtk-3-0 (", " libwebkit2gtk-4.1-0 (", " libcurl4 (", " systemd-container,",
                          " sudo,"}) {
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
  }
  // The group a user joins is named where the administrator reads it.
  EXPECT_NE(field("Description").find("adduser <user> velk-tessaren"), std::string::npos);
}

// dpkg installs into a root folder of the test's own: the files land there, and the maintainer
// scripts (run without a chroot, with DPKG_ROOT naming that folder) make the group and the sudoers
// rule there. This computer's /etc is read before and after, never written.
TEST(DebianPackage, InstallsIntoAPrivateRootWithItsGroupAndSudoersRule) {
  if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "dpkg installs root-owned files; the test needs root";
  for (const char* tool : {"dpkg", "visudo", "groupadd"}) {
    if (!have(tool)) TD_REQUIREMENT_MISSING() << "needs " << tool;
  }
  const std::string host_group = read_file("/etc/group");
  const bool host_rule = fs::exists(kRule);

  TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  const fs::path root = temp.path / "root";
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  fs::create_directories(root / "etc");
  for (const char* f : {"var/lib/dpkg/status", "var/lib/dpkg/available"}) std::ofstream(root / f).flush();
  std::ofstream(root / "etc/group") << "root:x:0:\n";
  std::ofstream(root / "etc/gshadow") << "root:*::\n";
  // The icon theme's cache, which the maintainer scripts refresh (they make none of their own).
  const fs::path icon_cache = root / "usr/share/icons/hicolor/icon-theme.cache";
  const bool icon_tool = have("gtk-update-icon-cache");
  fs::create_directories(icon_cache.parent_path());
  std::ofstream(icon_cache).flush();
  const std::vector<std::string> dpkg = {"dpkg", "--root=" + root.string(), "--log=" + (temp.path / "dpkg.log").string(),
                                         "--force-depends", "--force-script-chrootless"};
  auto with = [&dpkg](std::vector<std::string> args) {
    std::vector<std::string> argv = dpkg;
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return std::make_tuple(st.st_mode & 07777, st.st_uid, st.st_gid);
  };
  const fs::path rule = root / fs::path(kRule).relative_path();
  const std::string group(workspace::kPackageGroup);

  // Twice: a reinstall finds its group and writes the same rule.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto installed = with({"--install", package().string()});
    ASSERT_TRUE(installed.success()) << installed.out << installed.err;
    EXPECT_EQ(read_file(root / fs::path(base::host::kHelperPath).relative_path()), helper::root_helper_script());
    EXPECT_EQ(mode_of(root / fs::path(base::host::kHelperPath).relative_path()), std::make_tuple(0755u, 0u, 0u));
    EXPECT_TRUE(fs::exists(root / fs::path(workspace::kPackagedProgram).relative_path()));

    const std::string groups = read_file(root / "etc/group");
    EXPECT_TRUE(std::regex_search(groups, std::regex("^root:x:0:\n" + group + ":x:\\d+:\n$"))) << groups;

    // The host preparation's rule, for the group's members.
    EXPECT_EQ(read_file(rule), "# Velk Tessaren: lets %" + group + " manage the Velk-Workspace machine through this one helper.\n"
                               "%" + group + " ALL=(root) NOPASSWD: " + std::string(base::host::kHelperPath) + "\n"
                               "%" + group + " ALL=(root) NOPASSWD: " + kLegacyHelper + "\n");
    EXPECT_EQ(mode_of(rule), std::make_tuple(0440u, 0u, 0u));
    auto checked = run({"visudo", "-cf", rule.string()});
    EXPECT_TRUE(checked.success()) << checked.out << checked.err;
    if (icon_tool) {
      EXPECT_NE(read_file(icon_cache).find("velk-tessaren"), std::string::npos);
    }
    // Nothing left of the rule's temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(rule.parent_path()), fs::directory_iterator{}), 1);
  }

  auto removed = with({"--remove", "velk-tessaren"});
  ASSERT_TRUE(removed.success()) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(root / fs::path(base::host::kHelperPath).relative_path()));
  EXPECT_TRUE(fs::exists(rule));
  if (icon_tool) {
    EXPECT_EQ(read_file(icon_cache).find("velk-tessaren"), std::string::npos);
  }
  auto purged = with({"--purge", "velk-tessaren"});
  ASSERT_TRUE(purged.success()) << purged.out << purged.err;
  EXPECT_FALSE(fs::exists(rule));
  // The group stays with whoever the administrator added to it.
  EXPECT_NE(read_file(root / "etc/group").find("\n" + group + ":x:"), std::string::npos);

  EXPECT_EQ(read_file("/etc/group"), host_group);
  EXPECT_EQ(fs::exists(kRule), host_rule);
}

// What it cannot package ends it before it builds or writes anything.
TEST(DebianPackage, ScriptRefusesWhatItCannotPackage) {
  TempDir empty;
  ASSERT_FALSE(empty.path.empty());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown argument", {"--fast"}, 2,
       "package: unknown argument --fast (usage: scripts/package.sh [--build-dir DIR] [--out DIR])\n"},
      {"a build without the program", {"--build-dir", empty.path.string()}, 1,
       "package: " + empty.path.string() + "/src/entry/velk-tessaren is missing; build the velk-tessaren target first\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"bash", TD_SOURCE_DIR "/scripts/package.sh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_TRUE(fs::is_empty(empty.path));
}

TEST(DebianPackage, PassesLintianWithoutErrors) {
  if (!have("lintian")) TD_REQUIREMENT_MISSING() << "needs lintian (apt-get install -y lintian)";
  auto checked = run({"lintian", "--fail-on", "error", "--no-tag-display-limit", package().string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  // The warnings, for the record.
  std::cout << checked.out;
}

}  // namespace
}  // namespace td
