// Staging a 200 MB installer from a release service stand-in over HTTPS on loopback: the hash is
// taken while the body arrives, against sha256sum of the staged file afterwards (the ratio of the
// two), and the peak memory the stage added. A plain harness: one multi-second measurement.
// Usage: bench_staging [megabytes]   (default 200)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/sha256.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "core/telemetry/telemetry.h"
#include "updater/engine/engine.h"
#include "workspace/wiki_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace td;
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
  testing_support::TempDir dir;
  testing_support::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  testing_support::ScopedEnv appdata("APPDATA", (dir.path() / "config").string());
  workspace::testing::WikiStandIn release(dir.path() / "release");
  testing_support::ScopedEnv ca("TD_TEST_CA_BUNDLE", release.ca_file().string());

  // The installer is made and hashed outside this process, so that the peak memory measured below
  // is the stage's own.
  const fs::path installer = release.root() / "Tessaren.AppImage";
  base::ChildLaunch make{.argv = {"head", "-c", std::to_string(megabytes << 20), "/dev/urandom"},
                         .stdout_mode = base::OutputMode::file,
                         .output_file = installer.string()};
  if (auto made = base::run(make); !made || !made->success()) {
    fmt::print(stderr, "could not make the installer\n");
    return 1;
  }
  auto first_sum = base::run({.argv = {"sha256sum", "--", installer.string()}});
  if (!first_sum || first_sum->out.size() < 64) return 1;
  const std::string sha = first_sum->out.substr(0, 64);
  updater::PlatformInfo info;
  info.installer_url = release.base_url() + "/Tessaren.AppImage";
  info.installer_sha256 = sha;
  info.installer_size = static_cast<std::uint64_t>(megabytes) << 20;

  updater::InstallHost appimage = updater::system_install_host();
  appimage.kind = [] { return updater::LinuxKind::AppImage; };
  const workspace::ServiceWaits waits({.clock = td::base::system_clock()});
  // The download runs no machine command and reports no stage anyone reads: the program's runner
  // and a sender of the bench's own.
  telemetry::Sender telemetry(td::base::system_clock());
  updater::Updater staging({.clock = td::base::system_clock(),
                            .waits = waits,
                            .runner = workspace::program_runner(),
                            .telemetry = telemetry,
                            .host = std::move(appimage)});
  auto app = std::make_shared<shell::RecordingAppShell>();
  const long rss_before = peak_rss_kib();
  const auto start = Clock::now();
  auto staged = staging.download_verified(app, info, "1.0.771", updater::DownloadFor::stage);
  const double stage_seconds = seconds_since(start);
  const long rss_after = peak_rss_kib();
  if (!staged) {
    fmt::print(stderr, "staging failed: {}\n", staged.error());
    return 1;
  }
  const auto hash_start = Clock::now();
  auto summed = base::run({.argv = {"sha256sum", "--", staged->path.string()}});
  const double sum_seconds = seconds_since(hash_start);
  const bool same = summed && summed->out.starts_with(sha);
  fmt::print("staging {} MB over https (download, hash while receiving, private write): {:.2f} s\n", megabytes,
             stage_seconds);
  fmt::print("sha256sum of the staged file afterwards: {:.2f} s ({})\n", sum_seconds, same ? "same digest" : "DIFFERENT");
  fmt::print("ratio stage / sha256sum: {:.2f}\n", stage_seconds / sum_seconds);
  fmt::print("peak RSS added by the stage: {} MiB\n", (rss_after - rss_before) / 1024);
  return same ? 0 : 1;
}
