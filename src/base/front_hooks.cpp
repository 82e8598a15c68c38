#include "base/front_hooks.h"

#include <atomic>

namespace td::base::front {

namespace {

// Set once and never freed: readers use the function without a lock for the life of the process.
template <class Fn>
std::atomic<const Fn*>& slot() {
  static std::atomic<const Fn*> registered{nullptr};
  return registered;
}

template <class Fn>
void register_once(Fn fn) {
  auto* candidate = new Fn(std::move(fn));
  const Fn* expected = nullptr;
  if (!slot<Fn>().compare_exchange_strong(expected, candidate)) delete candidate;
}

void set_env(ChildLaunch& command, const std::string& key, const std::string& value) {
  for (auto& [k, v] : command.env) {
    if (k == key) {
      v = value;
      return;
    }
  }
  command.env.emplace_back(key, value);
}

}  // namespace

void set_opener(Opener opener) { register_once(std::move(opener)); }

void set_token_source(TokenSource source) { register_once(std::move(source)); }

bool open_url_front(std::string_view url) {
  const Opener* opener = slot<Opener>().load();
  return opener != nullptr && *opener && (*opener)(url);
}

void with_activation(ChildLaunch& command) {
  const TokenSource* source = slot<TokenSource>().load();
  if (source == nullptr || !*source) return;
  auto token = (*source)();
  if (!token) return;
  set_env(command, "XDG_ACTIVATION_TOKEN", *token);
  set_env(command, "DESKTOP_STARTUP_ID", *token);
}

}  // namespace td::base::front
