#pragma once

// code-server's socket as the program reaches it (TD_TEST_CODE_SERVER_SOCKET), listening for as long
// as this lives: whether code-server runs is told by its socket, not by the editor port, which the
// program's front holds whether code-server runs or not.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "workspace/fake_tools.h"

namespace td::workspace::testing {

class CodeServerSocketStandIn {
 public:
  CodeServerSocketStandIn() {
    char folder[] = "/tmp/td-code-server-socket-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string path = (folder_ / "code-server.sock").native();
    named_.emplace("TD_TEST_CODE_SERVER_SOCKET", path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CodeServerSocketStandIn() {
    if (fd_ >= 0) ::close(fd_);
    named_.reset();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  CodeServerSocketStandIn(const CodeServerSocketStandIn&) = delete;
  CodeServerSocketStandIn& operator=(const CodeServerSocketStandIn&) = delete;
  bool listening() const { return fd_ >= 0; }

 private:
  std::filesystem::path folder_;
  std::optional<ScopedEnv> named_;
  int fd_ = -1;
};

}  // namespace td::workspace::testing
