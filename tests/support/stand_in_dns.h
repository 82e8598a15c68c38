#pragma once

// A DNS server of a test's own on 127.0.0.1:53, for a test run under tests/support/own-resolver.sh
// (whose /etc/resolv.conf names that address): it answers one name with the IPv4 address the test
// sets now, and every other question with no address. What a name resolves to can then change
// between two lookups, as a rebinding name's does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace td::test {

class StandInDns {
 public:
  // Whether this process's lookups go to 127.0.0.1 alone (it runs under own-resolver.sh).
  static bool resolver_is_ours() {
    std::ifstream file("/etc/resolv.conf");
    std::stringstream text;
    text << file.rdbuf();
    return text.str().find("own-resolver.sh") != std::string::npos;
  }

  explicit StandInDns(std::string name) : name_(lowercase(std::move(name))) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~StandInDns() {
    thread_ = {};  // stops and joins before the socket goes
    if (fd_ >= 0) ::close(fd_);
  }
  StandInDns(const StandInDns&) = delete;
  StandInDns& operator=(const StandInDns&) = delete;

  bool listening() const { return fd_ >= 0; }
  // The address the name resolves to from the next lookup on.
  void answer(const std::string& ipv4) {
    in_addr address{};
    ::inet_pton(AF_INET, ipv4.c_str(), &address);
    address_.store(address.s_addr);
  }
  // Questions asked for the name (A and AAAA each count).
  int questions() const { return questions_.load(); }

 private:
  static std::string lowercase(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }

  void serve(const std::stop_token& stop) {
    unsigned char query[512];
    while (!stop.stop_requested()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 17) continue;
      // The question: labels up to the empty one, then its type and class.
      std::size_t at = 12;
      std::string asked;
      while (at < static_cast<std::size_t>(n) && query[at] != 0) {
        const std::size_t length = query[at];
        if (at + 1 + length > static_cast<std::size_t>(n)) break;
        if (!asked.empty()) asked += '.';
        asked.append(reinterpret_cast<const char*>(query) + at + 1, length);
        at += 1 + length;
      }
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      const std::size_t question_end = at + 5;
      const unsigned type = (query[at + 1] << 8) | query[at + 2];
      const bool ours = lowercase(asked) == name_;
      if (ours) ++questions_;
      const bool with_address = ours && type == 1;
      std::string reply(reinterpret_cast<const char*>(query), question_end);
      reply[2] = static_cast<char>(0x81);  // an answer, recursion wanted
      reply[3] = static_cast<char>(0x80);  // recursion available, no error
      reply[6] = 0;
      reply[7] = with_address ? 1 : 0;
      for (int i = 8; i < 12; ++i) reply[i] = 0;
      if (with_address) {
        const std::uint32_t address = address_.load();
        const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        reply.append(reinterpret_cast<const char*>(record), sizeof record);
        reply.append(reinterpret_cast<const char*>(&address), 4);  // already in network order
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
  }

  std::string name_;
  int fd_ = -1;
  std::atomic<std::uint32_t> address_{0};
  std::atomic<int> questions_{0};
  std::jthread thread_;
};

}  // namespace td::test
