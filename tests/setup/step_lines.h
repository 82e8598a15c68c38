#pragma once

// A step's result text as its lines, in order; a text ending in a line feed ends with an empty
// line, as the step log joins them.

#include <string>
#include <vector>

namespace td::setup::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace td::setup::testing
