// Uploads into the workspace over the proxy: the multipart reading and path rules, the stand-in
// editor extension's "/fs/write", the fake root helper as the fallback, and the refusals.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/outward/upload_files.h"
#include "proxy_test_support.h"
#include "support/test_clock.h"
#include "workspace/extension_standin.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using td::proxy::MultipartPart;
using td::proxy::UploadSettings;
using td::test::ProxyUnderTest;
using namespace std::chrono_literals;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kUploadFilesFolder = td::test::test_dir();

// One part of a form. A file_name of nullopt writes no filename parameter, which is how a plain
// field such as destinationPath differs from an uploaded file.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string data;
};

// Writes the parts as a browser would, each opened by the delimiter and the whole ended by the
// closing one. For boundary "XyZ" a part starts with "--XyZ" and the body ends with "--XyZ--".
// Names and data go in unescaped, so a quote in a name or the delimiter inside the data would
// change how the body is split.
std::string form(const std::string& boundary, const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.file_name) body += "; filename=\"" + *part.file_name + "\"";
    body += "\r\n\r\n" + part.data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

TEST(UploadParsing, MultipartBodies) {
  struct Case {
    std::string body;
    std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> parts;
  };
  const std::string d = "--XyZ";
  for (const Case& c : std::vector<Case>{
           {form("XyZ", {{"files", "a.txt", "hello"}, {"destinationPath", {}, "src"}}),
            {{"files", "a.txt", "hello"}, {"destinationPath", std::nullopt, "src"}}},
           // The last part without a delimiter after it is lost; a closing delimiter loses nothing.
           {d + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + d +
                "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nlost",
            {{"a", std::nullopt, "1"}}},
           // Header names in any case, "name=" only as written; later pieces win; binary data kept.
           {d + "\r\ncOnTeNt-DiSpOsItIoN: form-data; NAME=\"x\"; name=y; filename=\"\"f\"\"\r\nX: 1\r\n\r\n" +
                std::string("\0\r\n\xff\r\n", 6) + d + "--",
            {{"y", "f", std::string("\0\r\n\xff", 4)}}},
           // Content shorter than the two bytes before the delimiter is empty.
           {d + "\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n" + d + "--", {{"e", std::nullopt, ""}}},
           {"no delimiter at all", {}},
           {d + "\r\nno header end" + d, {}},
       }) {
    // In the binary row the six bytes 00 0D 0A FF 0D 0A stand before the delimiter. The last two
    // belong to the delimiter, so four remain as data. The explicit lengths in the row are needed
    // because a string built from the bare literal would stop at its leading zero byte.
    const auto parts = td::proxy::parse_multipart("XyZ", c.body);
    // Fatal on purpose: the loop below indexes c.parts with the parser's count, and a longer
    // result would read past the expected parts.
    ASSERT_EQ(parts.size(), c.parts.size()) << c.body;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].name, std::get<0>(c.parts[i]));
      EXPECT_EQ(parts[i].file_name, std::get<1>(c.parts[i]));
      EXPECT_EQ(parts[i].data, std::get<2>(c.parts[i]));
    }
  }
}

// Segments are filtered, not resolved: "." and ".." and empty ones are dropped and the rest joined
// with "/", so "../../a/./b" becomes "a/b". Backslashes separate too. Nothing may be left over, as
// for "..", and callers must handle that empty result. A drive such as "C:" is kept as an ordinary
// segment.
TEST(UploadParsing, SafeRelativePaths) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/etc/x", "etc/x"},
           {"../../a/./b", "a/b"},
           {"a\\b\\c.txt", "a/b/c.txt"},
           {"..", ""},
           {"C:/x y/it's", "C:/x y/it's"},
           {"//a//", "a"},
       }) {
    EXPECT_EQ(td::proxy::safe_rel(in), out) << in;
  }
}

class UploadFiles : public ::testing::Test {
 protected:
  void SetUp() override { td::proxy::forget_extension_port(); }
  void TearDown() override { td::proxy::forget_extension_port(); }

  // The router's options with the extension ports to probe: a dead one first, then the
  // stand-in's when there is one.
  static td::proxy::RouterOptions settings(std::vector<std::uint16_t> ports,
                                           std::chrono::milliseconds helper_limit = 60s) {
    // The default helper limit of 60 s is there so that a slow machine does not turn a normal
    // helper write into a timeout. The test of the stuck helper passes 1 s instead.
    UploadSettings s;
    s.extension_ports = std::move(ports);
    s.helper_limit = helper_limit;
    s.peers = td::workspace::testing::TestMachine::shared().peers();
    return {.upload = std::make_shared<const UploadSettings>(std::move(s))};
  }

  td::net::HttpResponse upload(const ProxyUnderTest& proxy, const std::string& body, td::net::Headers headers = {},
                               const std::string& boundary = "XyZ") {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = proxy.url("/api/containers/upload-files");
    request.body = body;
    // The boundary is sent in quotes, which the proxy has to strip before it searches the body:
    // its log line shows boundary=XyZ. The header is added to the caller's own, so a test can pass
    // an Origin without losing it.
    headers.add("Content-Type", "multipart/form-data; boundary=\"" + boundary + "\"");
    request.headers = headers;
    return td::test::fetch_ok(request);
  }

  // GoogleTest builds a new fixture object for each test, so every test gets its own environment
  // and can count helper calls from the start.
  td::workspace::testing::WorkspaceEnv env;
};

TEST_F(UploadFiles, WritesThroughTheExtensionUnderTheTargetFolder) {
  td::workspace::testing::StandIn extension(env.root() / "ext");
  // The dead port stands first, so the upload succeeds only if the probe goes on to the next port
  // after a failed one.
  ProxyUnderTest proxy(settings({td::test::free_port(), extension.port()}));
  const std::string body = form("XyZ", {{"destinationPath", {}, "/src/../app"}, {"files", "../../x.txt", "hello"}});

  // The same body is sent twice and only the Origin differs. The refusal must come before any
  // write: the file does not exist after the 403, and the single /fs/write request counted at the
  // end belongs to the second upload.
  const auto refused = upload(proxy, body, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  const fs::path written = extension.home() / "home/velk/project/src/app/x.txt";
  // The destination path is joined after safe_rel: "/src/../app" keeps "src/app".
  EXPECT_FALSE(fs::exists(written));

  const auto answer = upload(proxy, body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"results":[{"name":"x.txt","path":"src/app/x.txt","size":5,"success":true}]})");
  EXPECT_EQ(td::workspace::testing::read_file(written), "hello");
  EXPECT_TRUE(env.helper_calls().empty());
  // Each part is logged as name, file name or "-", and size, with the values as they arrived:
  // "/src/../app" counts 11 bytes, and "../../x.txt" still has its dots. The cleaned path appears
  // only in the line about the write.
  EXPECT_THAT(env.log(), HasSubstr("[proxy] upload-files HIT: boundary=XyZ body_len=" + std::to_string(body.size()) +
                                   " parts=2 [destinationPath:-:11b, files:../../x.txt:5b]"));
  EXPECT_THAT(env.log(), HasSubstr("[proxy] upload-files wrote src/app/x.txt (5 bytes)"));
  const auto writes = extension.requests_to("/fs/write");
  ASSERT_EQ(writes.size(), 1u);
  // The extension gets an absolute path: the project folder, the cleaned destination "src/app",
  // then the last component of the file name. The bytes travel as base64, so the five bytes of
  // "hello" become eight characters with one "=" of padding.
  EXPECT_EQ(writes[0]["body"]["path"], "/home/velk/project/src/app/x.txt");
  EXPECT_EQ(writes[0]["body"]["base64"], "aGVsbG8=");
  EXPECT_EQ(writes[0]["body"]["mkdir"], true);
}

// The port that answered is asked again only once port_reuse has passed on the router's clock.
TEST_F(UploadFiles, TheFoundPortIsReusedForItsTimeOnTheRoutersClock) {
  td::workspace::testing::StandIn extension(env.root() / "ext");
  td::test::TestClock clock(td::test::TestClock::Mode::manual);
  td::proxy::RouterOptions options = settings({extension.port()});
  // The proxy keeps a pointer to the clock, so the clock is declared before the proxy and
  // destroyed after it. In manual mode its time moves only by advance().
  options.clock = &clock;
  ProxyUnderTest proxy(std::move(options));
  const std::string body = form("XyZ", {{"files", "x.txt", "hello"}});
  const auto probes = [&] { return extension.requests_to("/health").size(); };

  ASSERT_EQ(upload(proxy, body).status, 200);
  EXPECT_EQ(probes(), 1u);
  // At 29 s the port is still reused, and at exactly 30 s it is probed again. The upload at 29 s
  // must not extend the time: if it did, the remembered port would be only one second old at the
  // third upload and the count would stay at 1.
  clock.advance(29s);
  ASSERT_EQ(upload(proxy, body).status, 200);
  EXPECT_EQ(probes(), 1u);
  clock.advance(1s);
  ASSERT_EQ(upload(proxy, body).status, 200);
  EXPECT_EQ(probes(), 2u);
  EXPECT_EQ(extension.requests_to("/fs/write").size(), 3u);
}

TEST_F(UploadFiles, FallsBackToTheRootHelperWithTheBytesOnItsInput) {
  env.capture_stdin();
  ProxyUnderTest proxy(settings({td::test::free_port()}));
  // Two of the five parts are written. ".." leaves no path, "other" is not the expected field
  // name, and a "files" part without a file name is no file. Of "a\b\it's.txt" only the last
  // component counts, so both writes go to the same path in the order of the parts.
  const auto answer = upload(proxy, form("XyZ", {{"files", "it's.txt", "one"},
                                                 {"files", "..", "skipped"},
                                                 {"other", "x.txt", "ignored"},
                                                 {"files", {}, "no file name"},
                                                 {"files", "a\\b\\it's.txt", "two"}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"results":[{"name":"it's.txt","path":"it's.txt","size":3,"success":true},)"
                         R"({"name":"it's.txt","path":"it's.txt","size":3,"success":true}]})");
  const auto calls = env.helper_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The path is part of a shell command and must be quoted: each single quote inside it closes the
  // string, adds an escaped quote and opens the string again, so "it's" becomes 'it'\''s'. The
  // contents go through standard input and never need quoting. helper_stdin counts calls from 1,
  // unlike the vector.
  EXPECT_EQ(calls[0], "-d Velk-Workspace -u velk -- bash -c mkdir -p '/home/velk/project' && cat > "
                      "'/home/velk/project/it'\\''s.txt'");
  EXPECT_EQ(env.helper_stdin(1), "one");
  EXPECT_EQ(env.helper_stdin(2), "two");
}

TEST_F(UploadFiles, ExtensionAnswersDecideTheFallback) {
  td::workspace::testing::StandIn extension(env.root() / "ext");
  ProxyUnderTest proxy(settings({extension.port()}));
  const std::string body = form("XyZ", {{"files", "a.txt", "data"}});

  // A 404 is taken to mean that this extension has no such route, so the helper writes the file
  // and the upload still succeeds.
  extension.behave("/fs/write", {{"status", 404}, {"body", "{}"}});
  EXPECT_EQ(upload(proxy, body).body, R"({"results":[{"name":"a.txt","path":"a.txt","size":4,"success":true}]})");
  EXPECT_EQ(env.helper_calls().size(), 1u);

  // A 500 is the extension's own verdict on the write and is final: the entry carries its reason
  // and the helper is not tried, so the number of calls stays at 1.
  extension.behave("/fs/write", {{"status", 500}, {"body", R"({"error":"disk full"})"}});
  const std::string refusal = "extension /fs/write on :" + std::to_string(extension.port()) +
                              " answered 500 Internal Server Error: disk full";
  EXPECT_EQ(nlohmann::json::parse(upload(proxy, body).body),
            (nlohmann::json{{"results", {{{"error", refusal}, {"name", "a.txt"}, {"success", false}}}}}));
  EXPECT_EQ(env.helper_calls().size(), 1u);
  EXPECT_THAT(env.log(), HasSubstr("[proxy] upload-files FAILED for a.txt: " + refusal));

  extension.behave("/fs/write", {{"status", 500}, {"body", "not json"}});
  EXPECT_THAT(upload(proxy, body).body, HasSubstr("answered 500 Internal Server Error: no reason given"));

  // A cached port that stops answering: logged, forgotten, and the helper writes instead.
  extension.stop();
  EXPECT_THAT(upload(proxy, body).body, HasSubstr(R"("success":true)"));
  EXPECT_THAT(env.log(), HasSubstr("/fs/write unreachable ("));
  // One call came from the 404 and one from the stopped extension. Neither of the two 500 answers
  // added any.
  EXPECT_EQ(env.helper_calls().size(), 2u);
}

TEST_F(UploadFiles, RootHelperFailuresAreResultEntries) {
  ProxyUnderTest proxy(settings({td::test::free_port()}, 1s));
  const std::string body = form("XyZ", {{"files", "a.txt", "data"}});

  // The second argument picks which helper call gets this script. A failed write is reported
  // inside the result entry, with the exit code first and the helper's error output after it.
  env.respond("echo 'cannot write here' >&2; exit 1", 1);
  EXPECT_THAT(nlohmann::json::parse(upload(proxy, body).body)["results"][0]["error"].get<std::string>(),
              ::testing::StartsWith("workspace write rc=Some(1): cannot write here"));

  // A helper that never reads its input nor ends: its group is ended at the limit.
  env.respond("echo $$ > \"$dir/pid\"; exec sleep 600", 2);
  EXPECT_EQ(nlohmann::json::parse(upload(proxy, body).body)["results"][0]["error"],
            "workspace write timed out after 1s (killed; the workspace helper may be stuck)");
  // The script saves its shell's process number and then uses exec, so sleep runs under that same
  // number. The process is checked with a wait because it can vanish slightly after the answer
  // arrives.
  const auto pid = std::stoi(td::workspace::testing::read_file(env.helper_dir() / "pid"));
  EXPECT_TRUE(td::workspace::testing::eventually([&] { return td::workspace::testing::process_gone(pid); }));
}

TEST_F(UploadFiles, RequestsWithoutAUsableBoundaryOrTooBig) {
  ProxyUnderTest proxy(settings({td::test::free_port()}));
  // The four types stand for no header at all, no boundary parameter, a parameter name in the
  // wrong case, and an empty quoted value. All are refused with the same 400, so the parameter
  // name is matched only in lower case.
  for (const std::string type : {"", "multipart/form-data", "multipart/form-data; Boundary=XyZ",
                                 "multipart/form-data; boundary=\"\""}) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = proxy.url("/api/containers/upload-files");
    request.body = form("XyZ", {{"files", "a.txt", "data"}});
    if (!type.empty()) request.headers = {{"Content-Type", type}};
    const auto answer = td::test::fetch_ok(request);
    EXPECT_EQ(answer.status, 400) << type;
    EXPECT_EQ(answer.body, R"({"error":"missing multipart boundary"})");
  }
  // A usable boundary that never occurs in the body is no error: it gives an empty result list,
  // and nothing is written.
  EXPECT_EQ(upload(proxy, "garbage").body, R"({"results":[]})");
  EXPECT_TRUE(env.helper_calls().empty());

  td::test::RawClient client(proxy.port());
  // The raw client announces 99999999999 bytes but sends none, so the 413 has to come from the
  // headers alone. The number does not fit in 32 bits, so a length cut to that size would be
  // misjudged.
  client.send("POST /api/containers/upload-files HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_THAT(client.read_response(), ::testing::StartsWith("HTTP/1.1 413"));
}

}  // namespace
