// The chat's voice input over the dictation's engine: a recorder program plays the packaged
// recording "go forward ten meters" and the words come back as "voice://result" before
// "voice://state" stopped; a stop while the speaker still talks waits until the words were sent;
// a recording without speech stops without words; and what this computer lacks is said.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/tools/dictate.h"
#include "desktop/tools/voice.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

constexpr const char* kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// The voice events the page got, in order: [event, payload].
std::vector<json> voice_events(const shell::RecordingAppShell& app) {
  std::vector<json> out;
  for (const auto& call : app.calls_of("emit")) {
    if (call.event.starts_with("voice://")) out.push_back(json::array({call.event, call.payload}));
  }
  return out;
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class VoiceInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
  }
  // A recorder program that plays this shell script's output as the microphone.
  void recorder(const std::string& script) {
    const auto path = dir_.path() / "pw-record";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    dictation_.emplace(DictateSetup{.clock = base::system_clock(),
                                    .recorders = {path.string()},
                                    .cpuinfo = dir_.path() / "missing",
                                    .resources = std::filesystem::path(TD_TRANSCRIBER).parent_path().parent_path()});
  }
  bool stopped() {
    const auto events = voice_events(*app_);
    return !events.empty() && events.back()[0] == "voice://state" && events.back()[1].value("state", "") != "listening";
  }
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  std::optional<Dictation> dictation_;
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
};

const json kListening = json::array({"voice://state", {{"state", "listening"}}});
const json kStopped = json::array({"voice://state", {{"state", "stopped"}}});
const json kWords = json::array({"voice://result", {{"text", "go forward ten meters"}}});

TEST_F(VoiceInput, TheSpeakersWordsComeBackBeforeTheStop) {
  // 1 s of silence, the recording, 3 s of silence: the voice rule ends the listening.
  recorder(std::string("head -c 32000 /dev/zero\ncat ") + kGoForward + "\nhead -c 96000 /dev/zero\nsleep 30\n");
  EXPECT_EQ(voice_start_listening(*dictation_, app_), json(nullptr));
  // A second start while listening changes nothing.
  EXPECT_EQ(voice_start_listening(*dictation_, app_), json(nullptr));
  ASSERT_TRUE(wait_until([&] { return stopped(); })) << json(voice_events(*app_)).dump();
  EXPECT_EQ(json(voice_events(*app_)), json::array({kListening, kWords, kStopped}));
  // Nothing listens any more: a stop answers at once, and a new start listens again.
  EXPECT_EQ(voice_stop_listening(std::chrono::milliseconds(10)), json(nullptr));
}

TEST_F(VoiceInput, AStopWhileTheSpeakerTalksWaitsForTheWords) {
  // The recording and then no more sound at all: only the stop ends this listening.
  const auto played = dir_.path() / "played";
  recorder(std::string("head -c 32000 /dev/zero\ncat ") + kGoForward + "\ntouch " + played.string() + "\nsleep 30\n");
  EXPECT_EQ(voice_start_listening(*dictation_, app_), json(nullptr));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(played); }));
  EXPECT_EQ(voice_stop_listening(), json(nullptr));
  EXPECT_EQ(json(voice_events(*app_)), json::array({kListening, kWords, kStopped}));
}

TEST_F(VoiceInput, SilenceStopsWithoutWordsAndWhatIsMissingIsSaid) {
  recorder("head -c 320000 /dev/zero\nsleep 30\n");
  EXPECT_EQ(voice_start_listening(*dictation_, app_), json(nullptr));
  ASSERT_TRUE(wait_until([&] { return stopped(); })) << json(voice_events(*app_)).dump();
  EXPECT_EQ(json(voice_events(*app_)), json::array({kListening, kStopped}));

  dictation_.emplace(DictateSetup{.clock = base::system_clock(),
                                  .recorders = {(dir_.path() / "no-pw-record").string()},
                                  .cpuinfo = dir_.path() / "missing"});
  EXPECT_EQ(voice_start_listening(*dictation_, app_).error(), "listening needs pw-record (PipeWire), which is not installed here.");
  // Through the tools' command answer, as the page's invoke reaches it.
  EXPECT_EQ(answer_tools_command(*dictation_, "voice_start_listening", json::object(), app_).error(),
            "listening needs pw-record (PipeWire), which is not installed here.");
  EXPECT_EQ(answer_tools_command(*dictation_, "voice_stop_listening", json::object(), app_), json(nullptr));
}

}  // namespace
}  // namespace td::desktop::parts
