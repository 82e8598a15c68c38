/*
 * Runs a small HTTP server on threads inside the test process, so a page can load, save and watch
 * one shared layout while the test reads the same state directly. One thread accepts connections
 * and gives each its own worker, which reads one request, answers it and closes the socket; an
 * event stream keeps its worker until the client leaves or the object is destroyed. A saved
 * layout, its new revision and its event record change together under one mutex, and a condition
 * variable wakes the streams to send the record.
 */
#pragma once

// A loopback stand-in for the editor layout API of the reverse proxy, as the main page uses it:
// GET and PUT of ".../current" with revisions (a PUT carrying another revision is refused with
// 409 "stale"), the event stream ".../current/events" (server-sent events, "connected" and
// "heartbeat" first), PUT ".../current/window-mode" and the page's answers on
// "/api/panels/webview/...". The test edits the layout "from elsewhere" and pushes records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/loopback_http.h"

namespace td::shell::web_test {

class FakeLayoutProxy {
 public:
  // A PUT as it arrived: the path keeps any query string, and the body still holds "_rev" and
  // "_client". A body that is not JSON is kept as nlohmann's discarded value.
  struct Put {
    std::string path;
    nlohmann::json body;
  };

  FakeLayoutProxy() {
    fd_ = listen_on_loopback(port_);
    if (fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeLayoutProxy() {
    {
      // Set under the mutex so that a stream cannot miss the change between testing its wait
      // condition and going to sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor is joined before the workers are collected, because it is the one thread that
    // adds to workers_.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out and joined without the lock, since a stream needs the mutex to
      // leave its wait and finish.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  int port() const { return port_; }

  // The live layout (null until one is set or put) and its revision.
  nlohmann::json layout() const {
    std::lock_guard lock(mutex_);
    return layout_;
  }
  std::uint64_t rev() const {
    std::lock_guard lock(mutex_);
    return rev_;
  }
  std::vector<Put> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int stream_clients() const {
    std::lock_guard lock(mutex_);
    return clients_;
  }

  // Answers GET requests whose path starts with `path_start` with this JSON and status (other
  // paths keep their answers above, or {"ok":true}).
  void set_answer(const std::string& path_start, const std::string& body, int status = 200) {
    std::lock_guard lock(mutex_);
    answers_[path_start] = {status, body};
  }

  // A layout saved before the page started (no event).
  void preload(nlohmann::json layout) {
    std::lock_guard lock(mutex_);
    layout_ = std::move(layout);
  }
  // Another client replaced the layout: the revision moves on and the stream says so.
  void edit_elsewhere(nlohmann::json layout) {
    std::uint64_t rev;
    {
      std::lock_guard lock(mutex_);
      layout_ = std::move(layout);
      rev = ++rev_;
    }
    push({{"rev", rev}, {"type", "workspace_updated"}});
  }
  // The revision moves on without an event reaching the page (a change it missed).
  void bump_silently() {
    // The next PUT that carries the old revision gets 409, although no stream announced the
    // change.
    std::lock_guard lock(mutex_);
    ++rev_;
  }
  // One record on every open event stream.
  void push(const nlohmann::json& record) {
    {
      std::lock_guard lock(mutex_);
      // dump() without indentation gives a single line, which the "data: ...\n\n" framing in
      // stream() relies on.
      events_.push_back(record.dump());
    }
    changed_.notify_all();
  }

 private:
  static void send_all(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  static std::string cors(const std::string& origin) {
    // A request without an Origin header gets no CORS headers; otherwise its own origin is echoed,
    // so the page may call from whatever origin it is served on.
    if (origin.empty()) return "";
    return "Access-Control-Allow-Origin: " + origin +
           "\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
           "Access-Control-Allow-Headers: content-type\r\n";
  }

  static void respond(int fd, const std::string& status, const std::string& origin, const std::string& body) {
    send_all(fd, "HTTP/1.1 " + status + "\r\n" + cors(origin) + "Content-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  void accept_loop() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Testing stop_ and adding the worker happen under one lock, so no worker starts once the
      // destructor has set stop_.
      std::lock_guard lock(mutex_);
      if (stop_) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) continue;
      workers_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  void serve(int client) {
    const auto request = read_request(client);
    if (!request) return;
    const std::string& head = request->head;
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string origin = header_of(head, "origin");
    const std::string method = line.substr(0, line.find(' '));
    const auto path_start = line.find(' ') + 1;
    const std::string path = line.substr(path_start, line.find(' ', path_start) - path_start);
    const auto body = nlohmann::json::parse(request->body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    // The browser's preflight is answered before any routing, so it shows in request_lines() but
    // not in puts().
    if (method == "OPTIONS") return respond(client, "204 No Content", origin, "");
    const bool editor = path.starts_with("/api/workspaces/editor/");
    if (editor && path.ends_with("/current/events") && method == "GET") return stream(client, origin);
    if (editor && path.ends_with("/current") && method == "GET") {
      std::lock_guard lock(mutex_);
      nlohmann::json copy = layout_;
      // The revision goes into the copy that is sent, not into the stored layout. With no layout
      // yet the answer is a plain null without a revision.
      if (copy.is_object()) copy["_rev"] = rev_;
      return respond(client, "200 OK", origin, copy.dump());
    }
    if (editor && path.ends_with("/current") && method == "PUT") return put_layout(client, origin, path, body);
    if (method == "PUT") {
      std::lock_guard lock(mutex_);
      puts_.push_back({path, body});
    }
    if (method == "GET") {
      std::optional<std::pair<int, std::string>> answer;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [start, a] : answers_) {
          // The last match wins, and the map sorts a prefix before its longer forms, so the
          // longest one decides: with "/api" and "/api/panels" set, "/api/panels/x" gets the
          // second answer.
          if (path.starts_with(start)) answer = a;
        }
      }
      if (answer) {
        const std::string status = answer->first == 200 ? "200 OK" : std::to_string(answer->first) + " Status";
        return respond(client, status, origin, answer->second);
      }
    }
    respond(client, "200 OK", origin, R"({"ok":true})");
  }

  void put_layout(int client, const std::string& origin, const std::string& path, nlohmann::json body) {
    std::unique_lock lock(mutex_);
    // Recorded before the checks, so puts() also lists refused saves.
    puts_.push_back({path, body});
    if (!body.is_object()) return respond(client, "400 Bad Request", origin, R"({"error":"Invalid JSON body"})");
    const auto rev = body.contains("_rev") && body["_rev"].is_number_unsigned() ? std::optional(body["_rev"].get<std::uint64_t>())
                                                                                 : std::nullopt;
    const std::string source = body.value("_client", "");
    // With rev_ at 5, a PUT carrying 4 is refused and told 5, while one carrying 5 is stored as 6.
    // A PUT without an unsigned "_rev" skips this check and overwrites.
    if (rev && *rev != rev_) {
      const nlohmann::json refusal = {{"based_on", *rev}, {"error", "stale"}, {"hint", "GET /current and re-apply"}, {"rev", rev_}};
      return respond(client, "409 Conflict", origin, refusal.dump());
    }
    body.erase("_rev");
    body.erase("_client");
    layout_ = body;
    const std::uint64_t now = ++rev_;
    nlohmann::json record = {{"rev", now}, {"type", "workspace_updated"}};
    // Returning the sender's "_client" as "source" lets a page tell its own save from someone
    // else's.
    if (!source.empty()) record["source"] = source;
    events_.push_back(record.dump());
    lock.unlock();
    changed_.notify_all();
    respond(client, "200 OK", origin, nlohmann::json{{"ok", true}, {"rev", now}}.dump());
  }

  void stream(int client, const std::string& origin) {
    send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n" + cors(origin) +
                         "\r\n");
    send_all(client, "data: {\"connectionId\":\"td-local\",\"type\":\"connected\"}\n\ndata: {\"type\":\"heartbeat\"}\n\n");
    std::unique_lock lock(mutex_);
    ++clients_;
    // A new stream starts after the records already queued. It is counted under the same lock, so
    // once stream_clients() includes it, every later push reaches it.
    std::size_t seen = events_.size();
    while (!stop_) {
      // The 200 ms limit makes an idle stream wake up to look for a closed client.
      changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop_ || events_.size() > seen; });
      std::string out;
      for (; seen < events_.size(); ++seen) out += "data: " + events_[seen] + "\n\n";
      if (out.empty()) {
        // A closed client shows as readable with nothing to read.
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          char probe;
          // MSG_PEEK leaves any bytes in place; zero or an error ends the stream.
          if (::recv(client, &probe, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) break;
        }
        continue;
      }
      // The lock is released while sending, so a slow client does not hold up the other workers or
      // the test.
      lock.unlock();
      const bool ok = ::send(client, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
      lock.lock();
      if (!ok) break;
    }
    --clients_;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards the fields below it; fd_ and port_ are set before the acceptor starts and do not change
  // afterwards.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  nlohmann::json layout_;
  std::uint64_t rev_ = 1;
  std::vector<Put> puts_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> lines_;
  // Records are never removed, which keeps each stream's "seen" index valid.
  std::deque<std::string> events_;
  int clients_ = 0;
};

}  // namespace td::shell::web_test
