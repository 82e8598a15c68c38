/*
 * Requests pages and assets through a DispatchHarness and checks status, headers and body. Two
 * sources feed the replies: held pages, compared with the files under web/static, and a page
 * build, replaced here by a small map in memory. The fixture installs that map into page_files()
 * before each test and resets it afterwards, while one harness serves the whole suite. The last
 * test calls page_build_file directly and needs no fixture.
 */
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "control/static_page_routes.h"
#include "shell/page_files.h"

namespace {

using td::test::DispatchHarness;

// A small page build in memory, in the shape of the embedded one.
const std::map<std::string, std::string, std::less<>>& fake_build() {
  // The map is static because fake_build returns a reference to it and the lambdas in fake_assets
  // look it up on each call. The transparent std::less<> lets them search by string_view without
  // building a string.
  static const std::map<std::string, std::string, std::less<>> files = {
      {"/api-explorer.html", "<html>explorer</html>"},
      {"/settings-window.html", "<html>settings</html>"},
      {"/ports-window.html", "<html>ports</html>"},
      {"/profile-window.html", "<html>profile</html>"},
      {"/_app/x/y.js", "console.log(1)"},
      {"/_app/x.JS", "upper"},
      {"/_app/style.css", "body{}"},
      {"/_app/fonts/a.woff2", "font"},
      {"/_app/logo.svg", "<svg/>"},
      {"/_app/version.json", "{}"},
      {"/_app/blob", "raw"},
  };
  return files;
}

td::shell::PageFiles fake_assets() {
  td::shell::PageFiles assets;
  assets.exists = [](std::string_view path) { return fake_build().contains(path); };
  assets.read = [](std::string_view path) -> std::optional<std::string> {
    auto it = fake_build().find(path);
    // A missing file gives std::nullopt, which keeps it distinct from a file that exists but is
    // empty.
    if (it == fake_build().end()) return std::nullopt;
    return it->second;
  };
  return assets;
}

class StaticPages : public ::testing::Test {
 protected:
  // The harness is built once and shared, so tests must not leave changes behind in it. The page
  // files, by contrast, are set anew for each test, which lets one test reset them without
  // affecting the next.
  static void SetUpTestSuite() { harness_ = new DispatchHarness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override { td::shell::page_files().install(fake_assets()); }
  void TearDown() override { td::shell::page_files().reset(); }

  static DispatchHarness& http() { return *harness_; }
  static DispatchHarness* harness_;
};
DispatchHarness* StaticPages::harness_ = nullptr;

// A file of the page build's static sources, as the page build copies it.
std::string static_source(const std::string& name) {
  // Binary mode keeps the bytes as stored for the exact comparison. A file that cannot be opened
  // yields an empty string.
  std::ifstream in(std::string(TD_SOURCE_DIR) + "/web/static" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The held pages are byte for byte the page build's static files: one source for both.
TEST_F(StaticPages, HeldPagesAreHtmlWithoutCacheOrCorsHeaders) {
  struct Case {
    const char* target;
    const char* title;
  };
  for (Case c : {Case{"/welcome.html", "<title>Welcome to Velk</title>"},
                 Case{"/dock-launch.html", "<title>Launching\u2026</title>"},
                 Case{"/orbital-loader.html", "<canvas"},
                 Case{"/widget-launch.html", "<title>Widget starting</title>"}}) {
    SCOPED_TRACE(c.target);
    const std::string source = static_source(c.target);
    // Without this check, a source that failed to open could match an empty reply.
    ASSERT_FALSE(source.empty());
    // The query must not change the page: the body is still compared with the whole source file.
    td::test::Reply reply = http().get(std::string(c.target) + "?name=x");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_FALSE(reply.headers.contains("cache-control"));
    EXPECT_FALSE(reply.headers.contains("access-control-allow-origin"));
    EXPECT_EQ(reply.header("content-security-policy"), "frame-ancestors 'self' tessaren-app://localhost");
    EXPECT_NE(reply.body.find(c.title), std::string::npos);
    EXPECT_EQ(reply.body, source);
  }
}

TEST_F(StaticPages, TheIconIsA32PixelPngCachedForADay) {
  td::test::Reply reply = http().get("/favicon.ico");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "image/png");
  EXPECT_EQ(reply.header("cache-control"), "public, max-age=86400");
  // Ensures that the width and height read below are fully present: they occupy bytes 16 to 23.
  ASSERT_GT(reply.body.size(), 24u);
  EXPECT_EQ(reply.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // In a PNG, the 8-byte signature, 4-byte chunk length and 4-byte chunk type come before the
  // width, hence offset 16. Both sizes are big-endian, so 00 00 00 20 is 32. The explicit length
  // of 8 is needed because the literal starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(reply.body.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));  // width, height
}

TEST_F(StaticPages, WindowPagesAndAppFilesComeFromThePageBuild) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  };
  // Window pages are asked for without ".html", while app files keep their path. Empty and "."
  // segments drop out, so "/_app//x/./y.js" finds "/_app/x/y.js". The content type follows the
  // extension by case: "x.JS" and the extensionless "blob" both fall back to
  // application/octet-stream.
  for (Case c : {Case{"/settings-window", "<html>settings</html>", "text/html; charset=utf-8"},
                 Case{"/_app/./x/y.js", "console.log(1)", "application/javascript"},
                 Case{"/ports-window", "<html>ports</html>", "text/html; charset=utf-8"},
                 Case{"/profile-window", "<html>profile</html>", "text/html; charset=utf-8"},
                 Case{"/api-explorer", "<html>explorer</html>", "text/html; charset=utf-8"},
                 Case{"/_app/x/y.js?v=1", "console.log(1)", "application/javascript"},
                 Case{"/_app//x/./y.js", "console.log(1)", "application/javascript"},
                 Case{"/_app/x.JS", "upper", "application/octet-stream"},
                 Case{"/_app/style.css", "body{}", "text/css"},
                 Case{"/_app/fonts/a.woff2", "font", "font/woff2"},
                 Case{"/_app/logo.svg", "<svg/>", "image/svg+xml"},
                 Case{"/_app/version.json", "{}", "application/json"},
                 Case{"/_app/blob", "raw", "application/octet-stream"}}) {
    SCOPED_TRACE(c.target);
    td::test::Reply reply = http().raw_get(c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), c.type);
    // Pages say who may frame them; scripts and styles have nothing to say.
    const bool page = std::string_view(c.type).starts_with("text/html");
    EXPECT_EQ(reply.headers.contains("content-security-policy"), page);
  }
}

TEST_F(StaticPages, PathsThatCouldClimbOutAreRefused) {
  // Two dots anywhere are enough for a refusal, even inside a name such as "a..b.js" that would
  // not leave the folder. The refusal is a JSON error with status 200, unlike the plain 404 for a
  // missing file.
  for (const char* target : {"/_app/../secret", "/_app/a..b.js", "/_app/x/../../api-explorer.html", "/_app/.."}) {
    SCOPED_TRACE(target);
    td::test::Reply reply = http().raw_get(target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), (nlohmann::json{{"error", "bad path"}, {"ok", false}}));
  }
}

TEST_F(StaticPages, MissingFilesAreAPlainNotFound) {
  // Percent escapes are not decoded for the lookup: "%2e%2e" is taken as a literal name, which the
  // build does not hold. A folder such as "/_app/x" is not a file either.
  for (const char* target : {"/_app/", "/_app/nothing.js", "/_app/x", "/_app/%2e%2e/api-explorer.html"}) {
    SCOPED_TRACE(target);
    td::test::Reply reply = http().raw_get(target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    EXPECT_EQ(reply.body, "not found");
  }
}

TEST_F(StaticPages, WithoutAPageBuildTheWindowPagesSaySo) {
  // Undoes the install from SetUp. The missing build is reported ahead of any path check, as
  // "/_app/../secret" gets this error and not "bad path".
  td::shell::page_files().reset();
  for (const char* target : {"/settings-window", "/_app/x/y.js", "/_app/../secret"}) {
    SCOPED_TRACE(target);
    td::test::Reply reply = http().raw_get(target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(),
              (nlohmann::json{{"error", "no build dir with api-explorer.html (run the frontend build)"}, {"ok", false}}));
  }
}

TEST(PageBuildFile, NormalisesAndRefuses) {
  using td::control::routes::BadPath;
  using td::control::routes::page_build_file;
  // std::get throws if the result holds BadPath, so an unexpected refusal fails the test. Names
  // come back without a leading slash, and an empty path stays empty and is not refused.
  EXPECT_EQ(std::get<std::string>(page_build_file("/_app/x.js")), "_app/x.js");
  EXPECT_EQ(std::get<std::string>(page_build_file("//_app/./a//b.js")), "_app/a/b.js");
  EXPECT_EQ(std::get<std::string>(page_build_file("/_app/")), "_app");
  EXPECT_EQ(std::get<std::string>(page_build_file("")), "");
  // The two literal dots cause the refusal here, with the "%2f" after them left encoded.
  EXPECT_TRUE(std::holds_alternative<BadPath>(page_build_file("/_app/..%2f")));
  EXPECT_TRUE(std::holds_alternative<BadPath>(page_build_file("..")));
}

}  // namespace
