#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace td::net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

CurlPtr make_handle() {
  global_init();
  return CurlPtr(curl_easy_init());
}

// Header lines of the last answer only: a new status line starts a new set.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    *headers = Headers();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers->add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl makes its sockets without close-on-exec; a child process started during a transfer
// would inherit the connection.
curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void common_options(CURL* c, const std::string& url, std::chrono::milliseconds connect_timeout,
                    std::chrono::milliseconds timeout, bool follow, long max_redirects) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket_cloexec);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
  // Proxies from the environment would route loopback calls elsewhere.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
}

SlistPtr header_list(const Headers& headers, bool has_body) {
  curl_slist* list = nullptr;
  for (const Header& h : headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", h.name, h.value).c_str());
  }
  // Bodies go at once: no "Expect: 100-continue" pause.
  if (has_body) list = curl_slist_append(list, "Expect:");
  return SlistPtr(list);
}

std::string curl_error(CURLcode code, const char* detail) {
  if (detail && *detail) return fmt::format("{} ({})", curl_easy_strerror(code), detail);
  return curl_easy_strerror(code);
}

}  // namespace

std::expected<HttpResponse, std::string> fetch(const HttpRequest& request) {
  CurlPtr handle = make_handle();
  if (!handle) return std::unexpected(std::string("curl: cannot create a handle"));
  CURL* c = handle.get();
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  common_options(c, request.url, request.connect_timeout, request.timeout, request.follow_redirects,
                 request.max_redirects);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                  request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  SlistPtr headers = header_list(request.headers, has_body);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return std::unexpected(curl_error(code, error));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) response.effective_url = effective;
  return response;
}

std::expected<std::string, std::string> post_json(const std::string& url, const std::string& json,
                                                  std::chrono::milliseconds timeout, const Headers& extra) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = extra;
  request.headers.set("Content-Type", "application/json");
  request.body = json;
  request.timeout = timeout;
  auto response = fetch(request);
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

namespace {

struct DownloadState {
  CURL* curl = nullptr;
  const DownloadRequest* request = nullptr;
  int fd = -1;
  std::uint64_t offset = 0;   // bytes of the file kept from before
  std::uint64_t written = 0;  // bytes written in this transfer
  bool started = false;
  bool refused = false;  // status outside 2xx: nothing is written
  bool restarted = false;
  std::string write_error;
};

size_t write_file(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<DownloadState*>(user);
  size_t total = size * count;
  if (!s->started) {
    s->started = true;
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      s->refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (s->offset > 0 && status == 206) {
      flags |= O_APPEND;
    } else {
      // A server that ignored the range sends the whole file again.
      flags |= O_TRUNC;
      s->restarted = s->offset > 0;
      s->offset = 0;
    }
    s->fd = ::open(s->request->path.c_str(), flags, 0644);
    if (s->fd < 0) {
      s->write_error = fmt::format("open {}: {}", s->request->path.string(), std::strerror(errno));
      return CURL_WRITEFUNC_ERROR;
    }
  }
  const char* p = data;
  size_t left = total;
  while (left > 0) {
    ssize_t n = ::write(s->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      s->write_error = fmt::format("write {}: {}", s->request->path.string(), std::strerror(errno));
      return CURL_WRITEFUNC_ERROR;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  s->written += total;
  return total;
}

int report_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* s = static_cast<DownloadState*>(user);
  if (!s->request->progress || s->refused) return 0;
  std::uint64_t base = s->restarted ? 0 : s->offset;
  std::uint64_t total = dltotal > 0 ? base + static_cast<std::uint64_t>(dltotal) : 0;
  return s->request->progress(base + static_cast<std::uint64_t>(dlnow), total) ? 0 : 1;
}

}  // namespace

std::expected<DownloadResult, std::string> download_to_file(const DownloadRequest& request) {
  CurlPtr handle = make_handle();
  if (!handle) return std::unexpected(std::string("curl: cannot create a handle"));
  CURL* c = handle.get();
  DownloadState state;
  state.curl = c;
  state.request = &request;
  if (request.resume) {
    std::error_code ec;
    auto size = std::filesystem::file_size(request.path, ec);
    if (!ec) state.offset = size;
  }
  char error[CURL_ERROR_SIZE] = {};
  common_options(c, request.url, request.connect_timeout, request.timeout, request.follow_redirects, 10);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, (request.stall_timeout.count() + 999) / 1000)));
  }
  // The range is asked for by hand: libcurl's own resume fails outright when a server answers
  // the whole file instead, which this download takes in its stride.
  Headers headers_sent = request.headers;
  if (state.offset > 0) headers_sent.set("Range", fmt::format("bytes={}-", state.offset));
  SlistPtr headers = header_list(headers_sent, false);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, report_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);

  CURLcode code = curl_easy_perform(c);
  if (state.fd >= 0) ::close(state.fd);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (state.refused || (code == CURLE_OK && (status < 200 || status > 299) && !state.started)) {
    // A range past the end of a complete file.
    if (status == 416 && state.offset > 0) {
      DownloadResult done;
      done.status = status;
      done.bytes = state.offset;
      done.resumed_from = state.offset;
      return done;
    }
    return std::unexpected(fmt::format("HTTP {}", status));
  }
  if (!state.write_error.empty()) return std::unexpected(state.write_error);
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("download cancelled"));
  if (code != CURLE_OK) return std::unexpected(curl_error(code, error));
  if (!state.started) {
    // An empty body: the file is empty (or kept, when a range answer had nothing to add).
    if (state.offset == 0 || status != 206) {
      int fd = ::open(request.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return std::unexpected(fmt::format("open {}: {}", request.path.string(), std::strerror(errno)));
      ::close(fd);
      state.offset = 0;
    }
  }
  DownloadResult result;
  result.status = status;
  result.resumed_from = state.offset;
  result.bytes = state.offset + state.written;
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) result.effective_url = effective;
  return result;
}

}  // namespace td::net
