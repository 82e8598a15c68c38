#pragma once

#include <optional>
#include <span>
#include <string_view>

// The route catalogue was written for two desktop platforms; on Linux some routes have nothing
// to do and others work differently. GET /_manifest applies these two rules before answering.

namespace td::control::manifest_linux {

// The Linux description of the route with exactly this method and path, when it has one.
std::optional<std::string_view> linux_route_description(std::string_view method, std::string_view path);

// True when the route is left out of the manifest on Linux: its path begins with "/wsl/", or
// its description, after leading white space and in ASCII lower case, begins with
// "not used on linux" or "not available on linux".
bool linux_hidden(std::string_view path, std::string_view description);

struct LinuxRoute {
  std::string_view method;
  std::string_view path;
  std::string_view description;
};

// The whole table, in its order.
std::span<const LinuxRoute> linux_routes();

}  // namespace td::control::manifest_linux
