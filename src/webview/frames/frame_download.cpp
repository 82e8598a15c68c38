/*
 * Turns a frame's download message into a file in the downloads folder and tells the user the
 * result with a toast. frame_download is the entry: bytes carried in the message are decoded and
 * written in one go, while an http address is fetched and streamed to disk chunk by chunk. Both
 * ways pass through download_file_name for a clean name and create_download_file for a name not
 * yet taken. The resolving, fetching and writing block, so they run through base::post_blocking
 * and the coroutine waits for their result. A fetch also carries a peer check, built by
 * guard_download from the frame's own origin and the ports of this computer's control listeners.
 */
#include "webview/frames/frame_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/caller_fetch.h"
#include "net/http_client.h"
#include "net/url_parts.h"
#include "shell/origins.h"
#include "shell/shell.h"
#include "webview/frames/frame_links.h"

namespace td::webview {
namespace fs = std::filesystem;

namespace {

// Applied after the name is cleaned and before any counter is added, so " (1)" can make the final
// name longer, and the cut can take the extension off a very long name.
constexpr std::size_t kMaxNameChars = 120;

// A missing key and a value of another type both give an empty string; get<std::string>() would
// throw on a number or null, and the message comes from a page.
std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void toast(std::string_view type, std::string message) {
  shell::Shell::instance().emit("td-toast", {{"message", std::move(message)}, {"type", type}});
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// write may take only part of the bytes: if it takes 4 of 10, the view shrinks to the remaining 6
// and the loop goes on. A signal that interrupts the call is retried. On false the reason is in
// errno, which the caller must read before making another call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the bytes into a new file; a failed write leaves no half file behind.
std::expected<fs::path, std::string> write_new(const fs::path& folder, std::string_view file_name,
                                               std::string_view bytes) {
  auto file = create_download_file(folder, file_name);
  if (!file) return std::unexpected(file.error());
  // errno is read before close, which may overwrite it. The file is closed after a failed write
  // too, but close's own error counts only if the write succeeded; some file systems report a full
  // disk or quota only at that point.
  int error = write_all(file->fd.get(), bytes) ? 0 : errno;
  if (const int closed = file->fd.close(); error == 0) error = closed;
  if (error != 0) {
    // A failure to remove the file is dropped so that the caller hears the write error, which is
    // the cause.
    std::error_code ignored;
    fs::remove(file->path, ignored);
    return std::unexpected(errno_text(error));
  }
  return file->path;
}

void saved(const fs::path& path, std::uint64_t bytes) {
  base::log("[download] frame link saved {} ({} bytes)", path.string(), bytes);
  toast("success", fmt::format("Downloaded to {}", path.string()));
}

// The ports on this computer that answer control requests: the control API, the discovery
// responder and the direct API, on their usual ports and on those they took at run time.
std::vector<std::uint16_t> control_ports(const net::PeerRule& rule) {
  std::vector<std::uint16_t> ports = {base::get_runtime_ports().control, 47080, 8770};
  ports.insert(ports.end(), rule.own_ports.begin(), rule.own_ports.end());
  return ports;
}

// The addresses the host of a URL stands for now; a literal address is itself.
std::vector<boost::asio::ip::address> addresses_of(std::string_view url) {
  // An empty result, from a URL that does not parse or a name that does not resolve, matches no
  // peer in same_address, so guard_download then grants no exception for the origin. The resolve
  // call blocks and belongs on the pool.
  std::vector<boost::asio::ip::address> out;
  const auto parts = net::parse_url(url);
  if (!parts) return out;
  std::string host = parts->host;
  // make_address takes an IPv6 literal without its URL brackets: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  if (const auto literal = boost::asio::ip::make_address(host, error); !error) {
    out.push_back(literal);
    return out;
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, std::to_string(parts->port), error);
  if (error) return out;
  for (const auto& entry : found) out.push_back(entry.endpoint().address());
  return out;
}

// Compares parsed addresses, not text, so "::1" equals "0:0:0:0:0:0:0:1". Text that is no address
// matches nothing.
bool same_address(std::string_view ip, const std::vector<boost::asio::ip::address>& addresses) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(ip), error);
  return !error && std::ranges::find(addresses, address) != addresses.end();
}

// The connections a download on a frame's behalf may make: public addresses, on every hop (the
// address rule of every fetch made on someone's behalf), and the place the frame's own origin
// stands for, which the frame could fetch from itself (the editor's and a workspace page's own
// files on this computer, a device of the local network the user browses). Never the control API.
void guard_download(net::HttpRequest& request, const std::optional<std::string>& own_origin_url, net::PeerRule rule) {
  net::guard_caller_fetch(request, rule);
  if (!own_origin_url) return;
  const auto parts = net::parse_url(*own_origin_url);
  // Everything is captured by value because the check runs during the exchange, after this
  // function has returned. The origin's addresses are resolved once, here, and each connection is
  // compared with that fixed list.
  request.refuse_peer = [control = control_ports(rule), rule, origin = addresses_of(*own_origin_url),
                         origin_port = parts ? parts->port : std::uint16_t{0}](
                            std::string_view ip, std::uint16_t port) -> std::optional<std::string> {
    const auto kind = net::non_public_kind(ip);
    const bool here = (kind && (*kind == "a loopback address" || *kind == "an unspecified address")) ||
                      net::is_local_interface_address(ip);
    if (here && std::ranges::find(control, port) != control.end()) {
      return fmt::format("{}: port {} on this computer is Tessaren's control API", net::kAddressNotAllowed, port);
    }
    if (port == origin_port && same_address(ip, origin)) return std::nullopt;
    return net::refused_peer(rule, ip, port);
  };
}

// The body of an http(s) address streamed into a new file; only a 2xx answer is kept.
// Why a fetched download was not saved: the toast's text, and whether our own address rule
// turned the connection down.
struct FetchFailure {
  std::string text;
  // Copied from the exchange's turned_down flag; it only decides whether frame_download writes a
  // log line.
  bool address_refused = false;
};

std::expected<std::pair<fs::path, std::uint64_t>, FetchFailure> fetch_to_file(const std::string& name,
                                                                              const std::string& url,
                                                                              const std::optional<std::string>& own_origin_url,
                                                                              net::PeerRule rule) {
  net::HttpRequest request;
  request.url = url;
  guard_download(request, own_origin_url, std::move(rule));
  request.timeout = std::chrono::milliseconds(0);
  request.stall_timeout = std::chrono::milliseconds(60'000);
  std::optional<NewDownloadFile> file;
  std::optional<long> refused_status;
  std::string open_error;
  int write_error = 0;
  std::uint64_t written = 0;
  // The file is created only once a 2xx status is known, so an error page never takes up a name in
  // the folder. The callback can return only a bool, so the reason for stopping is left in
  // refused_status or open_error for the code after the exchange.
  request.on_head = [&](const net::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return false;
    }
    const fs::path folder = downloads_folder();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    auto created = create_download_file(folder, download_file_name(name, url));
    if (!created) {
      open_error = created.error();
      return false;
    }
    file = std::move(*created);
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (!file) return false;
    if (!write_all(file->fd.get(), chunk)) {
      // Saved at once, since later calls may change errno before the exchange returns.
      write_error = errno;
      return false;
    }
    written += chunk.size();
    return true;
  };
  auto outcome = net::exchange(request);
  int error = write_error;
  if (file) {
    // Closed before any removal or success report, so an error that shows up only at close still
    // counts as a failed save.
    if (const int closed = file->fd.close(); error == 0) error = closed;
  }
  auto drop = [&] {
    if (!file) return;
    std::error_code ignored;
    fs::remove(file->path, ignored);
  };
  // The causes noted by the callbacks are tested before outcome, so the toast names the HTTP
  // status or disk error rather than the exchange's general failure. A transfer that breaks off
  // midway reaches the outcome test, which removes the partial file.
  if (refused_status) return std::unexpected(FetchFailure{fmt::format("Download failed: HTTP {}", *refused_status)});
  if (!open_error.empty()) return std::unexpected(FetchFailure{"Download not saved: " + open_error});
  if (error != 0) {
    drop();
    return std::unexpected(FetchFailure{"Download not saved: " + errno_text(error)});
  }
  if (!outcome) {
    drop();
    return std::unexpected(FetchFailure{"Download failed: " + outcome.error().text(), outcome.error().turned_down});
  }
  if (!file) {
    // An answer without a body never reached on_head's file step only when it was refused.
    return std::unexpected(FetchFailure{fmt::format("Download failed: HTTP {}", outcome->status)});
  }
  return std::pair{file->path, written};
}

// The blocking parts as awaitables made outside the coroutine: g++ 12 destroys a lambda
// temporary inside a co_await expression twice.
boost::asio::awaitable<std::expected<fs::path, std::string>> save_on_pool(std::string name, std::string url,
                                                                         std::string data) {
  return base::post_blocking("frame-download", [name = std::move(name), url = std::move(url), data = std::move(data)] {
    return save_download(name, url, data);
  });
}
boost::asio::awaitable<std::expected<std::pair<fs::path, std::uint64_t>, FetchFailure>> fetch_on_pool(
    std::string name, std::string url, std::optional<std::string> own_origin_url, net::PeerRule rule) {
  return base::post_blocking("frame-download", [name = std::move(name), url = std::move(url),
                                                own_origin_url = std::move(own_origin_url), rule = std::move(rule)] {
    return fetch_to_file(name, url, own_origin_url, rule);
  });
}

net::PeerRule download_peer_rule(std::vector<std::uint16_t> fixture_ports) {
  const auto desk = frame_link_desk().get();
  // The own_ports callback may be unset; the rule then carries no extra ports.
  return net::PeerRule{.own_ports = desk->own_ports ? desk->own_ports() : std::vector<std::uint16_t>(),
                       .loopback_allowed = std::move(fixture_ports)};
}

}  // namespace

bool download_address_allowed(std::string_view url, const base::PortConfig& ports) {
  const auto parts = net::parse_url(url);
  if (!parts) return false;
  const std::string& host = parts->host;
  // Every spelling that reaches this computer's own listeners.
  const bool local = net::is_loopback_host(host) || host.ends_with(".localhost") || host == "0.0.0.0" || host == "[::]";
  return !local || (parts->port != ports.control && parts->port != 47080);
}

std::string download_file_name(std::string_view name, std::string_view url) {
  const std::string_view address = url.substr(0, url.find_first_of("?#"));
  const std::string_view last = address.substr(address.rfind('/') == std::string_view::npos ? 0 : address.rfind('/') + 1);
  std::string_view base = base::trim_white_space(name);
  if (base.empty()) {
    base = last.empty() || url.starts_with("data:") || url.starts_with("blob:") ? std::string_view("download") : last;
  }
  std::string cleaned;
  for (std::size_t at = 0; at < base.size();) {
    const base::Utf8Char c = base::decode_utf8(base, at);
    // Separators become underscores so the name cannot lead into another folder; control
    // characters go the same way.
    if (c.value == U'/' || c.value == U'\\' || c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) {
      cleaned += '_';
    } else {
      cleaned.append(base.substr(at, c.length));
    }
    at += c.length;
  }
  // Leading dots are removed after the replacement: "../a.txt" becomes ".._a.txt", then "_a.txt".
  // A name of dots alone ends up empty and falls back to "download".
  const std::size_t dots = cleaned.find_first_not_of('.');
  cleaned.erase(0, dots == std::string::npos ? cleaned.size() : dots);
  if (cleaned.empty()) return "download";
  return std::string(base::utf8_prefix(cleaned, kMaxNameChars));
}

// An unset or empty HOME gives /tmp.
fs::path downloads_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) / "Downloads" : fs::path("/tmp");
}

// The counter goes before the last extension: "a.tar.gz" is followed by "a.tar (1).gz". A name
// whose only dot comes first counts as having no extension.
std::expected<NewDownloadFile, std::string> create_download_file(const fs::path& folder, std::string_view file_name) {
  const std::string whole(file_name);
  const std::size_t dot = whole.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? whole.substr(0, dot) : whole;
  const std::string ext = split ? whole.substr(dot) : std::string();
  for (std::uint64_t counter = 0;; ++counter) {
    const fs::path path = folder / (counter == 0 ? whole : fmt::format("{} ({}){}", stem, counter, ext));
    // O_EXCL makes the test for an existing file and its creation one step, so two downloads
    // running at once cannot get the same file. An existing link also counts as taken.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return NewDownloadFile{base::UniqueFd(fd), path};
    // Only a taken name leads to another try; a missing folder or a lack of permission would fail
    // for every counter and loop forever.
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
}

std::expected<fs::path, std::string> save_download(std::string_view name, std::string_view url,
                                                   std::string_view bytes) {
  const fs::path folder = downloads_folder();
  // An error here is not reported because creating the file in a missing folder fails next and
  // gives the reason.
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return write_new(folder, download_file_name(name, url), bytes);
}

// The message is taken by value so that it lives in the coroutine across its waits. The order of
// the tests matters: a reported error ends the download even if bytes or an address came with it,
// and bytes are preferred to fetching the address.
boost::asio::awaitable<void> frame_download(nlohmann::json message, std::vector<std::uint16_t> fixture_ports) {
  const std::string name = text_member(message, "name");
  const std::string url = text_member(message, "url");
  if (auto err = message.find("err"); err != message.end() && err->is_string()) {
    toast("error", "Download not saved: " + err->get<std::string>());
    co_return;
  }
  if (auto b64 = message.find("b64"); b64 != message.end() && b64->is_string()) {
    auto bytes = base::base64_decode(b64->get<std::string>());
    if (!bytes) {
      toast("error", "Download not saved: " + bytes.error());
      co_return;
    }
    // Read before the bytes are moved into the call below.
    const std::uint64_t size = bytes->size();
    auto path = co_await save_on_pool(name, url, std::move(*bytes));
    if (!path) {
      toast("error", "Download not saved: " + path.error());
    } else {
      saved(*path, size);
    }
    co_return;
  }
  if (url.size() > 3 && url.starts_with("http")) {
    if (!download_address_allowed(url, base::get_runtime_ports())) {
      base::log("[download] refused a frame download from the program's own control address");
      toast("error", "Download not saved: that address is Tessaren's own control API");
      co_return;
    }
    // The origin the frame's script reported (a page's own scripts cannot post to the handler).
    const auto asked_from = shell::origin_of(text_member(message, "origin"));
    // The first test is needed: without it, a missing reported origin and a URL without an origin
    // would compare equal and count as the frame's own.
    const bool own_origin = asked_from && shell::origin_of(url) == asked_from;
    // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
    std::optional<std::string> origin_url = own_origin ? std::optional<std::string>(url) : std::nullopt;
    net::PeerRule rule = download_peer_rule(std::move(fixture_ports));
    auto fetching = fetch_on_pool(name, url, std::move(origin_url), std::move(rule));
    auto result = co_await std::move(fetching);
    if (!result) {
      if (result.error().address_refused) {
        base::log("[download] refused a frame download of {}: {}", base::utf8_prefix(url, 160), result.error().text);
      }
      toast("error", result.error().text);
    } else {
      saved(result->first, result->second);
    }
  }
}

}  // namespace td::webview
