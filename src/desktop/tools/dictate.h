#pragma once

// Dictation: speech from the default microphone, recorded with PipeWire's pw-record until the
// speaker stops, turned into text on this computer and typed (not sent) into the AI chat box in
// front in the editor, else put on the clipboard.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

// The voice rule over 100 ms frames of 16 kHz samples: the quietest of the first five frames is
// the noise floor; speech is a frame above max(3 x floor, 500); the recording ends 20 quiet frames
// after speech, or after 100 frames without any.
class VoiceGate {
 public:
  // Adds samples; true once the recording should stop.
  bool feed(std::span<const std::int16_t> samples);
  bool speech_heard() const { return speech_; }

 private:
  std::vector<std::int16_t> pending_;
  std::vector<double> calibration_;
  double threshold_ = 0;
  std::uint64_t frames_ = 0;
  std::uint32_t quiet_ = 0;
  bool speech_ = false;
  bool stop_ = false;
};

// Where the samples of a recorder's stream start: RIFF WAVE (little-endian, after the "data"
// chunk's header), Sun ".snd" (big-endian) or raw little-endian. Needs at least 44 bytes.
struct StreamFormat {
  std::size_t audio_start = 0;
  bool big_endian = false;
};
StreamFormat stream_format(std::string_view head);
// Two bytes a sample in the given order; an odd last byte is dropped.
std::vector<std::int16_t> pcm_of(std::string_view bytes, bool big_endian);
// The transcriber's output without bracketed or parenthesised parts, words joined by one space.
std::string clean_transcript(std::string_view output);
// The canonical 44-byte WAV header and the samples.
std::string wav_bytes(std::span<const std::int16_t> samples);

// Where the text goes.
struct Target {
  enum class Kind { tab, antigravity } kind = Kind::tab;
  std::string tid, label, ai_kind;
};
std::string debug_form(const Target& target);
// The AI tab in front from the editor extension's /tabs answer.
std::optional<Target> target_from_tabs(const nlohmann::json& answer);

// A speech model to download (the setting dictate-model.json in the configuration folder, which
// this build does not fill): its https address, its file name in the dictation folder, its size and
// its SHA-256 in hexadecimal.
struct ModelRecord {
  std::string address;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
};
std::optional<ModelRecord> model_record();
// HOME/.local/share/velk-tessaren/whisper.
std::filesystem::path dictate_data_dir();

// pw-record where the system puts it; the tests of the running program name a recorder program of
// theirs in TD_TEST_RECORDER (an absolute path) instead.
std::vector<std::string> default_recorders();

// What the dictation needs of this computer; a test hands its own to the Dictation it makes.
struct DictateSetup {
  // What the recording, the transcription and the wait for the model are timed by; it outlives
  // the object and its tasks (the program's lives for the process).
  base::Clock& clock;
  std::vector<std::string> recorders = default_recorders();
  std::filesystem::path cpuinfo{"/proc/cpuinfo"};
  // The speech model: the folder of Debian's pocketsphinx-en-us.
  std::filesystem::path model{"/usr/share/pocketsphinx/model/en-us"};
  // The program's resource folder; empty: resources/ beside the executable, else /usr/lib/velk-tessaren.
  std::filesystem::path resources{};
  // The editor extension's port; empty: the workspace's.
  std::function<std::uint16_t()> extension_port{};
  std::chrono::seconds hard_limit{120};
};

// Why dictation did not start, as a value: a code the callers tell apart and what this computer
// lacks (a sentence without its subject: "needs pw-record (PipeWire), which is not installed here.").
enum class DictateRefusalCode {
  no_avx2,      // the processor lacks AVX2, which the transcriber needs
  no_recorder,  // none of the recorder programs is installed
};
struct DictateRefusal {
  DictateRefusalCode code;
  std::string lack;
  // {"error": "Dictate <lack>", "ok": false}.
  nlohmann::json answer() const;
};
// The value, or the refusal as its answer.
nlohmann::json answer_of(std::expected<nlohmann::json, DictateRefusal> outcome);

// The engine that dictation and the chat's voice input share.
// The recorder to listen with, or what this computer lacks.
std::expected<std::string, DictateRefusal> recorder_of(const DictateSetup& setup);
// The same with the lack as text.
std::expected<std::string, std::string> find_recorder(const DictateSetup& setup);
// One recording from the recorder program, until the voice rule ends it, `stop` is set or the
// hard limit passes; logged under the tag ("[tag] listening ...", "[tag] stopped after ...").
struct Recording {
  std::vector<std::int16_t> samples;
  bool speech_heard = false;
};
Recording record_speech(std::string_view tag, const std::string& recorder, const std::atomic<bool>& stop,
                        std::chrono::seconds hard_limit, base::Clock& clock);
// What one listening heard: whether there was speech, and then its words or why there are none.
struct Heard {
  bool speech = false;
  std::expected<std::string, std::string> text;
};

// The dictation and the chat's voice input of this computer, over what it was handed of it. Its
// tasks keep their own share of that, so they may outlive the object that started them.
class Dictation {
 public:
  explicit Dictation(DictateSetup setup);

  // The clock it was handed, for the desktop tools that answer beside it.
  base::Clock& clock() const { return setup_->clock; }

  // Starts dictation, or stops the one listening; or why it cannot listen here.
  std::expected<nlohmann::json, DictateRefusal> toggle(const shell::AppHandle& app, bool show) const;
  // The packaged speech model's folder; else the downloaded model (fetched once, streamed into a
  // ".part" file, checked by size and SHA-256, then renamed); else why there is none. One at a
  // time: a second caller waits for the first one's outcome.
  std::expected<std::string, std::string> ensure_model(const shell::AppHandle& app) const;
  // find_recorder over this computer's setup.
  std::expected<std::string, std::string> recorder() const;
  // Records (the speech model is made ready meanwhile) and, when speech was heard, calls
  // `transcribing` and turns the recording into text on this computer.
  boost::asio::awaitable<Heard> hear(shell::AppHandle app, std::string tag, std::string recorder,
                                     std::shared_ptr<std::atomic<bool>> stop,
                                     std::function<void()> transcribing) const;

 private:
  std::shared_ptr<const DictateSetup> setup_;
};

}  // namespace td::desktop::parts
