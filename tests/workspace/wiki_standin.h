/*
 * Makes a throwaway certificate authority and a server certificate with openssl, starts the Python
 * service as a child process, and waits for the port number it writes to a file. Once the
 * constructor returns, tests place files under the served root and point a client at the base URL
 * and the authority file. The service and the tests share one directory, which also holds the
 * request log that is read back as plain text.
 */
#pragma once

// The wiki service stand-in (tests/standins/wiki-service/wiki_service.py) over HTTPS on a free
// loopback port, with a certificate authority of its own made for the test: the client trusts it
// through TD_TEST_CA_BUNDLE, never by turning verification off.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/child_process.h"
#include "fake_tools.h"

namespace td::workspace::testing {

class WikiStandIn {
 public:
  explicit WikiStandIn(const fs::path& dir) : dir_(dir) {
    fs::create_directories(root());
    const std::string d = dir_.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=td-test-ca 2>/dev/null; "
        "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext 2>/dev/null";
    auto made = base::run({.argv = {"bash", "-c", script}});
    if (!made || !made->success()) throw std::runtime_error("wiki stand-in: could not make its certificates");
    base::ChildLaunch launch;
    launch.argv = {"/usr/bin/python3", TD_SOURCE_DIR "/tests/standins/wiki-service/wiki_service.py", root().string(),
                   (dir_ / "server.pem").string(), (dir_ / "server.key").string(), port_file().string(),
                   request_log().string()};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::inherit;
    launch.kill_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error("wiki stand-in: " + child.error());
    child_.emplace(std::move(*child));
    // Polls up to 1000 times at 10 ms, about ten seconds, and goes on as soon as the file exists.
    for (int i = 0; i < 1000 && !fs::exists(port_file()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = std::stoi(read_file(port_file()));
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  fs::path root() const { return dir_ / "root"; }
  // Puts a file at the URL path (leading "/").
  void put(const std::string& url_path, const std::string& content) const {
    // Dropping the leading slash keeps the file under the root, because joining an absolute path
    // would replace the root altogether. For example, /a/b.json lands in root/a/b.json.
    fs::path file = root() / url_path.substr(1);
    fs::create_directories(file.parent_path());
    write_file(file, content);
  }
  void put_copy(const std::string& url_path, const fs::path& from) const {
    fs::path file = root() / url_path.substr(1);
    fs::create_directories(file.parent_path());
    fs::copy_file(from, file, fs::copy_options::overwrite_existing);
  }
  std::string requests() const { return read_file(request_log()); }

 private:
  fs::path port_file() const { return dir_ / "port"; }
  fs::path request_log() const { return dir_ / "requests.log"; }

  fs::path dir_;
  std::optional<base::Child> child_;
  int port_ = 0;
};

}  // namespace td::workspace::testing
