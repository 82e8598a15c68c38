#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace td::net {
namespace {

using std::chrono::milliseconds;

base::TimePoint transfer_now() {
  // Direct: libcurl polls and keeps a transfer's other limits on the machine's clock; these keep in step.
  return std::chrono::steady_clock::now();
}

void global_init() {
  // libcurl is set up once per process.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// What one transfer's callbacks see and record.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  ResponseHead head;            // of the answer being read
  bool has_location = false;    // that answer names a redirect target
  bool head_received = false;   // the final answer's head has arrived
  bool head_taken = false;      // on_head has run
  bool stopped = false;         // a callback of the caller asked to stop
  bool body_paused = false;     // read_body had nothing yet: the upload waits to be resumed
  base::TimePoint last_data;    // the head's end, then the latest body bytes
  std::string body;
  std::string refused;          // why refuse_peer or check_connection turned a connection down
};

long status_of(std::string_view status_line) {
  long status = 0;
  for (std::size_t i = 0; i < status_line.size() && status_line[i] >= '0' && status_line[i] <= '9'; ++i) {
    status = status * 10 + (status_line[i] - '0');
  }
  return status;
}

// Header lines of each answer; a new status line starts a new head. The blank line that ends the
// head of an answer libcurl neither continues (1xx) nor follows (a redirect) marks the final head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    t->head = ResponseHead{};
    t->head.status_line = blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
    t->head.status = status_of(t->head.status_line);
    t->has_location = false;
  } else if (!line.empty()) {
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      const std::string_view name = line.substr(0, colon);
      if (iequals(name, "location")) t->has_location = true;
      t->head.headers.add(std::string(name), std::string(value));
    }
  } else if (!t->head_received) {
    const long status = t->head.status;
    const bool informational = status >= 100 && status < 200;
    const bool followed = t->request->follow_redirects && status >= 300 && status < 400 && t->has_location;
    if (!informational && !followed) {
      t->head_received = true;
      t->last_data = transfer_now();
    }
  }
  return size * count;
}

bool take_head(Transfer& t) {
  t.head_taken = true;
  long status = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) t.head.status = status;
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) t.head.content_length = static_cast<std::uint64_t>(length);
  if (t.request->on_head && !t.request->on_head(t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_received) return n;  // the body of an answer that is not the final one
  if (!t->head_taken && !take_head(*t)) return CURL_WRITEFUNC_ERROR;
  t->last_data = transfer_now();
  if (!t->request->on_body) {
    t->body.append(data, n);
  } else if (n > 0 && !t->request->on_body(std::string_view(data, n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl makes its sockets without close-on-exec; a child process started during a transfer
// would inherit the connection.
curl_socket_t open_socket_cloexec(void* data, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(data);
  if (t.request->refuse_peer && address->family != AF_UNIX) {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    if (auto reason = t.request->refuse_peer(text, port)) {
      t.refused = std::move(*reason);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs once the connection stands, before the request goes out on it.
int judge_connection(void* data, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& t = *static_cast<Transfer*>(data);
  const ConnectionEnds ends{peer_ip ? peer_ip : "", static_cast<std::uint16_t>(peer_port), local_ip ? local_ip : "",
                            static_cast<std::uint16_t>(local_port)};
  if (auto reason = t.request->check_connection(ends)) {
    t.refused = std::move(*reason);
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool has_body(const HttpRequest& request) {
  return !request.body.empty() || request.read_body || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::optional<std::size_t> n = t->request->read_body(buffer, size * count);
  if (!n) {
    t->stopped = true;
    return CURL_READFUNC_ABORT;
  }
  if (*n == kBodyNotYet) {
    t->body_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  return std::min(*n, size * count);
}

SlistPtr header_list(const Headers& headers, bool with_body) {
  curl_slist* list = nullptr;
  for (const Header& h : headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", h.name, h.value).c_str());
  }
  // Bodies go at once: no "Expect: 100-continue" pause.
  if (with_body) list = curl_slist_append(list, "Expect:");
  return SlistPtr(list);
}

void set_options(CURL* c, const HttpRequest& request, Transfer& t, char* error, curl_slist* headers) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (!request.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when the limits end the transfer is left to finish on its own:
  // waiting for it (the resolver retries an unanswered question after 5 s) would hold the caller
  // past its limit.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket_cloexec);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (request.check_connection && request.unix_socket.empty()) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &judge_connection);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  if (request.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, request.no_proxy->c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || has_body(request)) {
    // A GET that carries a body stays a GET (libcurl would send it as a POST).
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.read_body && request.method != "HEAD") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     request.body_length ? static_cast<curl_off_t>(*request.body_length) : curl_off_t{-1});
  } else if (has_body(request)) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
}

HttpFailure::Kind kind_of(CURLcode code) {
  using Kind = HttpFailure::Kind;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return Kind::refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return Kind::no_connection;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::timed_out;
    case CURLE_PARTIAL_FILE:
      return Kind::cut_short;
    default:
      return Kind::transport;
  }
}

HttpFailure failure(const Transfer& t, HttpFailure::Kind kind, std::string message, std::string detail = {}) {
  curl_off_t connected_at = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected_at);
  return HttpFailure{.kind = kind,
                     .message = std::move(message),
                     .detail = std::move(detail),
                     .connected = connected_at > 0,
                     .head_received = t.head_received};
}

std::string limit_text(milliseconds limit) { return fmt::format("{} ms", limit.count()); }

}  // namespace

std::string HttpFailure::text() const { return detail.empty() ? message : fmt::format("{} ({})", message, detail); }

std::expected<HttpResponse, HttpFailure> exchange(const HttpRequest& request) {
  global_init();
  CurlPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) {
    HttpFailure none;
    none.message = "curl: cannot create a handle";
    return std::unexpected(std::move(none));
  }
  CURL* c = easy.get();
  Transfer t;
  t.request = &request;
  t.easy = c;
  char error[CURL_ERROR_SIZE] = {};
  const SlistPtr headers = header_list(request.headers, has_body(request));
  set_options(c, request, t, error, headers.get());
  curl_multi_add_handle(multi.get(), c);

  // libcurl keeps the whole-transfer and connect limits; the multi interface lets this loop keep
  // the two that depend on what has arrived.
  const auto start = transfer_now();
  std::optional<HttpFailure> ran_out;
  CURLcode done = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    const auto now = transfer_now();
    auto wait = milliseconds(250);
    const auto until = [&](base::TimePoint deadline) {
      wait = std::min(wait, std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - now)));
    };
    if (!t.head_received && request.head_timeout) {
      const auto deadline = start + *request.head_timeout;
      if (now >= deadline) {
        ran_out = failure(t, HttpFailure::Kind::head_timeout, "no answer within " + limit_text(*request.head_timeout));
        break;
      }
      until(deadline);
    }
    if (t.head_received && request.stall_timeout && request.stall_timeout->count() > 0) {
      const auto deadline = t.last_data + *request.stall_timeout;
      if (now >= deadline) {
        ran_out = failure(t, HttpFailure::Kind::stalled, "no data for " + limit_text(*request.stall_timeout));
        break;
      }
      until(deadline);
    }
    // A paused upload is asked again soon; meanwhile the answer is read as it comes.
    if (t.body_paused) wait = std::min(wait, milliseconds(5));
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (t.body_paused) {
      t.body_paused = false;
      curl_easy_pause(c, CURLPAUSE_CONT);
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  if (ran_out) return std::unexpected(*ran_out);

  // An answer without body bytes reaches no write callback; its head is taken now.
  if ((done == CURLE_OK || done == CURLE_PARTIAL_FILE) && t.head_received && !t.head_taken && !t.stopped) {
    take_head(t);
  }
  if (t.stopped) return std::unexpected(failure(t, HttpFailure::Kind::stopped, "stopped by the reader"));
  if (done != CURLE_OK && !t.refused.empty()) {
    HttpFailure turned_down = failure(t, HttpFailure::Kind::refused, t.refused);
    turned_down.turned_down = true;
    return std::unexpected(std::move(turned_down));
  }
  if (done != CURLE_OK) return std::unexpected(failure(t, kind_of(done), curl_easy_strerror(done), error));

  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.status_line = std::move(t.head.status_line);
  response.headers = std::move(t.head.headers);
  response.body = std::move(t.body);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) response.effective_url = effective;
  return response;
}

std::expected<HttpResponse, std::string> fetch(const HttpRequest& request) {
  auto response = exchange(request);
  if (!response) return std::unexpected(response.error().text());
  return std::move(*response);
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

std::expected<DownloadResult, std::string> download_to_file(const DownloadRequest& request) {
  std::uint64_t offset = 0;  // bytes of the file kept from before
  if (request.resume) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(request.path, ec);
    if (!ec) offset = size;
  }
  HttpRequest http;
  http.url = request.url;
  http.headers = request.headers;
  // The range is asked for by hand: libcurl's own resume fails outright when a server answers
  // the whole file instead, which this download takes in its stride.
  if (offset > 0) http.headers.set("Range", fmt::format("bytes={}-", offset));
  http.connect_timeout = request.connect_timeout;
  http.timeout = request.timeout;
  http.follow_redirects = request.follow_redirects;
  if (request.stall_timeout.count() > 0) {
    http.head_timeout = request.stall_timeout;
    http.stall_timeout = request.stall_timeout;
  }

  long status = 0;
  bool refused = false;  // status outside 2xx: nothing is written
  bool cancelled = false;
  std::string write_error;
  base::UniqueFd file;
  std::uint64_t written = 0;  // bytes written in this transfer
  std::uint64_t total = 0;    // the file's expected size, 0 while unknown
  http.on_head = [&](const ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) {
      refused = true;
      return false;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (offset > 0 && status == 206) {
      flags |= O_APPEND;
    } else {
      // A server that ignored the range sends the whole file again.
      flags |= O_TRUNC;
      offset = 0;
    }
    file.reset(::open(request.path.c_str(), flags, 0644));
    if (!file) {
      write_error = fmt::format("open {}: {}", request.path.string(), std::strerror(errno));
      return false;
    }
    total = head.content_length.value_or(0) > 0 ? offset + *head.content_length : 0;
    return true;
  };
  http.on_body = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(file.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = fmt::format("write {}: {}", request.path.string(), std::strerror(errno));
        return false;
      }
      written += static_cast<std::uint64_t>(n);
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    if (request.progress && !request.progress(offset + written, total)) {
      cancelled = true;
      return false;
    }
    return true;
  };

  const auto answer = exchange(http);
  file.reset();
  if (refused) {
    // A range past the end of a complete file.
    if (status == 416 && offset > 0) {
      DownloadResult complete;
      complete.status = status;
      complete.bytes = complete.resumed_from = offset;
      return complete;
    }
    return std::unexpected(fmt::format("HTTP {}", status));
  }
  if (!write_error.empty()) return std::unexpected(write_error);
  if (cancelled) return std::unexpected(std::string("download cancelled"));
  if (!answer) return std::unexpected(answer.error().text());
  return DownloadResult{.status = answer->status,
                        .bytes = offset + written,
                        .resumed_from = offset,
                        .effective_url = answer->effective_url};
}


}  // namespace td::net
