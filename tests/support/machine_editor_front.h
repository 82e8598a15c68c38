#pragma once

// The program's editor front, for a test process that boots the real workspace machine without
// the whole program: code-server listens only on its socket there, and the editor port is the
// front's, as it is in the program (which starts it from its set-up callback).

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/port_config.h"
#include "core/workspace/exec/machine_leader.h"
#include "net/io_threads.h"
#include "net/peer_access.h"
#include "proxy/server/editor_front.h"
#include "workspace/code_server/code_server_service.h"

namespace td::test {

// Wires what the program's start wires for a real machine, once per process: the workspace
// machine's leader that the loopback judges trust the machine's processes by (src/entry/services.cpp
// installs the same), and the front on the editor port of the port set, waited for (30 s at most)
// until it listens; it serves for the rest of the process.
inline void ensure_editor_front() {
  static const bool started = [] {
    net::workspace_leader().install(
        {.find = [] { return workspace::machine_leader(workspace::program_leader_records()); }});
    auto* threads = new net::IoThreads(2);  // never freed: the front serves until the process ends
    auto bound = std::make_shared<std::promise<void>>();
    proxy::EditorFrontOptions options;
    options.port = base::get_runtime_ports().code_server;
    options.code_server_socket = workspace::code_server_socket_on_host();
    // As the program's front: the machine's processes use the editor and serve its socket.
    options.workspace_leader = [] { return workspace::machine_leader(workspace::program_leader_records()); };
    options.on_listening = [bound, once = std::make_shared<bool>(false)](std::uint16_t) {
      if (!*once) {
        *once = true;
        bound->set_value();
      }
    };
    boost::asio::co_spawn(threads->context(),
                          proxy::run_editor_front(std::move(options), proxy::ConnectionThreads{[threads] {
                                                    return boost::asio::any_io_executor(threads->executor());
                                                  }}),
                          boost::asio::detached);
    bound->get_future().wait_for(std::chrono::seconds(30));
    return true;
  }();
  (void)started;
}

}  // namespace td::test
