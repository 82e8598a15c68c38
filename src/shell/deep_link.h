#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::shell {

// The URL in its normalised (URL Standard) form when it is "<scheme>://..." for one of the
// schemes (compared without case); nullopt otherwise or when it is not a valid URL.
std::optional<std::string> deep_link_url(std::string_view text, std::span<const std::string_view> schemes);

// Links of the program's URL schemes: the one it was started with, those later starts hand
// over, and the registration of the schemes for the user.
class DeepLinks {
 public:
  using NewUrlListener = std::function<void(const nlohmann::json& urls)>;  // a JSON array of texts

  explicit DeepLinks(std::span<const std::string_view> schemes);

  // Records the start's own link: the first argument after the program path that is one.
  void set_launch_args(const std::vector<std::string>& args);
  // The links the process was started with.
  std::vector<std::string> launch_urls() const;
  // The current link: the last one received, else the launch link.
  std::optional<std::string> current() const;

  // A later start's arguments: its first link becomes the current one and goes to the
  // listeners as a new-URL event. Other arguments are ignored. Answers whether there was one.
  // Links that arrive before any listener exists are kept and go to the first one.
  bool handle_cli(const std::vector<std::string>& args);
  void on_new_url(NewUrlListener listener);

  // Registers the schemes for this user: a desktop entry under $XDG_DATA_HOME/applications that
  // starts `executable` with the URL, made the default handler of "x-scheme-handler/<scheme>" in
  // $XDG_CONFIG_HOME/mimeapps.list. The defaults of both folders follow the XDG rules.
  std::expected<void, std::string> register_for_user(const std::filesystem::path& executable,
                                                     std::string_view app_id, std::string_view app_name) const;

  // Where register_for_user writes (for callers that report or clean up).
  static std::filesystem::path applications_dir();
  static std::filesystem::path mimeapps_file();
  static std::string desktop_file_name(std::string_view app_id);

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> launch_;
  std::optional<std::string> current_;
  std::vector<NewUrlListener> listeners_;
  std::vector<nlohmann::json> pending_;
};

}  // namespace td::shell
