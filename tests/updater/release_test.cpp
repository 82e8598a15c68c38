// The release manifest's reading and writing, the version order, this copy's own version from the
// package tools, the installer choice, the version an installer brings, and origins.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/updater/release.h"

namespace td::updater {
namespace {

// Versions are compared piece by piece as numbers, with the revision after the hyphen as one more
// piece. So 1.0.10 is newer than 1.0.9, which a comparison of text would get wrong.
TEST(VersionOrder, NewerOlderAndEqual) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Missing pieces count as zero, which makes 1.0.770 and 1.0.770-0 equal in both directions. A
  // piece counts by its leading digits: 3+build7 equals 3, while beta and v2 have none and count
  // as 0. That is why 1.2.0-beta equals 1.2.0 and v2 is not newer than 1.
  const std::vector<Case> cases = {
      {"1.0.771", "1.0.770-99", true},  {"1.0.770-62", "1.0.770-62", false}, {"1.0.770", "1.0.770-0", false},
      {"1.0.770-0", "1.0.770", false},  {"1.0.770-62", "1.0.770", true},     {"2", "1.9.9", true},
      {"1.2", "1.2.0.0.1", false},      {"1.2.0.0.1", "1.2", true},          {"v2", "1", false},
      {"1.0.10", "1.0.9", true},        {"1.2.0-beta", "1.2.0", false},      {"1.2.0", "1.2.0-beta", false},
      {"1.0.770.0", "1.0.770", false},  {"abc", "0", false},                 {"3rc1", "2", true},
      {"3+build7", "3", false},         {"1.", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_gt(c.a, c.b), c.newer) << c.a << " > " << c.b;
  // A number too large for 64 bits becomes 0 and does not wrap around to some other value. The
  // piece after it is still read.
  EXPECT_EQ(version_parts("1234567890123456789012345.1"), (std::vector<std::uint64_t>{0, 1})) << "past 64 bits";
  // The blank comes before the digit, so the first piece has no leading digits and counts as 0.
  EXPECT_EQ(version_parts(" 1.2"), (std::vector<std::uint64_t>{0, 2})) << "a leading blank";
  // The empty piece after the last dot is kept as a 0. This does not change the order, as missing
  // pieces count as 0 too.
  EXPECT_EQ(version_parts("1.0."), (std::vector<std::uint64_t>{1, 0, 0})) << "an empty last piece";
}

TEST(Manifest, ReadsWhatItMayAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Both the manifest version and the version are required. The first must be a whole number from
  // 0 that fits in 32 bits, and 4294967296 is one past that. An unknown member is ignored and a
  // null optional one counts as absent. An installer without its hash, a name given twice in one
  // object or text after the end makes the whole manifest unreadable.
  const std::vector<Case> cases = {
      {R"({"manifest_version":1,"version":"1.0.771"})", true},
      {R"({"manifest_version":1})", false},
      {R"({"version":"1.0.771"})", false},
      {R"({"manifest_version":-1,"version":"1"})", false},
      {R"({"manifest_version":1.5,"version":"1"})", false},
      {R"({"manifest_version":4294967296,"version":"1"})", false},
      {R"({"manifest_version":1,"version":1})", false},
      {R"({"manifest_version":1,"version":"1","windows":null})", true},
      {R"({"manifest_version":1,"version":"1","extra":{"deep":[1,2]}})", true},
      {R"({"manifest_version":1,"version":"1","linux":{"deb":{"installer_url":"https://x/a.deb","installer_sha256":"ab","installer_size":-1}}})",
       false},
      {R"({"manifest_version":1,"version":"1","linux":{"deb":{"installer_url":"https://x/a.deb"}}})", false},
      {R"({"manifest_version":1,"version":"1","version":"2"})", false},
      {R"({"manifest_version":1,"version":"1","linux":{"appimage":{"installer_url":"u","installer_sha256":"a","arch":"x","arch":"y"}}})",
       false},
      {R"([{"manifest_version":1,"version":"1"}])", false},
      {R"({"manifest_version":1,"version":"1"} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.readable) << c.text;
  // A platform the manifest does not mention stays empty, and the manifest is still readable.
  EXPECT_FALSE(parse_manifest(R"({"manifest_version":1,"version":"1"})")->windows);
}

TEST(Manifest, WritesEveryMemberInItsOrder) {
  auto m = parse_manifest(
      R"({"manifest_version":2,"version":"1.0.771","scope":"all","linux":{"appimage":{"installer_url":"https://h/a","installer_sha256":"AB","installer_size":5}}})");
  ASSERT_TRUE(m);
  // Absent members are written as null, inside the installer too, and the names come out in
  // alphabetical order. The hash keeps its capital letters, so code that compares hashes cannot
  // count on small ones.
  EXPECT_EQ(manifest_json(*m).dump(),
            R"({"changelog_url":null,"fleet_url":null,"linux":{"appimage":{"arch":null,"installer_filename":null,)"
            R"("installer_sha256":"AB","installer_size":5,"installer_url":"https://h/a","revision":null},"deb":null,)"
            R"("rpm":null,"version":null},"macos":null,"manifest_version":2,"min_supported_notice":null,)"
            R"("min_supported_version":null,"minimum_required":null,"released_at":null,"scope":"all",)"
            R"("version":"1.0.771","windows":null})");
  // The written form reads back the same.
  EXPECT_EQ(manifest_json(*parse_manifest(manifest_json(*m).dump())), manifest_json(*m));
}

// Answers the package tools as a table: an argument list to its output (no entry: the program
// failed).
InstallProbe probe_answering(std::map<std::vector<std::string>, std::string> answers, std::string exe = "/usr/bin/velk-tessaren",
                             std::optional<std::string> appimage = std::nullopt) {
  // The lambdas hold their own copies of the table and the paths, so the probe may outlive the
  // arguments it was made from.
  return InstallProbe{
      .exe_path = [exe] { return exe; },
      .env = [appimage](const char* name) -> std::optional<std::string> {
        // Compares the text of the name; comparing the two pointers would not do that.
        if (std::string_view(name) == "APPIMAGE") return appimage;
        return std::nullopt;
      },
      .run = [answers](const std::vector<std::string>& argv) -> std::optional<std::string> {
        // The whole argument list has to match. One changed option in the code under test looks
        // like a program that failed.
        auto it = answers.find(argv);
        if (it == answers.end()) return std::nullopt;
        return it->second;
      },
  };
}

std::map<std::vector<std::string>, std::string> deb_reporting(const std::string& version) {
  // Two steps as with the real tool: the first query names the package that owns the program file,
  // the second asks for the version of that package.
  return {{{"dpkg-query", "-S", "/usr/bin/velk-tessaren"}, "velk-tessaren: /usr/bin/velk-tessaren"},
          {{"dpkg-query", "-W", "-f=${Version}", "velk-tessaren"}, version}};
}

TEST(OwnVersion, FromTheInstalledPackageOrTheBuildRevision) {
  struct Case {
    LinuxKind kind;
    std::string app_version;
    std::string package;
    std::string own;
  };
  // The package's version counts only when it is the program's own version, optionally with a
  // revision. 1.0.771-3 does not match 1.0.770, and 1.0.770-5 does not match 1.0.77 although it
  // begins with the same characters, so both fall back to the build revision 62. Revision 1 is
  // left out. From 12.fc40 the 12 is taken, while 12a and a number past 32 bits are turned down.
  const std::vector<Case> cases = {
      {LinuxKind::Deb, "1.0.770", "1.0.770", "1.0.770"},       {LinuxKind::Deb, "1.0.770", "1.0.770-1", "1.0.770"},
      {LinuxKind::Deb, "1.0.770", "1.0.770-7", "1.0.770-7"},   {LinuxKind::Deb, "1.0.770", "1.0.771-3", "1.0.770-62"},
      {LinuxKind::Deb, "1.0.77", "1.0.770-5", "1.0.77-62"},    {LinuxKind::Rpm, "1.0.770", "1.0.770-12.fc40", "1.0.770-12"},
      {LinuxKind::Rpm, "1.0.770", "1.0.770-12a", "1.0.770-62"}, {LinuxKind::Rpm, "1.0.770", "1.0.770-99999999999", "1.0.770-62"},
      {LinuxKind::AppImage, "1.0.770", "1.0.770-7", "1.0.770-62"},
  };
  for (const auto& c : cases) {
    auto answers = deb_reporting(c.package);
    // Both tools know the same version here, so only the kind decides which is asked. The AppImage
    // row shows that it uses neither.
    answers[{"rpm", "-qf", "--qf", "%{VERSION}-%{RELEASE}", "/usr/bin/velk-tessaren"}] = c.package;
    EXPECT_EQ(own_update_version(c.app_version, c.kind, probe_answering(answers), 62), c.own)
        << kind_text(c.kind) << " " << c.package;
  }
  // With an empty table the queries fail, and the build revision is used instead.
  EXPECT_EQ(own_update_version("1.0.770", LinuxKind::Deb, probe_answering({}), 62), "1.0.770-62") << "no dpkg-query";
}

TEST(InstallKind, FromThePathTheQueriesAndAppImage) {
  // The answer is just x, because for the kind it matters only that the query succeeds, not what
  // it prints.
  const auto dpkg = std::map<std::vector<std::string>, std::string>{{{"dpkg-query", "-S", "/usr/bin/velk-tessaren"}, "x"}};
  const auto rpm = std::map<std::vector<std::string>, std::string>{{{"rpm", "-qf", "/usr/bin/velk-tessaren"}, "x"}};
  auto both = dpkg;
  both.insert(rpm.begin(), rpm.end());
  // Linux adds this ending to the program's path once its file has been replaced, as an update
  // does. The table knows only the plain path, so the ending has to be cut off before the query.
  EXPECT_EQ(detect_install_kind(probe_answering(dpkg, "/usr/bin/velk-tessaren (deleted)")), LinuxKind::Deb);
  EXPECT_EQ(detect_install_kind(probe_answering(rpm)), LinuxKind::Rpm);
  // When both tools claim the file, dpkg wins.
  EXPECT_EQ(detect_install_kind(probe_answering(both)), LinuxKind::Deb);
  // The table has no entry for this path, so a program outside the packaged place stays unknown
  // although a package is installed.
  EXPECT_EQ(detect_install_kind(probe_answering(dpkg, "/opt/other/velk-tessaren")), LinuxKind::Unknown);
  // APPIMAGE wins over a package that owns the same path.
  EXPECT_EQ(detect_install_kind(probe_answering(dpkg, "/usr/bin/velk-tessaren", "/home/u/T.AppImage")), LinuxKind::AppImage);
  // A value of blanks alone counts as not set.
  EXPECT_EQ(detect_install_kind(probe_answering({}, "/usr/bin/velk-tessaren", "   ")), LinuxKind::Unknown);
}

TEST(InstallerChoice, ByKindWithTheTextsForThePerson) {
  auto only_appimage = *parse_manifest(
      R"({"manifest_version":1,"version":"1.0.771","linux":{"appimage":{"installer_url":"https://h/a","installer_sha256":"ab"}}})");
  auto empty_linux = *parse_manifest(R"({"manifest_version":1,"version":"1.0.771","linux":{}})");
  EXPECT_EQ(platform_installer(only_appimage, LinuxKind::AppImage)->get().installer_url, "https://h/a");
  // The installer is missing but the version is known, so the text can still tell the person which
  // version is out.
  EXPECT_EQ(platform_installer(only_appimage, LinuxKind::Deb).error(),
            "1.0.771 is out, but its Linux .deb is not published yet.");
  EXPECT_EQ(platform_installer(only_appimage, LinuxKind::Rpm).error(),
            "1.0.771 is out, but its Linux .rpm is not published yet.");
  EXPECT_EQ(platform_installer(only_appimage, LinuxKind::Unknown).error(),
            "1.0.771 is out. This copy was not installed from the .deb, .rpm or AppImage, so it cannot update "
            "itself: install 1.0.771 the way you installed this one.");
  // A manifest without a single Linux build gives the same text for each kind. That check comes
  // before the one for the kind, or an unknown copy would be told to install something that does
  // not exist.
  for (auto kind : {LinuxKind::Deb, LinuxKind::Rpm, LinuxKind::AppImage, LinuxKind::Unknown}) {
    EXPECT_EQ(platform_installer(empty_linux, kind).error(), "1.0.771 has no Linux build in the manifest.");
  }
}

TEST(InstallerVersion, FromTheLinuxVersionTheFileNameAndTheRevision) {
  struct Case {
    const char* deb;  // the deb installer's members
    const char* linux_version;
    const char* version;
  };
  // The version comes from the linux member, then the file name, then the manifest. The revision
  // comes from its own member, then the file name. So version 1.2.4 with a file named 1.2.3-4
  // gives 1.2.4-4, and a given revision 7 replaces the 4. Revision 1 is not written. 1.2 has too
  // few parts to be read from a name, which leaves 9.9.9, and a revision that is too large is
  // dropped while its version stays.
  const std::vector<Case> cases = {
      {R"("installer_url":"https://h/Velk.Tessaren_1.2.3-4_amd64.deb")", nullptr, "1.2.3-4"},
      {R"("installer_url":"https://h/x","installer_filename":"Velk.Tessaren_1.2.3-4_amd64.deb","revision":1)", nullptr, "1.2.3"},
      {R"("installer_url":"https://h/Velk.Tessaren_1.2.3-4_amd64.deb","revision":7)", nullptr, "1.2.3-7"},
      {R"("installer_url":"https://h/Velk.Tessaren_1.2.3-4_amd64.deb")", "1.2.4", "1.2.4-4"},
      {R"("installer_url":"https://h/Velk.Tessaren-1.2.3.x86_64.rpm")", nullptr, "1.2.3"},
      {R"("installer_url":"https://h/Velk.Tessaren_1.2_amd64.deb")", nullptr, "9.9.9"},
      {R"("installer_url":"https://h/odd-name.deb")", "1.2.5", "1.2.5"},
      {R"("installer_url":"https://h/Velk.Tessaren_1.2.3-99999999999_amd64.deb")", nullptr, "1.2.3"},
  };
  for (const auto& c : cases) {
    // Puts the manifest together from the row. The linux version is added only when there is one,
    // and the three closing braces end the deb, the linux part and the manifest.
    std::string text = std::string(R"({"manifest_version":1,"version":"9.9.9","linux":{)") +
                       (c.linux_version ? std::string(R"("version":")") + c.linux_version + "\"," : "") +
                       R"("deb":{)" + c.deb + R"(,"installer_sha256":"ab"}}})";
    auto m = parse_manifest(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(linux_revisioned(*m, LinuxKind::Deb).version, c.version) << text;
    // An unknown kind has no installer of its own, so neither a file name nor a revision is used:
    // only the linux version or the manifest's remains.
    EXPECT_EQ(linux_revisioned(*m, LinuxKind::Unknown).version, c.linux_version ? c.linux_version : "9.9.9");
  }
}

TEST(Origins, OfHttpAddressesWithoutUserInformation) {
  // Scheme and host are put in small letters, and the path, query and fragment are cut off. A port
  // that is written stays, even 443 for https. An address with a user name, another scheme, no
  // host or no scheme has no origin at all.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"HTTPS://Wiki.Example.COM/x", "https://wiki.example.com"},
      {"https://h.example?x=1", "https://h.example"},
      {"https://h.example#top", "https://h.example"},
      {"https://h.example:443/a", "https://h.example:443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://user:pw@h.example/x", std::nullopt},
      {"ftp://h.example/x", std::nullopt},
      {"https:///x", std::nullopt},
      {"h.example/x", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

}  // namespace
}  // namespace td::updater
