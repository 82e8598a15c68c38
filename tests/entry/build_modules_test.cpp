#include "entry/build_modules.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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

// The module folders of the source tree: every folder under src/ with a module flag of its own
// (core/ and control_ui/ hold the lower and an upper half of modules named by their own folders).
std::vector<std::string> module_folders() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(TD_SOURCE_DIR) / "src")) {
    if (entry.is_directory() && fs::exists(entry.path() / "module.h")) {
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

struct SlotAccessor {
  std::string where;  // file:line of the static Slot
  std::string name;
  bool listed = false;
};

// The accessors in one source file: each function returning a Slot& whose body declares a
// function-local static Slot, and whether `TD_LIST_SLOT(<module>, <name>);` follows its closing
// brace (with only blank lines between). An accessor defined in a header is listed in the source
// file of the same name beside it, since a record written in a header would be one per includer.
std::vector<SlotAccessor> slot_accessors(const fs::path& file, const std::string& module) {
  static const std::regex accessor(R"(^(\s*)(?:inline\s+)?[\w:]*Slot<.*>\s*&\s*(\w+)\s*\(\s*\)\s*\{)");
  static const std::regex local_slot(R"(\bstatic\s+(?:(?:::)?td::)?(?:base::)?Slot<)");
  std::vector<std::string> lines;
  std::istringstream in(text_of(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const bool header = file.extension() == ".h";
  const std::string beside = header ? text_of(fs::path(file).replace_extension(".cpp")) : std::string();

  std::vector<SlotAccessor> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A macro's body (TD_SLOT's) is no accessor of its own.
    if (lines[i].ends_with('\\')) continue;
    if (lines[i].find("Slot<") == std::string::npos || !std::regex_search(lines[i], local_slot)) continue;
    SlotAccessor slot{fmt::format("{}:{}", file.string(), i + 1), "", false};
    size_t start = i;
    std::smatch match;
    while (!std::regex_search(lines[start], match, accessor) && start > 0 && i - start < 8) --start;
    if (!std::regex_search(lines[start], match, accessor)) {
      found.push_back(slot);  // a static Slot outside an accessor of the one shape
      continue;
    }
    slot.name = match[2];
    const std::string record = fmt::format("TD_LIST_SLOT({}, {});", module, slot.name);
    if (header) {
      slot.listed = beside.find(record) != std::string::npos;
    } else {
      const std::string close = std::string(match[1]) + "}";
      size_t end = i;
      while (end < lines.size() && lines[end] != close) ++end;
      size_t next = end + 1;
      while (next < lines.size() && lines[next].find_first_not_of(" \t") == std::string::npos) ++next;
      slot.listed = next < lines.size() && lines[next].find(record) != std::string::npos;
    }
    found.push_back(slot);
  }
  return found;
}

// The module a file of src/ belongs to: its folder's, but for the modules' lower halves under
// core/<module>/ and the control API's handlers above the web views in control_ui/.
std::string module_of(const fs::path& relative) {
  auto part = relative.begin();
  const std::string first = part->string();
  if (first == "core" && ++part != relative.end()) return part->string();
  if (first == "control_ui") return "control";
  return first;
}

// A slot that is not listed could hold a "not available" fallback that no start log names: every
// function-local static Slot under src/ sits in an accessor listed beside it under the folder's
// name, and every listing names an accessor of its own folder.
TEST(SlotListing, EverySlotOfTheSourceTreeIsListedBesideItsAccessor) {
  const fs::path src = fs::path(TD_SOURCE_DIR) / "src";
  static const std::regex listing(R"(^\s*TD_LIST_SLOT\((\w+),\s*(\w+)\);)");
  // TD_SLOT defines its accessor and lists it in one.
  static const std::regex defined(R"(^\s*TD_SLOT\((\w+),\s*(\w+),)");
  std::set<std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& file = entry.path();
    if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".h")) continue;
    const std::string module = module_of(fs::relative(file, src));
    std::set<std::string> own;
    for (const SlotAccessor& slot : slot_accessors(file, module)) {
      own.insert(slot.name);
      all.insert(slot.name);
      EXPECT_FALSE(slot.name.empty()) << slot.where << ": a static Slot outside a `Slot<T>& name() {` accessor";
      EXPECT_TRUE(slot.listed) << slot.where << ": " << slot.name << " is not followed by TD_LIST_SLOT(" << module
                               << ", " << slot.name << ");";
    }
    if (file.extension() != ".cpp") continue;
    std::istringstream in(text_of(file));
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (std::regex_search(line, match, defined)) {
        EXPECT_EQ(match[1].str(), module) << file.string() << ": " << line;
        all.insert(match[2].str());
        continue;
      }
      if (line.find("TD_LIST_SLOT") == std::string::npos || !std::regex_search(line, match, listing)) continue;
      EXPECT_EQ(match[1].str(), module) << file.string() << ": " << line;
      const std::string header = text_of(fs::path(file).replace_extension(".h"));
      EXPECT_TRUE(own.contains(match[2].str()) || header.find("& " + match[2].str() + "()") != std::string::npos)
          << file.string() << ": " << line << " lists no accessor of this file";
    }
  }
  EXPECT_TRUE(all.contains("port_map"));  // the scan reads the tree's accessors at all
}

}  // namespace
}  // namespace td::entry
