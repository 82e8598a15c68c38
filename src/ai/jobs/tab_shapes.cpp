/*
 * Turns the editor's signature and the census tree into the same canonical text, so that two
 * differently built JSON values can be compared as strings. Both builders collect "tid=name"
 * entries through one tolerant walk over groups and threads, and a shared join sorts them, which
 * makes the order of the input irrelevant. Malformed groups are skipped, not reported.
 */
#include "ai/jobs/tab_shapes.h"
#include "base/json_read.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace td::ai {

using nlohmann::json;

namespace {

std::string text_or_empty(const json& object, const char* name) { return base::json_text_or(object, name, ""); }

// Strict about the type: a negative number, a fraction or a text reads as 0.
std::uint64_t count_or_zero(const json& object, const char* name) {
  if (!object.is_object()) return 0;
  const auto it = object.find(name);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The elements of `threads` are passed on unchecked, so a visitor has to cope with one that is not
// an object.
void each_thread(const json& tree, const std::function<void(const json&)>& visit) {
  if (!tree.is_object()) return;
  const auto groups = tree.find("groups");
  if (groups == tree.end() || !groups->is_array()) return;
  for (const json& group : *groups) {
    if (!group.is_object()) continue;
    const auto threads = group.find("threads");
    if (threads == group.end() || !threads->is_array()) continue;
    for (const json& thread : *threads) visit(thread);
  }
}

// The entries "g1t0=b" and "g0t2=a" give "g0t2=a|g1t0=b"; no entries give the empty text.
std::string joined(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return fmt::format("{}", fmt::join(entries, "|"));
}

}  // namespace

std::string ai_threads_shape_from_sig(std::string_view signature) {
  // Parsing runs without exceptions: bad text yields a discarded value, which is no object, so
  // both passes below add nothing.
  const json sig = json::parse(signature, nullptr, false);
  std::vector<std::string> entries;
  each_thread(sig, [&](const json& thread) {
    entries.push_back(fmt::format("{}={}", text_or_empty(thread, "tid"), text_or_empty(thread, "label")));
  });
  if (sig.is_object()) {
    const auto unclassified = sig.find("unclassified");
    if (unclassified != sig.end() && unclassified->is_array()) {
      for (const json& tab : *unclassified) {
        // The id is built from the position here: group 1, tab 3 and label "x" give "g1t3=x", the
        // same form as a thread's entry.
        entries.push_back(fmt::format("g{}t{}={}", count_or_zero(tab, "group"), count_or_zero(tab, "tab"),
                                      text_or_empty(tab, "label")));
      }
    }
  }
  return joined(std::move(entries));
}

std::string ai_threads_shape_from_tree(const json& tree) {
  std::vector<std::string> entries;
  each_thread(tree, [&](const json& thread) {
    std::string name;
    if (thread.is_object() && thread.contains("ai_title") && thread["ai_title"].is_string()) {
      name = thread["ai_title"].get<std::string>();
    } else {
      name = text_or_empty(thread, "label");
    }
    entries.push_back(fmt::format("{}={}", text_or_empty(thread, "tid"), name));
  });
  return joined(std::move(entries));
}

}  // namespace td::ai
