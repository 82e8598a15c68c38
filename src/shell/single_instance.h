#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace td::shell {

// What a later start of the program hands to the running one.
struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};
using SecondStartHandler = std::function<void(SecondStart)>;

// One running instance per user and configuration: the first start holds a lock and listens on
// a Unix socket (folder 0700, socket 0600, peers of another user refused); a later start hands
// its arguments over that socket and ends.
class SingleInstance {
 public:
  // Becomes the running instance (answers its guard; `on_second_start` is then called on the
  // listener's thread for each later start), or hands `own` to the running instance and answers
  // nullptr. Errors: the folder is unsafe, the socket cannot be made, or the running instance
  // holds the lock but does not answer within `connect_wait` (on `clock`, which paces the tries).
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      base::Clock& clock, const std::filesystem::path& dir, std::string_view name, const SecondStart& own,
      SecondStartHandler on_second_start, std::chrono::milliseconds connect_wait = std::chrono::seconds(3));

  // The folder for the socket: $XDG_RUNTIME_DIR/<app id> when XDG_RUNTIME_DIR is an absolute
  // folder, else the configuration directory.
  static std::filesystem::path default_dir(std::string_view app_id, const std::filesystem::path& config_dir);
  // A name per configuration directory, so separate configurations run separately.
  static std::string default_name(const std::filesystem::path& config_dir);

  ~SingleInstance();  // stops listening and removes the socket
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const;

  struct State;

 private:
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace td::shell
