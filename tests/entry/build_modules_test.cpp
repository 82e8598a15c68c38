#include "entry/build_modules.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace td::entry {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The module folders of the source tree: every folder under src/ with a build file of its own.
std::vector<std::string> module_folders() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(TD_SOURCE_DIR) / "src")) {
    if (entry.is_directory() && fs::exists(entry.path() / "CMakeLists.txt")) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The list the program logs at start names exactly the folders that hold only the answers
// "not available in this build" (their unavailable.cpp), and every folder of the tree is listed.
TEST(BuildModules, MatchTheModuleFoldersOfTheSourceTree) {
  std::map<std::string, bool> listed;
  for (const base::ModuleInfo& module : build_modules()) {
    EXPECT_TRUE(listed.emplace(std::string(module.name), module.in_this_build).second) << "twice: " << module.name;
  }
  std::vector<std::string> names;
  for (const auto& [name, in_build] : listed) names.push_back(name);
  EXPECT_EQ(names, module_folders());

  std::vector<std::string> unavailable;
  for (const auto& [name, in_build] : listed) {
    SCOPED_TRACE(name);
    const fs::path folder = fs::path(TD_SOURCE_DIR) / "src" / name;
    const std::string declared = text_of(folder / "module.h");
    EXPECT_NE(declared.find(fmt::format("kModule{{\"{}\", {}}}", name, in_build)), std::string::npos) << declared;
    EXPECT_EQ(fs::exists(folder / "unavailable.cpp"), !in_build);
    if (!in_build) unavailable.push_back(name);
  }
  EXPECT_EQ(unavailable_modules(), fmt::format("{}", fmt::join(unavailable, ", ")));
}

}  // namespace
}  // namespace td::entry
