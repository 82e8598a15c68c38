#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/text.h"
#include "support/requirement.h"
#include "support/run_on_tasks.h"
#include "syscare/conditions.h"
#include "syscare/checks.h"
#include "syscare_test_support.h"

// The GNOME Software stamp with the real gsettings, on the keyfile backend in the test's own
// configuration folder and a schema the test compiles (org.gnome.software.gschema.xml).

namespace td::syscare {
namespace {

std::string stored_stamp() {
  auto read = base::run(base::ChildLaunch{.argv = {"/usr/bin/gsettings", "get", "org.gnome.software", "check-timestamp"}},
                        std::chrono::seconds(10));
  return read ? std::string(base::trim(read->out)) : std::string();
}

TEST(GnomeSoftwareStamp, MovesForwardToTheListsTimeOnly) {
  if (!std::filesystem::exists("/usr/bin/gsettings") || !std::filesystem::exists("/usr/bin/glib-compile-schemas")) {
    TD_REQUIREMENT_MISSING() << "needs gsettings and glib-compile-schemas (libglib2.0-bin)";
  }
  test::StandInHost host;
  const auto schemas = host.root() / "schemas";
  std::filesystem::create_directories(schemas);
  std::filesystem::copy_file(TD_SOURCE_DIR "/tests/syscare/org.gnome.software.gschema.xml",
                             schemas / "org.gnome.software.gschema.xml");
  auto compiled = base::run(base::ChildLaunch{.argv = {"/usr/bin/glib-compile-schemas", schemas.string()}},
                            std::chrono::seconds(30));
  ASSERT_TRUE(compiled && compiled->success());
  ::setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  HostPaths paths = host.paths();
  paths.gsettings = "/usr/bin/gsettings";
  host.use(paths);
  // Package lists refreshed 1000 s ago.
  const std::string list = paths.apt_lists + "/deb.debian.org_dists_stable_InRelease";
  host.file(list);
  const auto lists_time = static_cast<std::int64_t>(now_secs(base::system_clock())) - 1000;
  struct utimbuf times {static_cast<time_t>(lists_time), static_cast<time_t>(lists_time)};
  ASSERT_EQ(::utime(list.c_str(), &times), 0);
  EXPECT_EQ(stored_stamp(), "int64 0");
  test::run_on_tasks(sync_gnome_software_check(host.care()));
  const std::string after = stored_stamp();
  // The lists' time, give or take the second the check took.
  const auto written = std::stoll(after.substr(after.find(' ') + 1));
  EXPECT_GE(written, lists_time - 1);
  EXPECT_LE(written, lists_time + 1);
  // An older lists time than the stored stamp: nothing is written.
  const auto older = lists_time - 5000;
  struct utimbuf back {static_cast<time_t>(older), static_cast<time_t>(older)};
  ASSERT_EQ(::utime(list.c_str(), &back), 0);
  test::run_on_tasks(sync_gnome_software_check(host.care()));
  EXPECT_EQ(stored_stamp(), after);
  ::unsetenv("GSETTINGS_SCHEMA_DIR");
  ::unsetenv("GSETTINGS_BACKEND");
}

}  // namespace
}  // namespace td::syscare
