// The speech model: the packaged one when its files are there; else the model the setting names,
// fetched once over HTTPS from a stand-in trusted through TD_TEST_CA_BUNDLE, streamed into a
// ".part" file, checked by size and SHA-256 and renamed; and the refusals.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "main_loop.h"
#include "desktop/tools/dictate.h"
#include "shell/main_thread.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"
#include "workspace/wiki_standin.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
using td::testing_support::read_text;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

// Gives lowercase hex with two digits for each byte, 64 characters for SHA-256. The zero padding
// matters: without it the byte 0x0a would add one character instead of two, and the digest would
// no longer match.
std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

class SpeechModel : public ::testing::Test {
 protected:
  // Writes the setting that ensure_model reads when no packaged model is found. The file name is
  // fixed at speech.bin, which is the name model_file() expects under the data directory, so both
  // must change together.
  void record(const std::string& address, std::uint64_t size, const std::string& sha256) {
    std::filesystem::create_directories(dir_.path() / "config/tessaren-desktop");
    std::ofstream(dir_.path() / "config/tessaren-desktop/dictate-model.json")
        << json{{"address", address}, {"file", "speech.bin"}, {"size", size}, {"sha256", sha256}}.dump();
  }
  std::filesystem::path model_file() const { return dir_.path() / ".local/share/velk-tessaren/whisper/speech.bin"; }
  // Collects the percentages in the order they were emitted. It reads app_ at the time of the
  // call, so a test that replaces app_ loses the earlier ones.
  std::vector<json> progress() const {
    std::vector<json> pct;
    for (const auto& call : app_->calls_of("emit")) {
      if (call.event == "dictate-state") pct.push_back(call.payload["pct"]);
    }
    return pct;
  }

  // Must stay the first member: the two environment overrides and the Dictation below take their
  // paths from it. HOME decides where the model is stored and APPDATA where the setting is read,
  // so both point into this directory.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "config").string()};
  // No packaged model; a dictation records with recorder() and finds no AI tab in front.
  std::filesystem::path recorder() const { return dir_.path() / "pw-record"; }
  // The model path does not exist, which sends ensure_model on to the setting. The object is const
  // and shared by the steps of a test, so a changed setting takes effect through the file, at the
  // next call.
  const Dictation none_packaged_{{.clock = base::system_clock(), .recorders = {recorder().string()},
                                  .cpuinfo = dir_.path() / "no-cpuinfo",
                                  .model = dir_.path() / "no-model",
                                  .extension_port = [] { return std::uint16_t{0}; }}};
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
};

TEST_F(SpeechModel, ThePackagedModelOrNoneAtAll) {
  // Neither a packaged model nor a setting exists here, so the error names the package to install
  // instead of a failed download.
  EXPECT_EQ(none_packaged_.ensure_model(app_), std::unexpected(std::string("the speech model is not installed (pocketsphinx-en-us)")));
  std::filesystem::create_directories(dir_.path() / "pkg/en-us");
  // The three files are created empty: their presence alone makes the directory count as a
  // packaged model.
  for (const char* part : {"pkg/en-us/mdef", "pkg/en-us.lm.bin", "pkg/cmudict-en-us.dict"}) std::ofstream(dir_.path() / part);
  const Dictation packaged({.clock = base::system_clock(), .recorders = {recorder().string()},
                            .cpuinfo = dir_.path() / "no-cpuinfo",
                            .model = dir_.path() / "pkg",
                            .extension_port = [] { return std::uint16_t{0}; }});
  EXPECT_EQ(packaged.ensure_model(app_).value_or(""), (dir_.path() / "pkg").string());
  EXPECT_TRUE(app_->calls().empty()) << "no toast, no download";
}

TEST_F(SpeechModel, TheNamedModelIsFetchedOnceCheckedAndKept) {
  workspace::testing::WikiStandIn server(dir_.path() / "server");
  ScopedEnv ca("TD_TEST_CA_BUNDLE", server.ca_file().string());
  std::string body;
  // Adds eight digits a round, so 75,000 rounds give exactly 600,000 bytes. No eight-digit group
  // repeats, so a lost or swapped piece would change both the comparison and the digest.
  for (int i = 0; body.size() < 600'000; ++i) body += fmt::format("{:08}", i);
  server.put("/models/speech.bin", body);
  record(server.base_url() + "/models/speech.bin", body.size(), sha256_hex(body));

  auto path = none_packaged_.ensure_model(app_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, model_file().string());
  EXPECT_EQ(read_text(model_file()), body);
  EXPECT_FALSE(std::filesystem::exists(model_file().string() + ".part"));
  const auto pct = progress();
  ASSERT_FALSE(pct.empty());
  EXPECT_EQ(pct.back(), 100);
  // The percentages must rise strictly: a repeated value would mean an event was sent without any
  // visible progress.
  for (std::size_t i = 1; i < pct.size(); ++i) EXPECT_GT(pct[i].get<int>(), pct[i - 1].get<int>());
  EXPECT_EQ(app_->calls_of("emit").front().payload.value("message", ""),
            "Dictate is fetching its speech model (140 MB, one time only). After that it works offline.");

  // Of the right size it is taken as it is, without the network.
  const std::string requests = server.requests();
  // A fresh recorder drops the toast and progress of the first fetch, so the empty list below
  // speaks only for the second call.
  app_ = std::make_shared<shell::RecordingAppShell>();
  EXPECT_EQ(none_packaged_.ensure_model(app_).value_or(""), model_file().string());
  EXPECT_EQ(server.requests(), requests);
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(SpeechModel, AWrongBodyAMissingFileOrPlainHttpIsRefused) {
  workspace::testing::WikiStandIn server(dir_.path() / "server");
  ScopedEnv ca("TD_TEST_CA_BUNDLE", server.ca_file().string());
  const std::string body(4096, 'x');
  server.put("/m.bin", body);
  const std::string digest = sha256_hex(body);

  // The size is right and the digest wrong. The error quotes what arrived, the byte count and the
  // first 12 digits of the real digest, not what the setting asked for.
  record(server.base_url() + "/m.bin", body.size(), std::string(64, '0'));
  EXPECT_EQ(none_packaged_.ensure_model(app_).error(),
            fmt::format("the speech model did not check out (got 4096 bytes, sha256 {}...)", digest.substr(0, 12)));
  EXPECT_FALSE(std::filesystem::exists(model_file().string() + ".part"));

  // Now the digest is right and the size wrong: 4106 bytes are expected and 4096 arrive. A
  // matching digest does not make up for that, and the message is the same as for a wrong digest.
  record(server.base_url() + "/m.bin", body.size() + 10, digest);
  EXPECT_EQ(none_packaged_.ensure_model(app_).error(),
            fmt::format("the speech model did not check out (got 4096 bytes, sha256 {}...)", digest.substr(0, 12)));

  // An HTTP error status is reported as such, before any check of size or digest, and leaves no
  // model file behind.
  record(server.base_url() + "/missing.bin", 10, digest);
  EXPECT_EQ(none_packaged_.ensure_model(app_).error(), "model download: HTTP 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(model_file()));

  record("http://127.0.0.1:9/m.bin", 10, digest);
  // Only the prefix is fixed here, since the rest depends on how the transfer failed. The second
  // ensure_model call after the stream operator runs only when the expectation fails.
  EXPECT_TRUE(none_packaged_.ensure_model(app_).error().starts_with("model download: ")) << none_packaged_.ensure_model(app_).error();
  EXPECT_FALSE(std::filesystem::exists(model_file()));
}


// A first download can take minutes: a recording without speech ends at once all the same, and the
// user can start the next one, while the model's address (a listener that never answers) holds it.
TEST_F(SpeechModel, ADictationWithoutSpeechDoesNotWaitForTheDownload) {
  // This thread plays the main thread: serve_until below runs its loop while the dictation works
  // on other threads.
  shell::mark_main_thread();
  // The kernel completes connections from the backlog though accept is never called, so a client
  // connects and then waits for a TLS answer that does not come. That holds the download open for
  // as long as the test needs.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // The port was left at zero in bind, so the kernel chose one. This call writes it back into
  // address, and the setting below cannot be written before that.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // No byte ever arrives from the listener, so the size and digest are only fillers.
  record(fmt::format("https://127.0.0.1:{}/m.bin", ntohs(address.sin_port)), 10, std::string(64, '0'));
  // 10.3 s of silence, then the recorder waits to be stopped.
  std::ofstream(recorder()) << "#!/bin/sh\nhead -c 330000 /dev/zero\nexec sleep 60\n";
  // The script must be executable to be started as a recorder. Its stream was a temporary and is
  // already closed, which matters because Linux refuses to run a file that is still open for
  // writing.
  std::filesystem::permissions(recorder(), std::filesystem::perms::owner_all);

  // Counts emitted events whose payload holds this text under the key. A payload without the key
  // counts as empty text, so other events with the same name do no harm.
  const auto count = [this](std::string_view event, std::string_view key, std::string_view value) {
    std::size_t n = 0;
    for (const auto& call : app_->calls_of("emit")) n += call.event == event && call.payload.value(key, "") == value;
    return n;
  };
  constexpr std::string_view kNothing = "Dictate heard nothing, so nothing was typed.";
  for (std::size_t round = 1; round <= 2; ++round) {
    // The second round starts while the first round's download is still held by the listener. It
    // must get "listening" again, so a pending download may not keep the dictation busy.
    EXPECT_EQ(answer_of(none_packaged_.toggle(app_, false)).value("state", ""), "listening") << "round " << round;
    EXPECT_TRUE(serve_until([&] { return count("td-toast", "message", kNothing) == round; }, std::chrono::seconds(60)))
        << "round " << round << " still waits for the model";
    EXPECT_EQ(count("dictate-state", "state", "idle"), round);
  }
  constexpr std::string_view kFetching =
      "Dictate is fetching its speech model (140 MB, one time only). After that it works offline.";
  // Two rounds have run but only one toast was sent, because the toast belongs to a download that
  // has really started.
  EXPECT_EQ(count("td-toast", "message", kFetching), 1u) << "the second download waits for the first";
  EXPECT_EQ(count("dictate-state", "state", "transcribing"), 0u);
  EXPECT_FALSE(std::filesystem::exists(model_file()));

  // The unanswered connection is reset and the first download ends; the second is refused, and
  // this call, behind it, too.
  ::close(listener);
  // The second toast can appear only after the first download has let go, so it shows that the two
  // run one after the other and that a failure frees the next.
  EXPECT_TRUE(serve_until([&] { return count("td-toast", "message", kFetching) == 2; }, std::chrono::seconds(60)));
  EXPECT_TRUE(none_packaged_.ensure_model(app_).error().starts_with("model download: "));
  EXPECT_FALSE(std::filesystem::exists(model_file()));
}

}  // namespace
}  // namespace td::desktop::parts
