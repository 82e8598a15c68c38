// Dictation: the voice rule on generated audio, the recorder's stream formats, the transcript's
// cleaning, the tab in front, the refusals, and one whole dictation of the packaged recording
// "go forward ten meters" from a recorder program through the transcriber to the clipboard.
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "desktop/tools/clipboard.h"
#include "desktop/tools/dictate.h"
#include "main_loop.h"
#include "shell/main_thread.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
using td::testing_support::read_text;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

constexpr const char* kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// Seconds of a tone at this amplitude (0: silence), 16 kHz.
std::vector<std::int16_t> tone(double seconds, double amplitude) {
  // The product is cut to whole samples: 0.5 s gives 8000, which is five frames of 1600.
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(i * 2 * M_PI * 440 / 16000));
  }
  return out;
}
std::vector<std::int16_t> join(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Frames (of 100 ms) fed until the gate said stop, or none.
std::optional<std::size_t> stop_frame(const std::vector<std::int16_t>& audio, VoiceGate& gate) {
  // A rest shorter than 1600 samples is never fed. The count starts at one, so a stop on the
  // samples from 62400 gives 62400 / 1600 + 1 = 40. The gate is the caller's, who can still ask it
  // whether speech was heard.
  for (std::size_t at = 0; at + 1600 <= audio.size(); at += 1600) {
    if (gate.feed(std::span(audio).subspan(at, 1600))) return at / 1600 + 1;
  }
  return std::nullopt;
}

TEST(VoiceGate, SilenceSpeechAndTheQuietThatEndsIt) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> audio;
    std::optional<std::size_t> stops_at;
    bool speech;
  };
  // Ten frames make a second. Silence alone stops at frame 100, after 10 s. In the second case 10
  // silent, 10 loud and 20 quiet frames give 40, and the last tone is never fed; with 19 quiet
  // frames the count falls one short and all 49 pass without a stop. In the last case the floor
  // gives 3 x 100 = 300, well below 2500, so speech fills frames 6 to 15 and 20 quiet ones end it
  // at 35.
  const std::vector<Case> cases = {
      {"silence only", tone(12, 0), 100, false},
      {"speech then 2.0 s quiet", join({tone(1, 0), tone(1, 3000), tone(2.0, 0), tone(1, 3000)}), 40, true},
      {"speech, 1.9 s quiet, speech", join({tone(1, 0), tone(1, 3000), tone(1.9, 0), tone(1, 3000)}), std::nullopt,
       true},
      // Loud first frames raise the floor: 3 x the quietest of them is above this "speech".
      {"loud calibration", join({tone(0.5, 2000), tone(1, 2500), tone(9, 0)}), 100, false},
      {"quiet floor, soft speech", join({tone(0.5, 100), tone(1, 2500), tone(3, 0)}), 35, true},
  };
  for (const Case& c : cases) {
    // The gate carries its floor and counts from frame to frame, so each case needs a new one.
    VoiceGate gate;
    EXPECT_EQ(stop_frame(c.audio, gate), c.stops_at) << c.name;
    // Tells the two kinds of stop apart: quiet after speech, and a recording in which nobody
    // spoke.
    EXPECT_EQ(gate.speech_heard(), c.speech) << c.name;
  }
}

TEST(RecorderStream, RiffSndAndRawStartWhereTheirSamplesDo) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literals. An extra LIST chunk stands before fmt,
  // so a fixed 44-byte header would be wrong here, and the data chunk states a length of 0
  // although samples follow.
  std::string riff = "RIFF\x24\x00\x00\x00WAVE"s + "LIST\x04\x00\x00\x00info"s + "fmt \x10\x00\x00\x00"s +
                     std::string(16, '\x01') + "data"s + std::string(4, '\0');
  riff += std::string(40, '\x02');
  // The RIFF header takes 12 bytes, LIST 8 + 4, fmt 8 + 16 and the data chunk's own header 8, so
  // the samples start at 56.
  EXPECT_EQ(stream_format(riff).audio_start, 12u + 12u + 24u + 8u);
  EXPECT_FALSE(stream_format(riff).big_endian);
  // The length 8 is given because the literal has zero bytes in it. Bytes 4 to 7 hold the start of
  // the samples, high byte first: 0x20 is 32.
  std::string snd = std::string(".snd\x00\x00\x00\x20", 8) + std::string(40, '\0');
  EXPECT_EQ(stream_format(snd).audio_start, 32u);
  EXPECT_TRUE(stream_format(snd).big_endian);
  // A stated start of 5 would lie inside the 24-byte header, so 24 is used.
  EXPECT_EQ(stream_format(std::string(".snd\x00\x00\x00\x05", 8) + std::string(40, '\0')).audio_start, 24u);
  // Without a known tag at the front the stream is taken as bare samples from its first byte.
  EXPECT_EQ(stream_format(std::string(48, '\x07')).audio_start, 0u);
  // A sample needs two bytes, so the odd third one is dropped. The low byte comes first here, and
  // the next line reads the same kind of pair high byte first.
  EXPECT_EQ(pcm_of(std::string("\x01\x02\x03", 3), false), std::vector<std::int16_t>{0x0201});
  EXPECT_EQ(pcm_of(std::string("\x01\x02", 2), true), std::vector<std::int16_t>{0x0102});
  // Two samples are 4 bytes, and the 44-byte header makes 48. The length of the data stands at
  // byte 40, low byte first, hence the 4 checked below.
  const std::string wav = wav_bytes(std::vector<std::int16_t>{1, -1});
  EXPECT_EQ(wav.size(), 48u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(static_cast<unsigned char>(wav[40]), 4u);
}

TEST(Transcript, CleaningDropsBracketedPartsAndExtraSpace) {
  // A closing bracket without an opening one is dropped and the text after it stays. Nested
  // brackets go as one part: "a (b [c] d) e" loses everything from the first bracket to the last,
  // and the spaces on both sides become one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[BLANK_AUDIO]\n", ""},
      {" (laughs) hello   world [music]\n", "hello world"},
      {") go forward", "go forward"},
      {"a (b [c] d) e", "a e"},
      {"go forward ten meters\n", "go forward ten meters"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(clean_transcript(raw), want) << raw;
}

TEST(FrontTab, TheActiveTabOfTheActiveGroupIsTheTarget) {
  // Both groups have an active tab, so being active is not enough: the codex tab comes first in
  // the list but its group is not the active one. The winner's group 1 and tab 2 give the tid
  // g1t2.
  const json claude = {{"tabs",
                        {{{"active", true}, {"isActiveGroup", false}, {"kind", "codex"}},
                         {{"active", true}, {"isActiveGroup", true}, {"kind", "claude"}, {"label", "Fix it"},
                          {"groupIndex", 1}, {"tabIndex", 2}}}}};
  auto target = target_from_tabs(claude);
  ASSERT_TRUE(target);
  EXPECT_EQ(debug_form(*target), R"(Tab { tid: "g1t2", label: "Fix it", kind: "claude" })");
  // This tab has no kind and is recognised by its label alone.
  const json antigravity = {{"tabs", {{{"active", true}, {"isActiveGroup", true}, {"label", "AntiGravity"}}}}};
  EXPECT_EQ(debug_form(target_from_tabs(antigravity).value()), "Antigravity");
  // A shell tab in front is no target, and the two calls after this show that a reply of the wrong
  // shape also gives none and does not throw.
  EXPECT_FALSE(target_from_tabs({{"tabs", {{{"active", true}, {"isActiveGroup", true}, {"kind", "shell"}}}}}));
  EXPECT_FALSE(target_from_tabs({{"tabs", "none"}}));
  EXPECT_FALSE(target_from_tabs(json::array()));
}

TEST(DictateStart, RefusesWithoutAvx2OrARecorder) {
  TempDir dir;
  // The flags hold avx and avx512f but not avx2, so a search for a mere part of the word would not
  // be enough.
  std::ofstream(dir.path() / "cpuinfo") << "flags : fpu avx avx512f sse4_2\n";
  auto app = std::make_shared<shell::RecordingAppShell>();
  const Dictation without_avx2({.clock = base::system_clock(), .cpuinfo = dir.path() / "cpuinfo"});
  EXPECT_EQ(answer_of(without_avx2.toggle(app, false)),
            json({{"ok", false}, {"error", "Dictate needs a processor with AVX2 (most made since 2013)."}}));
  // The missing cpuinfo file gets past the processor check, so the refusal that follows comes from
  // the recorder's path, where no program exists.
  const Dictation without_recorder({.clock = base::system_clock(), .recorders = {(dir.path() / "no-pw-record").string()}, .cpuinfo = dir.path() / "missing"});
  EXPECT_EQ(answer_of(without_recorder.toggle(app, false)),
            json({{"ok", false}, {"error", "Dictate needs pw-record (PipeWire), which is not installed here."}}));
}

TEST(Transcriber, TurnsThePackagedRecordingIntoItsWords) {
  if (!std::filesystem::exists(kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
  TempDir dir;
  const std::string raw = read_text(kGoForward);
  // Runs the transcriber by itself, without recorder, gate or clipboard, so a failure here points
  // at the program or its model. The packaged file has no header; wav_bytes supplies one.
  std::vector<std::int16_t> samples = pcm_of(raw, false);
  std::ofstream(dir.path() / "g.wav", std::ios::binary) << wav_bytes(samples);
  auto result = base::run({.argv = {TD_TRANSCRIBER, "-m", "/usr/share/pocketsphinx/model/en-us", "-f",
                                    (dir.path() / "g.wav").string(), "-nt", "-np", "-l", "en", "-t", "2"}});
  // When the program could not be run there is no result to read, so the message then takes the
  // error and not the program's own output.
  ASSERT_TRUE(result && result->success()) << (result ? result->err : result.error());
  EXPECT_EQ(clean_transcript(result->out), "go forward ten meters");
}

// One whole dictation: a recorder program plays 1 s of silence, the packaged recording and 3 s of
// silence; no tab is in front, so the words go to the clipboard with the "Copied" toast.
TEST(Dictation, ThePackagedRecordingEndsUpOnTheClipboard) {
  if (!std::filesystem::exists(kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
  shell::mark_main_thread();
  TempDir dir;
  // Keeps what the program stores under the home folder inside the test's folder, where the last
  // check looks for it.
  ScopedEnv home("HOME", dir.path().string());
  const auto recorder = dir.path() / "pw-record";
  // The script writes its sound far faster than real time and ignores its arguments. The sleep
  // keeps the pipe open, so it is the 3 s of silence that ends the recording.
  std::ofstream(recorder) << "#!/bin/sh\nhead -c 32000 /dev/zero\ncat " << kGoForward
                          << "\nhead -c 96000 /dev/zero\nsleep 30\n";
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  // Port 0 stands for no tab server, which leaves the clipboard as the place for the words.
  const Dictation dictation({.clock = base::system_clock(), .recorders = {recorder.string()},
                             .cpuinfo = dir.path() / "missing",
                             .resources = std::filesystem::path(TD_TRANSCRIBER).parent_path().parent_path(),
                             .extension_port = [] { return std::uint16_t{0}; }});
  auto app = std::make_shared<shell::RecordingAppShell>();
  EXPECT_EQ(answer_of(dictation.toggle(app, false)),
            json({{"ok", true}, {"state", "listening"}, {"via", "pw-record + whisper.cpp on this computer"}}));
  std::optional<json> copied;
  // Serves the GTK loop while recording and transcribing go on. The return value is not used,
  // since copied stays empty when the time runs out and the assertion below catches that.
  serve_until([&] {
    for (const auto& call : app->calls_of("emit")) {
      if (call.event == "td-toast" && call.payload.value("message", "").starts_with("Copied")) copied = call.payload;
    }
    return copied.has_value();
  }, std::chrono::seconds(90));
  ASSERT_TRUE(copied) << "no Copied toast";
  EXPECT_EQ(*copied, json({{"message", "Copied: go forward ten meters"}, {"type", "info"}, {"duration", 6000}}));
  // The result is null when no text is offered; EXPECT_STREQ then fails without reading it, and
  // g_free accepts it.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(text, "go forward ten meters");
  g_free(text);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".local/share/velk-tessaren/whisper/first-use-shown"));
}

}  // namespace
}  // namespace td::desktop::parts
