// Where the toolkit is called: only the shell and the web views call GTK, GDK and WebKit, and
// every source file of theirs that does stops a debug build when it runs off the main thread. The
// line of every call outside them, and every such file without the check, shows here.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace td::shell {
namespace {

namespace fs = std::filesystem;

// A use of the toolkit's functions or of its widget and web view types: the name starts where no
// identifier goes on before it.
bool calls_toolkit(std::string_view line) {
  for (const std::string_view name : {"gtk_", "gdk_", "webkit_", "GtkWidget", "WebKitWebView"}) {
    for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
      const unsigned char before = at == 0 ? ' ' : static_cast<unsigned char>(line[at - 1]);
      if (!std::isalnum(before) && before != '_') return true;
    }
  }
  return false;
}

struct SourceFile {
  std::string relative;  // below src/
  std::vector<std::string> lines;
};

std::vector<SourceFile> sources() {
  const fs::path root = fs::path(TD_SOURCE_DIR) / "src";
  std::vector<SourceFile> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h") continue;
    SourceFile file{fs::relative(entry.path(), root).generic_string(), {}};
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) file.lines.push_back(std::move(line));
    out.push_back(std::move(file));
  }
  return out;
}

bool in_toolkit_folders(std::string_view relative) {
  return relative.starts_with("shell/") || relative.starts_with("webview/");
}

TEST(ToolkitRule, OnlyTheShellAndTheWebViewsCallTheToolkitAndTheyCheckTheThread) {
  std::vector<std::string> outside;
  std::vector<std::string> unchecked;
  for (const SourceFile& file : sources()) {
    bool calls = false;
    bool checks = false;
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
      const std::string& line = file.lines[i];
      const std::string_view code = std::string_view(line).substr(0, line.find("//"));
      if (calls_toolkit(code)) {
        calls = true;
        if (!in_toolkit_folders(file.relative)) outside.push_back(fmt::format("src/{}:{}: {}", file.relative, i + 1, line));
      }
      checks = checks || code.find("expect_main_thread()") != std::string_view::npos;
    }
    if (calls && file.relative.ends_with(".cpp") && in_toolkit_folders(file.relative) && !checks) {
      unchecked.push_back("src/" + file.relative);
    }
  }
  EXPECT_EQ(outside, std::vector<std::string>{});
  EXPECT_EQ(unchecked, std::vector<std::string>{});
}

// Work queued on the main loop goes through the shell's calls (shell/main_loop.h, post_to_main),
// which own what they queue; a GLib source added by hand elsewhere shows here with its line.
TEST(ToolkitRule, OnlyTheShellAndTheWebViewsAddMainLoopSources) {
  std::vector<std::string> outside;
  for (const SourceFile& file : sources()) {
    if (in_toolkit_folders(file.relative)) continue;
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
      const std::string& line = file.lines[i];
      const std::string_view code = std::string_view(line).substr(0, line.find("//"));
      if (code.find("g_idle_add") != std::string_view::npos || code.find("g_timeout_add") != std::string_view::npos) {
        outside.push_back(fmt::format("src/{}:{}: {}", file.relative, i + 1, line));
      }
    }
  }
  EXPECT_EQ(outside, std::vector<std::string>{});
}

}  // namespace
}  // namespace td::shell
