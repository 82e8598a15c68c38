#pragma once

// The companion bridge app's approval requests that the main page is showing, keyed by their
// mirror key, each kept with the payload of its "permission-request" event. Memory only: empty at
// every start. Bounded: past kPermissionMirrorCap entries the oldest one goes, and the closers
// that were watching it are stopped, so a flood of requests cannot grow the table for good.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::base {

inline constexpr std::size_t kPermissionMirrorCap = 200;

// Set when the entry its closer watches was pushed out by the cap.
using CloserStop = std::shared_ptr<std::atomic<bool>>;

struct MirrorEviction {
  std::string key;
  nlohmann::json request;
};

// Stores the request under the key, replacing an entry of that key (whose closers keep watching
// the key), with `stop` as one more of its closers. When the table then holds more than the cap,
// the entry stored longest ago goes: its closers are stopped and it is answered.
std::optional<MirrorEviction> permission_mirror_insert(const std::string& key, nlohmann::json request,
                                                       CloserStop stop);
bool permission_mirror_contains(const std::string& key);
// Whether the key was there.
bool permission_mirror_remove(const std::string& key);
// Removes every entry; their keys.
std::vector<std::string> permission_mirror_take_all();
std::size_t permission_mirror_size();
// A copy of every stored request, oldest first.
std::vector<nlohmann::json> permission_mirror_requests();

}  // namespace td::base
