#include "workspace/editor/extension_http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/log.h"
#include "workspace/editor/extension_settings.h"

namespace td::workspace {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uid_t kWorkUserUid = 1001;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const ExtensionExchange* exchange = nullptr;
  CURL* easy = nullptr;
  std::string status_line;
  bool head_done = false;
  bool stopped = false;
  std::string body;
  Clock::time_point last_data;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    auto blank = line.find(' ');
    t->status_line = blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
  } else if (line.empty() && !t->status_line.empty() && !t->status_line.starts_with("1")) {
    t->head_done = true;
    t->last_data = Clock::now();
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->head_done = true;
  t->last_data = Clock::now();
  std::string_view chunk(data, size * n);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (t->exchange->on_body && status >= 200 && status <= 299) {
    if (!t->exchange->on_body(chunk)) {
      t->stopped = true;
      return 0;  // makes libcurl end the transfer
    }
  } else {
    t->body.append(chunk);
  }
  return size * n;
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

std::string limit_text(milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

// Adds the uid of every socket of one table ("sl local_address rem_address st ... uid") that
// listens on the port on a loopback or any address.
void listeners_in(const char* table, uint16_t port, bool v6, std::vector<uid_t>& uids) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // heading
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retrans;
    unsigned long uid = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid)) continue;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    std::string addr = local.substr(0, colon);
    bool loopback_or_any;
    if (!v6) {
      loopback_or_any = addr == "0100007F" || addr == "00000000";
    } else {
      loopback_or_any = addr == "00000000000000000000000000000000" || addr == "00000000000000000000000001000000" ||
                        addr == "0000000000000000FFFF00000100007F" || addr == "0000000000000000FFFF000000000000";
    }
    if (loopback_or_any) uids.push_back(static_cast<uid_t>(uid));
  }
}

std::vector<uid_t> listener_uids(uint16_t port) {
  std::vector<uid_t> uids;
  listeners_in("/proc/net/tcp", port, false, uids);
  listeners_in("/proc/net/tcp6", port, true, uids);
  return uids;
}

}  // namespace

std::string extension_url(uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::optional<uid_t> loopback_listener_uid(uint16_t port) {
  auto uids = listener_uids(port);
  if (uids.empty()) return std::nullopt;
  return uids.front();
}

bool extension_listener_trusted(uint16_t port) {
  auto trusted = extension_settings().trusted_listener_uids;
  if (trusted.empty()) trusted = {0, kWorkUserUid, ::getuid()};
  // Nothing listening here (the request then fails on its own) or only trusted owners.
  std::optional<uid_t> stranger;
  for (uid_t uid : listener_uids(port)) {
    if (std::find(trusted.begin(), trusted.end(), uid) == trusted.end()) stranger = uid;
  }
  if (!stranger) return true;
  const uid_t uid = *stranger;
  static std::mutex mutex;
  static std::set<std::pair<uint16_t, uid_t>> told;
  std::lock_guard lk(mutex);
  if (told.insert({port, uid}).second) {
    base::log("[velk-vscode] port {} is held by uid {}, which is neither the workspace nor its work user: nothing is "
              "sent there",
              port, uid);
  }
  return false;
}

std::expected<ExtensionAnswer, ExtensionFailure> extension_exchange(const ExtensionExchange& exchange) {
  using Kind = ExtensionFailure::Kind;
  if (!extension_listener_trusted(exchange.port)) {
    return std::unexpected(ExtensionFailure{Kind::untrusted, "the port's listener is not the workspace's"});
  }
  global_init();
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(ExtensionFailure{Kind::transport, "could not create an HTTP client"});

  Transfer t;
  t.exchange = &exchange;
  t.easy = easy.get();
  const std::string url = extension_url(exchange.port, exchange.path);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (exchange.method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // libcurl reads the body during the transfer, from the caller's string.
    static const std::string empty;
    const std::string& body = exchange.json_body ? *exchange.json_body : empty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  } else if (exchange.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  curl_multi_add_handle(multi.get(), e);

  const auto start = Clock::now();
  std::optional<ExtensionFailure> failure;
  CURLcode done = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    const auto now = Clock::now();
    auto wait = milliseconds(250);
    auto until = [&](Clock::time_point deadline) {
      wait = std::min(wait, std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - now)));
    };
    if (exchange.total_limit) {
      auto deadline = start + *exchange.total_limit;
      if (now >= deadline) {
        failure = ExtensionFailure{Kind::total_timeout, "no answer within " + limit_text(*exchange.total_limit)};
        break;
      }
      until(deadline);
    }
    if (!t.head_done && exchange.head_limit) {
      auto deadline = start + *exchange.head_limit;
      if (now >= deadline) {
        failure = ExtensionFailure{Kind::head_timeout, "no answer within " + limit_text(*exchange.head_limit)};
        break;
      }
      until(deadline);
    }
    if (t.head_done && exchange.stall_limit && exchange.stall_limit->count() > 0) {
      auto deadline = t.last_data + *exchange.stall_limit;
      if (now >= deadline) {
        failure = ExtensionFailure{Kind::stalled, "no data for " + limit_text(*exchange.stall_limit)};
        break;
      }
      until(deadline);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), e);
  if (failure) return std::unexpected(*failure);
  if (t.stopped) return std::unexpected(ExtensionFailure{Kind::stopped, "stopped by the reader"});
  if (done != CURLE_OK) {
    std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(done);
    Kind kind = done == CURLE_COULDNT_CONNECT ? Kind::not_connected : (t.head_done ? Kind::body : Kind::transport);
    return std::unexpected(ExtensionFailure{kind, std::move(text)});
  }
  ExtensionAnswer answer;
  answer.status = status;
  answer.status_line = t.status_line.empty() ? std::to_string(status) : t.status_line;
  answer.body = std::move(t.body);
  return answer;
}

}  // namespace td::workspace
