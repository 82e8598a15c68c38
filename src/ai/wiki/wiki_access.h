#pragma once

// The maker's wiki service as the AI-thread features reach it: where it is (a setting), the
// workspace's API key that its authenticated reads carry, and authenticated GET and POST.
//
// The key lives in memory only. It is never logged, never written, never put in a URL or a
// command line, and goes nowhere but in the Authorization header of a request to the configured
// base over HTTPS (never over plain http, never along a redirect).

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_mutex.h"
#include "core/workspace/exec/editor_exec.h"
#include "net/http_client.h"

namespace td::ai {

struct WikiSettings {
  std::string base;           // "https://host[:port]", no trailing slash
  std::string prompt_folder;  // one path segment: the product page folder that holds prompts.json
  bool allow_loopback_http = false;  // TD_TEST_WIKI_HTTP=1: our tests' plain-http stand-ins on loopback
  std::string ca_file;               // TD_TEST_CA_BUNDLE: a test authority in place of the system's
};

// "wiki.json" {"base", "prompt_folder"} of the configuration folder over this build's defaults,
// read afresh at each call. A base that is not https (or loopback http where allowed), or a folder
// that is not one plain path segment, is logged and the default used.
WikiSettings wiki_settings();
inline constexpr const char* kDefaultPromptFolder = "sample-prompts";

// How the key is read from the workspace; a test hands its owner a stand-in.
struct WikiKeySource {
  std::function<workspace::ExecResult(const std::string& command)> exec = workspace::editor_exec;
};

// The owner of the wiki's reach: the key it has read, how it reads it and how its requests go.
// entry/ makes one for the program; a test makes its own with stand-ins there.
class WikiAccess {
 public:
  struct Boundaries {
    WikiKeySource key_source{};
    net::HttpClient http{};
  };
  explicit WikiAccess(Boundaries boundaries);
  WikiAccess(const WikiAccess&) = delete;
  WikiAccess& operator=(const WikiAccess&) = delete;

  // The workspace's API key ("/var/run/velk/api-key", trimmed), read once and kept; callers that
  // arrive during the first read wait for it. None while the file cannot be read or is empty (the
  // next call reads it again).
  boost::asio::awaitable<std::optional<std::string>> key();

  // GET base + path (path starts with "/") with the key, bounded at 20 s: the parsed JSON body of
  // a 2xx answer, or none on any failure (no key, not https, transport, status, not JSON). A 401
  // forgets the key so that the next call reads the file again. Logs nothing.
  boost::asio::awaitable<std::optional<nlohmann::json>> get(std::string path);

  // POST base + path with the key and `body` as JSON, bounded at 20 s: the parsed JSON body of a
  // 2xx answer, or none on any failure (no key, not https, transport, status, not JSON). A 401
  // leaves the key as it is. Logs nothing.
  boost::asio::awaitable<std::optional<nlohmann::json>> post(std::string path, nlohmann::json body);

  void forget_key();

 private:
  // The value has a plain mutex of its own, held only to copy, store or clear it, so that a 401
  // empties it without queueing behind a read in progress.
  std::optional<std::string> copy_key();
  void store_key(std::optional<std::string> value);

  const Boundaries boundaries_;
  base::AsyncMutex read_lock_;
  std::mutex value_lock_;
  std::optional<std::string> key_;
};

}  // namespace td::ai
