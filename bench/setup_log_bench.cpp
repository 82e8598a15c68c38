// One line of a set-up step's live log when the step's output already holds 2,000 lines: the log
// masks the line, stores the whole output in the step store (the file rewritten whole, flushed
// and renamed) and sends the event; beside it, a plain append of the same line to a file.
// Run with APPDATA pointing at a scratch folder (the store lands in it).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/dirs.h"
#include "setup/cascade/step_log.h"

namespace {

const std::string kLine = "    Unpacking xz-utils (5.4.1-0.2) over (5.4.1-0.2) ... 1234 kB of 5678 kB, 21% done";

void BM_StepLogLineOn2000Lines(benchmark::State& state) {
  td::setup::WslStepLog log("bench-step", nullptr, td::base::system_clock());
  for (int i = 0; i < 2000; ++i) log.log(fmt::format("{} #{}", kLine, i));
  for (auto _ : state) log.log(kLine);
  state.counters["output_kB"] = static_cast<double>(log.lines().size() * kLine.size()) / 1024;
}
BENCHMARK(BM_StepLogLineOn2000Lines)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_PlainAppend(benchmark::State& state) {
  const auto path = td::base::dirs_path("bench-plain.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line = kLine + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  std::filesystem::remove(path);
}
BENCHMARK(BM_PlainAppend)->Unit(benchmark::kMicrosecond);

}  // namespace
