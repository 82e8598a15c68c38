/*
 * Fetches a public JSON list of sample prompts over HTTP and replaces the local cache file when
 * its text has changed. A refresh first passes a throttle on the time of the last attempt, then
 * streams the body under a size cap, checks that it is a usable list and hands the raw text to the
 * store step. Whatever fails along the way leaves the cached copy as it was. The attempt time is
 * an atomic and the store step takes a process-wide lock, so refreshes may overlap.
 */
#include "ai/wiki/remote_prompts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ai/sample_prompts.h"
#include "ai/wiki/wiki_access.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "net/http_client.h"

namespace td::ai {

namespace {

// Times are in milliseconds, the interval in seconds: with an interval of 60, a gap of 59,999 is
// too soon and 60,000 is not. A clock that now reads earlier than the last attempt counts as a gap
// of 0, which avoids unsigned wrap-around.
bool too_soon(std::uint64_t now, std::uint64_t last, std::uint64_t min_interval_seconds) {
  const std::uint64_t since = now >= last ? now - last : 0;
  // Checked before the multiplication below, which would otherwise wrap to a small number and let
  // the fetch through.
  if (min_interval_seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return true;
  return since < min_interval_seconds * 1000;
}

// Two refreshes may pass the throttle together; they share the one temporary file name, so the
// compare, write and rename of one must not interleave with the other's.
std::mutex& cache_write_lock() {
  static std::mutex lock;  // process-wide: the cache file it guards is the one file of the program
  return lock;
}

// Returns true once every byte is written and synced. On false the file may hold only part of the
// text, so the caller must not move it into place.
bool write_whole(const std::filesystem::path& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  while (!bytes.empty()) {
    // One write may take fewer bytes than asked, so the loop drops what was taken and goes on with
    // the rest.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the caller's rename, so that the new name does not come to stand for data that
  // has not reached the disk.
  return ::fsync(fd.get()) == 0;
}

RemotePromptList store_if_new(const std::string& body, std::size_t valid) {
  std::lock_guard lock(cache_write_lock());
  const auto cache = base::dirs_path(kRemotePromptsFile);
  const auto cached = base::read_text_file(cache);
  const std::string_view old_text = cached ? std::string_view(*cached) : std::string_view();
  // An absent cache compares as empty text. A body that parsed as JSON is not blank, so a first
  // download differs and is stored.
  if (base::trim_white_space(old_text) == base::trim_white_space(body)) return RemotePromptList::unchanged;
  // The temporary file sits beside the cache, so the rename stays within one directory and readers
  // see either the old list or the new one.
  auto temp = cache;
  temp += ".new";
  if (!write_whole(temp, body) || std::rename(temp.c_str(), cache.c_str()) != 0) {
    std::error_code ignored;
    // Removing a path also deletes an empty directory, hence the check: a directory that has this
    // name is left in place.
    if (!std::filesystem::is_directory(temp, ignored)) std::filesystem::remove(temp, ignored);
    base::log("[samples] remote prompt list: cache write failed");
    return RemotePromptList::unchanged;
  }
  base::log("[samples] remote prompt list updated ({} entries)", valid);
  return RemotePromptList::changed;
}

}  // namespace

RemotePromptList RemotePromptRefresher::refresh(std::uint64_t min_interval_seconds) {
  const std::uint64_t now = boundaries_.clock.unix_ms();
  if (too_soon(now, last_check_ms_.load(), min_interval_seconds)) return RemotePromptList::unreachable;
  // A failed fetch counts as an attempt too.
  last_check_ms_.store(now);

  const WikiSettings settings = wiki_settings();
  net::HttpRequest request;
  request.url = settings.base + "/api/pages/velk/tessaren/files/" + settings.prompt_folder + "/prompts.json";
  request.user_agent = "Mozilla/5.0 TessarenDesktop";
  request.timeout = std::chrono::seconds(8);
  request.protocols = settings.allow_loopback_http ? "http,https" : "https";
  request.ca_file = settings.ca_file;
  bool oversized = false;
  bool listing = false;  // a 2xx answer: only its body is worth reading
  std::string body;
  request.on_head = [&](const net::ResponseHead& head) {
    listing = head.status >= 200 && head.status <= 299;
    // Refuses a declared length over the limit before any of the body is read; the check per chunk
    // covers answers that declare none.
    if (listing && head.content_length && *head.content_length > kRemotePromptListLimit) {
      oversized = true;
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (!listing) return true;
    if (body.size() + chunk.size() > kRemotePromptListLimit) {
      oversized = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  const auto answer = net::exchange(request);
  // A transfer stopped by one of the callbacks may also end without an answer, so the flag
  // separates a list that is too long from a server that was not reached.
  if (!answer && !oversized) return RemotePromptList::unreachable;
  if (answer && (answer->status < 200 || answer->status > 299)) {
    base::log("[samples] remote prompt list fetch: HTTP {}", answer->status_line);
    return RemotePromptList::unchanged;
  }
  if (oversized) {
    base::log("[samples] remote prompt list is not valid JSON (body over {} bytes), keeping cache",
              kRemotePromptListLimit);
    return RemotePromptList::unchanged;
  }
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    base::log("[samples] remote prompt list is not valid JSON ({}), keeping cache", e.what());
    return RemotePromptList::unchanged;
  }
  std::size_t valid = 0;
  if (list.is_array()) {
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      if (id != entry.end() && id->is_string() && !base::trim_white_space(id->get_ref<const std::string&>()).empty()) {
        ++valid;
      }
    }
  }
  // An empty array is accepted and can replace the cache. A filled one needs at least one object
  // with a non-blank string id: [{"id":"a"}, 5] passes with a count of 1 and is stored whole,
  // while [{"id":" "}] is turned down.
  if (!list.is_array() || (!list.empty() && valid == 0)) {
    base::log("[samples] remote prompt list has no valid entries, keeping cache");
    return RemotePromptList::unchanged;
  }
  return store_if_new(body, valid);
}

}  // namespace td::ai
