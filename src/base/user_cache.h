#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::base {

// Who is signed in to the cloud service, remembered between launches in
// "tessaren-user-cache.json" (owner-only). Only a fixed minimal set of profile fields is kept.

// The profile fields worth keeping: id, name, email, display_name, formatted_name, avatar_url,
// is_admin, each only when a boolean, number or string. The source is the profile's `user`
// object (or the whole profile when `user` is there but not an object), else its `data` object,
// else the whole profile.
nlohmann::json minimal_user_profile(const nlohmann::json& profile);

std::filesystem::path user_cache_path();

// The minimal profile from the cache; nullopt when the file cannot be read or is not JSON.
std::optional<nlohmann::json> read_user_cache();

// Stores the minimal form of `profile`; a failure is logged.
void write_user_cache(const nlohmann::json& profile);

// Run once per launch: brings a cache left by an older version (whole profile, or readable by
// others) down to the minimal, owner-only form; deletes one that is not JSON.
void scrub_user_cache_at_start();

// Replaces the file in one step, owner-only (0600) from creation.
std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               std::string_view bytes);

}  // namespace td::base
