#pragma once

// Tab-census shapes: each side of the sweeper's comparison (the editor's cheap tab signature and
// the cached census) reduced to one text listing every tab id with its visible name, sorted by
// bytes and joined with "|". Equal shapes: the cached census still describes the tab strip.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::ai {

// The signature is JSON text ({groups: [{threads: [{tid, label}]}], unclassified: [{group, tab,
// label}]}); text that does not parse gives the empty shape.
std::string ai_threads_shape_from_sig(std::string_view signature);
// The census tree: a thread's name is its `ai_title` when that is text (even empty), else `label`.
std::string ai_threads_shape_from_tree(const nlohmann::json& tree);

}  // namespace td::ai
