// Kills a writer of the set-up step store with SIGKILL at a random moment, again and again, and
// counts how often the file it leaves behind cannot be read as a store (torn or empty writes).
// Usage: bench_setup_store_kill [rounds]   (1,000 by default; uses a scratch APPDATA of its own)

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json_file.h"
#include "core/setup/store/step_state.h"
#include "core/setup/store/step_store.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::string scratch = (std::filesystem::temp_directory_path() / "td-store-kill-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) return 1;
  ::setenv("APPDATA", scratch.c_str(), 1);
  ::setenv("TD_LOG_PATH", (std::filesystem::path(scratch) / "kill.log").c_str(), 1);
  const auto path = td::setup::step_store_path();
  std::mt19937 random(42);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int unreadable = 0;
  int missing = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // A step log's pace: the output grows by one line per write.
      std::string output;
      for (int i = 0;; ++i) {
        output += fmt::format("line {} of a step that writes its output again and again\n", i);
        td::setup::set_step(fmt::format("step-{}", i % 12), td::setup::StepStatus::running, output);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto file = td::base::read_json_file(path);
    if (file.state == td::base::JsonFile::State::missing) {
      ++missing;
    } else if (file.state != td::base::JsonFile::State::ok || !td::setup::read_step_map(file.value)) {
      ++unreadable;
    }
  }
  fmt::print("rounds {}  unreadable {}  never written {}\n", rounds, unreadable, missing);
  std::filesystem::remove_all(scratch);
  return unreadable == 0 ? 0 : 1;
}
