// Whole dictations: the packaged recording "go forward ten meters" played through a private
// PipeWire (its own runtime folder and session bus, a loopback as the default source) under the
// real pw-record ends up on the clipboard with the "Copied" toast; and with a Claude tab in front,
// the words go to /ai-threads/inject, typed and not sent.
#include <glib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "desktop/tools/dictate.h"
#include "main_loop.h"
#include "shell/main_thread.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"
#include "support/loopback_responder.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
using td::testing_support::read_text;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

// Headerless samples: the tests put zero bytes round them or pass them to pcm_of as they are. The
// file comes from a separate test data package, so the fixture skips where it is absent.
constexpr const char* kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// 1 s of silence, the packaged recording, 3 s of silence.
std::string spoken() {
  // At 16 kHz with 2 bytes a sample, 32000 bytes are 1 s and 96000 are 3 s. The closing silence
  // has to outlast the 2.0 s of quiet after which the voice gate stops, because no test here calls
  // toggle a second time to end the recording.
  return std::string(32000, '\0') + read_text(kGoForward) + std::string(96000, '\0');
}

// Gives the payload of the first matching toast, or none. The event name is compared before the
// payload is read, since value() throws on JSON that is not an object; a toast without a message
// counts as an empty one.
std::optional<json> toast_starting(const shell::RecordingAppShell& app, std::string_view text) {
  for (const auto& call : app.calls_of("emit")) {
    if (call.event == "td-toast" && call.payload.value("message", "").starts_with(text)) return call.payload;
  }
  return std::nullopt;
}


class WholeDictation : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function at once, so GTK is started only when the recording and
  // DISPLAY are both there.
  void SetUp() override {
    if (!std::filesystem::exists(kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
    shell::mark_main_thread();
  }
  std::string clipboard_text() {
    // This call runs the main loop until the text arrives and returns null when the clipboard
    // holds none. The string belongs to the caller, and g_free accepts null.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
  }
  // Must stay the first member: the two environment settings below build their values from its
  // path, and members are destroyed in reverse order, so the folder object outlives them.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "config").string()};
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
};

// A PipeWire of the test's own: session bus, daemon, session manager and a loopback whose source
// side is the default microphone. Everything ends with the fixture.
class PrivateAudio : public WholeDictation {
 protected:
  void SetUp() override {
    WholeDictation::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the daemons
    // would be started for a test that will not run.
    if (IsSkipped()) return;
    for (const char* program : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-loopback", "/usr/bin/dbus-daemon"}) {
      if (!std::filesystem::exists(program)) GTEST_SKIP() << "needs " << program;
    }
    // The runtime folder has to exist before the daemon puts its socket there, and the XDG rules
    // ask for mode 0700 on it.
    std::filesystem::create_directories(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0700);
    // The first two entries are read by index just below, so their order matters. HOME and the XDG
    // folders keep the daemons away from the user's own settings and state.
    env_ = {{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "bus").string()},
            {"HOME", dir_.path().string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "xdg-config").string()},
            {"XDG_STATE_HOME", (dir_.path() / "xdg-state").string()},
            {"XDG_DATA_HOME", (dir_.path() / "xdg-data").string()}};
    // start() and run() hand env_ to their children, but the recorder is launched by Dictation.
    // These two settings are therefore made in the test process as well.
    runtime_.emplace("XDG_RUNTIME_DIR", env_[0].second);
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", env_[1].second);
    // With --nofork the bus stays the direct child held in children_, so ending that child ends
    // the bus.
    start({"dbus-daemon", "--session", "--address=" + env_[1].second, "--nofork", "--nopidfile"});
    // A daemon's socket file is the sign that the next program can connect, so each wait has to
    // come before the start that depends on it.
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir_.path() / "bus"); }));
    start({"pipewire"});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir_.path() / "run/pipewire-0"); }));
    start({"wireplumber"});
    // Sound played into the sink td-feed comes out of the source td-mic: pw-play targets the first
    // and the recorder hears the second as its microphone.
    start({"pw-loopback", "--capture-props=node.name=td-feed media.class=Audio/Sink audio.position=[MONO]",
           "--playback-props=node.name=td-mic media.class=Audio/Source audio.position=[MONO]"});
    // The session manager picks the default source some time after the loopback appears, so this
    // asks again until the answer names td-mic. Recording earlier could miss the microphone.
    ASSERT_TRUE(wait_for([&] {
      auto seen = run({"wpctl", "inspect", "@DEFAULT_AUDIO_SOURCE@"});
      return seen.out.find("td-mic") != std::string::npos;
    })) << "the loopback never became the default source";
  }
  // Later children use the earlier ones, so the loopback goes first and the bus last. GoogleTest
  // calls this after a failed or skipped SetUp too, when the list may be short or empty.
  void TearDown() override {
    while (!children_.empty()) children_.pop_back();  // the newest first
  }
  // For programs that keep running until TearDown. Their output is discarded because nothing here
  // reads it.
  void start(std::vector<std::string> argv) {
    base::ChildLaunch launch;
    launch.argv = std::move(argv);
    launch.env = env_;
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::discard;
    launch.kill_grace = std::chrono::milliseconds(500);
    auto child = base::Child::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    children_.push_back(std::make_unique<base::Child>(std::move(*child)));
  }
  // For programs that end by themselves; it blocks until then. A failed run comes back as an empty
  // result, which the polling in SetUp takes as not ready yet.
  base::ChildResult run(std::vector<std::string> argv) {
    base::ChildLaunch launch;
    launch.argv = std::move(argv);
    launch.env = env_;
    return base::run(launch, std::chrono::seconds(20)).value_or(base::ChildResult{});
  }
  // The condition is tested before the deadline, so it is tried at least once. This only sleeps
  // between tries; waits that need the GTK loop use serve_until instead.
  template <class Done>
  bool wait_for(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<ScopedEnv> runtime_, bus_;
  std::vector<std::unique_ptr<base::Child>> children_;
};

TEST_F(PrivateAudio, TheRecordingPlayedIntoTheMicrophoneEndsUpOnTheClipboard) {
  const auto wav = dir_.path() / "spoken.wav";
  {
    const std::string audio = spoken();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before pw-play opens it.
    std::ofstream(wav, std::ios::binary) << wav_bytes(pcm_of(audio, false));
  }
  // No recorders are named, so the program's own choice is used. A missing cpuinfo file does not
  // count as lacking AVX2, and port 0 leaves no tab to type into, which sends the words to the
  // clipboard.
  const Dictation dictation({.clock = base::system_clock(), .cpuinfo = dir_.path() / "missing",
                             .resources = std::filesystem::path(TD_TRANSCRIBER).parent_path().parent_path(),
                             .extension_port = [] { return std::uint16_t{0}; }});
  EXPECT_EQ(answer_of(dictation.toggle(app_, false)),
            json({{"ok", true}, {"state", "listening"}, {"via", "pw-record + whisper.cpp on this computer"}}));
  // Playing starts only after toggle has answered, and on another thread because run() blocks
  // while this one has to serve the main loop. The join comes before the assertion: leaving the
  // test with a joinable thread would terminate the program.
  std::thread player([this, wav] { (void)run({"pw-play", "--target", "td-feed", wav.string()}); });
  const bool copied = serve_until([&] { return toast_starting(*app_, "Copied").has_value(); });
  player.join();
  ASSERT_TRUE(copied) << "no Copied toast";
  EXPECT_EQ(*toast_starting(*app_, "Copied"),
            json({{"message", "Copied: go forward ten meters"}, {"type", "info"}, {"duration", 6000}}));
  EXPECT_EQ(clipboard_text(), "go forward ten meters");
}

// Uses the plain fixture: a shell script stands in for the recorder, so no PipeWire is needed.
TEST_F(WholeDictation, WithAClaudeTabInFrontTheWordsAreTypedThereAndNotSent) {
  // The responder's handler holds references to both of these, so they are declared before peer
  // and outlive it.
  std::mutex mutex;
  std::optional<json> injected;
  test::LoopbackResponder peer([&](const std::string& request) -> std::optional<std::string> {
    using test::LoopbackResponder;
    const std::string path = LoopbackResponder::path_of(request);
    if (path == "/tabs") {
      // Group 0 and tab 2 are what the expected tid g0t2 is made from.
      const json tabs = {{"tabs",
                          {{{"active", true}, {"isActiveGroup", true}, {"kind", "claude"}, {"label", "Fix the build"},
                            {"groupIndex", 0}, {"tabIndex", 2}}}}};
      return LoopbackResponder::answer(200, "application/json", tabs.dump());
    }
    if (path == "/ai-threads/inject") {
      std::lock_guard lock(mutex);
      // With exceptions off, a body that is not JSON becomes a discarded value, so the comparison
      // at the end fails instead of the handler throwing.
      injected = json::parse(LoopbackResponder::body_of(request), nullptr, false);
      return LoopbackResponder::answer(200, "application/json", R"({"ok":true})");
    }
    return LoopbackResponder::answer(404, "application/json", "{}");
  });
  std::filesystem::create_directories(dir_.path() / "config/tessaren-desktop");
  // The fixture's APPDATA points at this config folder. Only the control port is filled in, with
  // the responder's; the doubled braces are fmt's way of writing single ones.
  std::ofstream(dir_.path() / "config/tessaren-desktop/ports.json")
      << fmt::format(R"({{"code_server": 7380, "proxy": 47083, "control": {}, "cdp": 47085, "hostname": "127.0.0.1"}})",
                     peer.port());
  const auto recorder = dir_.path() / "recorder";
  std::ofstream(dir_.path() / "spoken.raw", std::ios::binary) << spoken();
  // The sleep holds the output open after the last sample, so the recording has to end by the
  // quiet it hears and not by the end of the stream.
  std::ofstream(recorder) << "#!/bin/sh\ncat '" << (dir_.path() / "spoken.raw").string() << "'\nsleep 30\n";
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  const std::uint16_t port = peer.port();
  const Dictation dictation({.clock = base::system_clock(), .recorders = {recorder.string()},
                             .cpuinfo = dir_.path() / "missing",
                             .resources = std::filesystem::path(TD_TRANSCRIBER).parent_path().parent_path(),
                             .extension_port = [port] { return port; }});
  ASSERT_EQ(answer_of(dictation.toggle(app_, false))["state"], "listening");
  // The lock is taken for each look only. Held across the whole wait, it would block the handler
  // that fills injected.
  ASSERT_TRUE(serve_until([&] {
    std::lock_guard lock(mutex);
    return injected.has_value();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(*injected, json({{"tid", "g0t2"}, {"label", "Fix the build"}, {"text", "go forward ten meters"}, {"submit", false}}));
  EXPECT_FALSE(toast_starting(*app_, "Copied"));
}

}  // namespace
}  // namespace td::desktop::parts
