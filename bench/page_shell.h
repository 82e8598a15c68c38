#pragma once

// The start every page benchmark shares: a display, a private folder for the log, the settings and
// the shell's data, a quick frame bus (the frames of a closed round's window stay listed for a while;
// a short grace keeps them from padding every probe) and the shell itself.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "webview/frames/frame_bus.h"
#include "support/installed_frame_bus.h"

namespace td::bench {

struct PageShell {
  int rounds = 0;
  std::filesystem::path dir;  // removed by the benchmark when it is done
  td::webview::FrameBusOptions timing;
};

// The rounds come from the first argument (at least 1), else `default_rounds`. None when there is
// no display or the shell cannot start (the reason printed).
// The benchmark's frame bus; start_page_shell gives it the quick limits. Never destroyed: the
// rounds' web views ride on it.
inline td::webview::FrameBusHost& page_bus() {
  static auto* bus = new td::webview::FrameBusHost();
  return *bus;
}

inline std::optional<PageShell> start_page_shell(const char* name, int argc, char** argv, int default_rounds) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "%s needs a display (run it under xvfb-run)\n", name);
    return std::nullopt;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  PageShell started;
  started.rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
  char pattern[] = "/tmp/td-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) return std::nullopt;
  started.dir = dir;
  ::setenv("TD_LOG_PATH", (started.dir / "bench.log").c_str(), 1);
  ::setenv("APPDATA", dir, 1);  // the port file the compose bridge reads stays in here
  td::webview::FrameBusOptions& timing = started.timing;
  timing.live = std::chrono::milliseconds(3000);
  timing.park_release = std::chrono::milliseconds(1000);
  timing.tick = std::chrono::milliseconds(250);
  timing.grace = std::chrono::milliseconds(20);
  page_bus().set_options(timing);
  td::test::frame_bus_slot().install(page_bus().evaluator());
  td::shell::ShellOptions options;
  options.data_dir = started.dir / "data";
  options.cache_dir = started.dir / "cache";
  if (!td::shell::Shell::instance().init(options)) {
    std::fprintf(stderr, "%s: the shell did not start\n", name);
    return std::nullopt;
  }
  return started;
}

}  // namespace td::bench
