#pragma once

// Downloads that a frame hands over (links with a download attribute the engine drops in the
// sandboxed tab frames): saved into the user's Downloads folder under a cleaned name that never
// replaces or follows anything already there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/unique_fd.h"

namespace td::webview {

// The file name for a download: the link's download name, else the address's last segment, else
// "download"; separators and control characters become "_", leading dots go, at most 120
// characters.
std::string download_file_name(std::string_view name, std::string_view url);

// The first look at a frame's download address, as written: the desktop fetches it without an
// Origin, which the control API's Origin check would not see, so every spelling of this computer
// with the control port or the discovery port is refused before anything is resolved. The
// connections themselves are then held to the frame's own origin or public addresses
// (frame_download).
bool download_address_allowed(std::string_view url, const base::PortConfig& ports);

// "Downloads" in $HOME, or /tmp without HOME.
std::filesystem::path downloads_folder();

// A file made new for this download: "name.ext", else "name (1).ext", "name (2).ext" and so on.
// Created exclusively and never through a symbolic link, so nothing that appears meanwhile is
// truncated or followed.
struct NewDownloadFile {
  base::UniqueFd fd;
  std::filesystem::path path;
};
std::expected<NewDownloadFile, std::string> create_download_file(const std::filesystem::path& folder,
                                                                 std::string_view file_name);

// Saves the bytes as a new file in the Downloads folder; its path, or the error text.
std::expected<std::filesystem::path, std::string> save_download(std::string_view name, std::string_view url,
                                                                std::string_view bytes);

// Carries out one download message of a frame ({dl, name, url | b64 | err}, with the frame's
// origin beside a url): saves it, logs "[download] frame link saved ..." and raises a "td-toast"
// either way. An address is fetched only where the frame could reach it itself: of its own
// origin, or public (a page cannot make the desktop fetch from this computer or the local
// network for it); a test's fixture server on a loopback port in `fixture_ports` counts as public.
boost::asio::awaitable<void> frame_download(nlohmann::json message, std::vector<std::uint16_t> fixture_ports = {});

}  // namespace td::webview
