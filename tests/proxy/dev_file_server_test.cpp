// The development file server on a loopback port: which build folder it picks, which file each
// path gets, the router behind "/api/", the guard, and a taken port.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "proxy/dev_file_server.h"
#include "proxy_test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kDevFileServerFolder = td::test::test_dir();

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DevFileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    root = td::test::test_dir() / ("dev-" + std::to_string(td::test::free_port()));
    // base = root/a/b/bin: candidates root/build (../../../), root/a/build, root/a/b/build, bin/build.
    base = root / "a/b/bin";
    fs::create_directories(base);
  }
  fs::path root;
  fs::path base;
};

TEST_F(DevFileServer, PicksTheFirstCandidateWithAnIndex) {
  EXPECT_EQ(td::proxy::find_dev_build_dir(base), std::nullopt);
  write(base / "build/index.html", "inner");
  EXPECT_EQ(td::proxy::find_dev_build_dir(base), fs::canonical(base / "build"));
  write(root / "a/b/build/index.html", "outer");
  EXPECT_EQ(td::proxy::find_dev_build_dir(base), fs::canonical(root / "a/b/build"));
  EXPECT_FALSE(td::proxy::bind_dev_file_server(root / "nowhere/x/y/z", 0));
  EXPECT_TRUE(td::test::wait_for_log("[dev] No build/ directory found — dev file server not started."));
}

TEST_F(DevFileServer, ServesFilesWithTheFallbackAndTheRouter) {
  const fs::path build = base / "build";
  write(build / "index.html", "<p>index</p>");
  write(build / "app.js", "js");
  write(build / "app.JS", "JS");
  write(build / "sub/index.html", "sub index");
  fs::create_directories(build / "empty");
  write(root / "secret.txt", "secret");
  fs::create_symlink(root / "secret.txt", build / "link.txt");

  auto bound = td::proxy::bind_dev_file_server(base, 0);
  ASSERT_TRUE(bound);
  const std::uint16_t port = bound->first.port;
  td::base::spawn_task("dev-file-server-test",
                       td::proxy::serve_dev_file_server(std::move(bound->first), std::move(bound->second)));
  EXPECT_TRUE(td::test::wait_for_log("[dev] Serving build/ from \"" + fs::canonical(build).string() + "\" on port 0"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string path;
    long status;
    std::string body;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {"/", 200, "<p>index</p>", "text/html; charset=utf-8"},
           {"//", 200, "<p>index</p>", "text/html; charset=utf-8"},
           {"/settings/general", 200, "<p>index</p>", "text/html; charset=utf-8"},
           {"/index.html?v=3", 200, "<p>index</p>", "text/html; charset=utf-8"},
           {"/sub", 200, "sub index", "text/html; charset=utf-8"},
           {"/empty/", 404, "Not Found", ""},
           {"/app.js", 200, "js", "application/javascript"},
           {"/app.JS", 200, "JS", "application/octet-stream"},
           {"/link.txt", 200, "<p>index</p>", "text/html; charset=utf-8"},
           {"/api/webview-origins", 200, R"({"ok":true,"origins":)", "application/json"},
       }) {
    const auto answer = td::test::get(url + c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_THAT(answer.body, ::testing::StartsWith(c.body)) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(answer.headers.get("content-type"), c.type) << c.path;
    }
    EXPECT_FALSE(answer.headers.contains("access-control-allow-origin")) << c.path;
  }

  td::test::RawClient raw(port);
  raw.send("GET /../../secret.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(td::test::body_of(raw.read_all()), "<p>index</p>");

  EXPECT_EQ(td::test::get(url + "/app.js", {{"Origin", "https://evil.example"}}).status, 403);
  // The control API's origin, while this process holds the control port (a stand-in for it).
  td::test::OwnLoopbackPort control;
  const td::base::PortConfig before = td::base::get_runtime_ports();
  td::base::PortConfig ports = before;
  ports.control = control.port();
  td::base::set_runtime_ports(ports);
  const std::string own = "http://localhost:" + std::to_string(control.port());
  const auto allowed = td::test::get(url + "/app.js", {{"Origin", own}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.headers.get("access-control-allow-origin"), own);
  // The same origin once nothing of ours holds the port: whoever listens there served the page.
  control.release();
  EXPECT_EQ(td::test::get(url + "/app.js", {{"Origin", own}}).status, 403);
  td::base::set_runtime_ports(before);

  // Both loopback families serve: a page that names the server "localhost" reaches [::1] first.
  td::test::RawClient six(port, /*v6=*/true);
  six.send("GET /app.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(td::test::body_of(six.read_all()), "js");
}

TEST_F(DevFileServer, TakenPortIsLoggedAndNothingServes) {
  write(base / "build/index.html", "x");
  td::test::PortHolder taken;
  EXPECT_FALSE(td::proxy::bind_dev_file_server(base, taken.port()));
  EXPECT_TRUE(td::test::wait_for_log("[dev] Serving build/ from"));
  EXPECT_TRUE(td::test::wait_for_log("[dev] dev file server bind failed: "));
}

}  // namespace
