// Image verification throughput against the system's sha256sum on the same file.
// Usage: bench_sha256 [file]   (default: the cached test workspace image)
// Run it on an optimised build; the file is read once first so both read from the page cache.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "workspace/image/image_source.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs sha256sum once; returns its digest and wall time.
std::pair<std::string, double> run_sha256sum(const std::filesystem::path& file) {
  const std::string command = fmt::format("sha256sum -- '{}'", file.string());
  auto start = Clock::now();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  char digest[65] = {};
  if (pipe == nullptr || std::fscanf(pipe, "%64s", digest) != 1) digest[0] = 0;
  if (pipe != nullptr) ::pclose(pipe);
  return {digest, seconds_since(start)};
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path file;
  if (argc > 1) {
    file = argv[1];
  } else {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/var/cache/tessaren-test/workspace-image", ec)) {
      if (entry.path().extension() == ".gz") file = entry.path();
    }
  }
  if (!std::filesystem::is_regular_file(file) || file.string().find('\'') != std::string::npos) {
    fmt::print(stderr, "no such file (or a quote in its name): {}\n", file.string());
    return 2;
  }
  const auto size_mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  const std::string digest = run_sha256sum(file).first;
  if (digest.size() != 64) {
    fmt::print(stderr, "sha256sum gave no digest\n");
    return 2;
  }
  constexpr int kRounds = 5;
  double ours = 0, theirs = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    if (!td::workspace::verify_tarball_sha256(file, digest)) {
      fmt::print(stderr, "verification failed\n");
      return 1;
    }
    ours += seconds_since(start);
    theirs += run_sha256sum(file).second;
  }
  ours /= kRounds;
  theirs /= kRounds;
  fmt::print("{:.1f} MB: verify_tarball_sha256 {:.3f} s ({:.0f} MB/s), sha256sum {:.3f} s ({:.0f} MB/s), ratio {:.2f}\n",
             size_mb, ours, size_mb / ours, theirs, size_mb / theirs, ours / theirs);
  return 0;
}
