/*
 * Records speech with pw-record, turns it into text with whisper-cli and puts the words into an AI
 * chat box or on the clipboard. Dictation::toggle drives it: under phase_mutex it moves idle to
 * listening and starts run, or tells a running recording to stop. run then records, transcribes,
 * returns the phase to idle and delivers. While record_speech feeds the samples to a VoiceGate,
 * which decides when the speaker is done, a second worker makes the speech model ready. Blocking
 * work goes to worker jobs, and the coroutines only wait for it.
 */
#include "desktop/tools/dictate.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "base/child_process.h"
#include "base/coded_refusal.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "control/answers.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/test_switches.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/tools/clipboard.h"
#include "net/http_client.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/window.h"
#include "core/workspace/exec/extension_ports.h"

namespace td::desktop::parts {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Samples in one analysis frame: 1600 at 16000 a second is 0.1 s. The frame counts in
// VoiceGate::feed are therefore tenths of a second.
constexpr std::size_t kFrame = 1600;
// Bytes asked for in one read: 1600 samples of 2 bytes each, which is one frame.
constexpr std::size_t kReadSize = 3200;
constexpr std::string_view kVia = "pw-record + whisper.cpp on this computer";

// The flag is shared with the recording worker: toggle sets it, record_speech polls it. Shared
// ownership keeps it valid after the phase has moved on.
struct Listening {
  std::shared_ptr<std::atomic<bool>> stop;
};
// Carries no flag, because a transcription under way cannot be stopped by toggle.
struct Transcribing {};
using Phase = std::variant<std::monostate, Listening, Transcribing>;
// Guards the value behind phase(). The reference that phase() returns may be used only while this
// is held, since toggle and the dictation task run on different threads.
std::mutex phase_mutex;
Phase& phase() {
  // The program has one dictation, so one phase of it.
  static Phase value;
  return value;
}
// Takes phase_mutex itself, so a caller that already holds it would deadlock.
void set_idle() {
  std::lock_guard lock(phase_mutex);
  phase() = std::monostate{};
}

// Guards last_target(), the chat box that last accepted text. It serves as the final fallback when
// no chat box is in front.
std::mutex last_target_mutex;
std::optional<Target>& last_target() {
  // The program has one dictation, so one last target it typed into.
  static std::optional<Target> value;
  return value;
}

// One model provisioning at a time; a second caller waits for the first one's outcome.
std::mutex model_mutex;

// Fields in extra are written after the two standard ones, so an extra field of the same name
// would replace them. Without an application handle nothing is sent.
void emit_state(const shell::AppHandle& app, std::string_view state, const base::Clock& clock,
                const json& extra = json::object()) {
  json payload = {{"state", state}, {"at_ms", control::now_ms(clock)}};
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) payload[key] = value;
  }
  if (app) app->emit("dictate-state", payload);
}

void toast(const shell::AppHandle& app, std::string_view message, std::string_view type, std::uint64_t duration) {
  if (app) app->emit("td-toast", {{"message", message}, {"type", type}, {"duration", duration}});
}

std::string first_chars(std::string_view text, std::size_t count) { return std::string(base::utf8_prefix(text, count)); }

bool has_avx2(const fs::path& cpuinfo) {
  auto text = base::read_text_file(cpuinfo);
  if (!text) return true;  // unreadable: the test is skipped
  // Whole words are compared, so a flag that merely contains these letters, such as avx2x, does
  // not count.
  for (std::string_view word : base::split_ascii_whitespace(*text)) {
    if (word == "avx2") return true;
  }
  return false;
}

// Looks in three places in order: the configured folder, a resources folder beside the running
// executable, then the installed location. The last one is returned without checking that it
// exists.
fs::path resource_dir(const DictateSetup& setup) {
  if (!setup.resources.empty()) return setup.resources;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && fs::is_directory(self.parent_path() / "resources", ec)) return self.parent_path() / "resources";
  return "/usr/lib/velk-tessaren";
}

// Asks the editor extension on the loopback address which tab is in front. It blocks for up to 6
// seconds, so run and deliver call it from worker jobs. No port, no answer or an unreadable answer
// all give no target.
std::optional<Target> focused_target(const DictateSetup& setup) {
  const std::uint16_t port = setup.extension_port ? setup.extension_port() : workspace::velk_vscode_port();
  if (port == 0) return std::nullopt;
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/tabs", port);
  request.timeout = std::chrono::seconds(6);
  auto answer = net::fetch(request);
  if (!answer) return std::nullopt;
  return target_from_tabs(json::parse(answer->body, nullptr, false));
}

// The text typed into the target's chat box through the control API: whether it took it.
bool deliver_to(const Target& target, const std::string& text) {
  // A tab is addressed by its position and label, Antigravity by its type alone. With submit false
  // the text is left in the box for the user to send.
  json body = target.kind == Target::Kind::tab
                  ? json{{"tid", target.tid}, {"label", target.label}, {"text", text}, {"submit", false}}
                  : json{{"type", "antigravity"}, {"text", text}, {"submit", false}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/ai-threads/inject", base::PortConfig::load().control);
  request.timeout = std::chrono::seconds(60);
  request.body = body.dump();
  request.headers.set("content-type", "application/json");
  std::string outcome;
  bool delivered = false;
  if (auto answer = net::fetch(request)) {
    const json reply = json::parse(answer->body, nullptr, false);
    if (!reply.is_discarded()) {
      // Only a JSON true under "ok" counts as delivered. A missing field, a string or a number is
      // a refusal, and the caller then falls back to the clipboard.
      delivered = reply.is_object() && reply.value("ok", json()) == true;
      outcome = delivered ? "typed (not sent)" : first_chars(reply.dump(), 200);
    }
  }
  base::log("[dictate] into {}: {}", debug_form(target), outcome);
  return delivered;
}

void deliver(const DictateSetup& setup, const shell::AppHandle& app, const std::string& text,
             const std::optional<Target>& starting) {
  // The choice is made after transcription, so a user who changed tabs while speaking gets the
  // text in the tab now in front. Failing that comes the tab from the start, then the last one
  // that accepted text.
  std::optional<Target> target = focused_target(setup);
  if (!target) target = starting;
  if (!target) {
    std::lock_guard lock(last_target_mutex);
    target = last_target();
  }
  // Only the one chosen target is tried. If it refuses, the text goes to the clipboard and the
  // remembered target stays as it was.
  if (target && deliver_to(*target, text)) {
    std::lock_guard lock(last_target_mutex);
    last_target() = target;
    return;
  }
  // The toast shows the start of the text even when copying failed; only its prefix differs.
  const bool copied = clipboard_set_text(text).has_value();
  toast(app, fmt::format("{}{}", copied ? "Copied: " : "Dictate: ", first_chars(text, 80)), "info", 6000);
}

// The recording as a WAV file of ours in the temporary folder: a fresh name, never through a link.
std::expected<fs::path, std::string> write_wav(std::span<const std::int16_t> samples) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/tessaren-dictate-{}-XXXXXX.wav", tmp && *tmp ? tmp : "/tmp", ::getpid());
  // The 4 is the length of the ".wav" suffix, which tells mkostemps where the six X characters
  // end. It fills them in inside pattern, so pattern holds the real file name from here on.
  const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(base::system_error_text(errno));
  const std::string bytes = wav_bytes(samples);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write may be interrupted or take only part of the bytes, so the loop goes on with the rest
    // until nothing is left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken before close and unlink, either of which may change errno.
      const std::string error = base::system_error_text(errno);
      ::close(fd);
      ::unlink(pattern.c_str());
      return std::unexpected(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return fs::path(pattern);
}

// Blocks until whisper-cli ends, for at most 10 minutes. The caller owns took, which is set once
// the program has run, whether or not it succeeded.
std::expected<std::string, std::string> transcribe(const DictateSetup& setup, const std::string& model,
                                                   std::span<const std::int16_t> samples, std::chrono::milliseconds& took) {
  const fs::path source = resource_dir(setup) / "whisper/whisper-cli";
  const fs::path copy = dictate_data_dir() / "whisper-cli";
  std::error_code ec;
  // A copy of the same size as the packaged program is taken as current, so the copying normally
  // happens once and again when the program's size changes.
  const bool same = fs::exists(source, ec) && fs::exists(copy, ec) && fs::file_size(source, ec) == fs::file_size(copy, ec);
  if (!same) {
    fs::create_directories(copy.parent_path(), ec);
    // An error from creating the folder is dropped here because the copy below fails too if the
    // folder is really missing, and its message names the source.
    ec.clear();
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("whisper-cli missing from this build ({}): {}", source.string(), ec.message()));
    fs::permissions(copy, fs::perms(0755), ec);
  }
  auto wav = write_wav(samples);
  if (!wav) return std::unexpected(wav.error());
  cpu_set_t cpus;
  // At most 4 threads, and no more than the processors this process may run on: 8 allowed give 4,
  // 2 allowed give 2. If the affinity cannot be read, 2 are used.
  const int threads = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? std::min(4, CPU_COUNT(&cpus)) : 2;
  base::ChildLaunch launch;
  // The options -nt and -np leave out timestamps and progress text, so standard output holds
  // little besides the words. clean_transcript removes the rest.
  launch.argv = {base::utf8_lossy(copy.native()), "-m", model, "-f", base::utf8_lossy(wav->native()), "-nt", "-np",
                 "-l", "en", "-t", std::to_string(threads)};
  launch.stderr_mode = base::OutputMode::discard;
  const auto started = setup.clock.now();
  auto result = base::run(launch, std::chrono::minutes(10));
  took = std::chrono::duration_cast<std::chrono::milliseconds>(setup.clock.now() - started);
  // The recording is deleted before the result is looked at, so it does not stay behind when
  // whisper-cli fails.
  fs::remove(*wav, ec);
  if (!result) return std::unexpected(fmt::format("whisper-cli: {}", result.error()));
  if (!result->success()) {
    return std::unexpected(fmt::format("whisper-cli exited with {}", result->exit_code
                                                                       ? fmt::format("exit status {}", *result->exit_code)
                                                                       : fmt::format("signal {}", result->term_signal)));
  }
  return clean_transcript(result->out);
}

// One dictation: the words heard go into the AI chat box in front (the one in front when it began,
// failing that), else onto the clipboard.
std::expected<std::string, std::string> ensure_model_of(const DictateSetup& setup, const shell::AppHandle& app);

boost::asio::awaitable<Heard> hear_with(std::shared_ptr<const DictateSetup> setup, shell::AppHandle app, std::string tag,
                                        std::string recorder, std::shared_ptr<std::atomic<bool>> stop,
                                        std::function<void()> transcribing);

boost::asio::awaitable<void> run(std::shared_ptr<const DictateSetup> setup, shell::AppHandle app, std::string recorder,
                                 std::shared_ptr<std::atomic<bool>> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  emit_state(app, "listening", setup->clock, {{"started_ms", control::now_ms(setup->clock)}});
  auto transcribing = [app, &clock = setup->clock] {
    {
      // The lock covers only the phase change and is released before the event goes out, so no
      // listener is called with phase_mutex held.
      std::lock_guard lock(phase_mutex);
      phase() = Transcribing{};
    }
    emit_state(app, "transcribing", clock);
  };
  auto hearing = hear_with(setup, app, "dictate", recorder, stop, transcribing);
  auto target_job = base::post_blocking("dictate target", [setup] { return focused_target(*setup); });
  // Recording and the tab lookup run side by side, so the target is the tab in front when the
  // dictation began, not when it ended. Both must finish before anything is delivered.
  auto both = co_await (std::move(hearing) && std::move(target_job));
  const Heard& heard = std::get<0>(both);
  const std::optional<Target>& starting = std::get<1>(both);
  // The phase goes idle before delivery, which may take up to a minute in the inject request. A
  // new dictation can thus start while the last text is still being typed.
  set_idle();
  emit_state(app, "idle", setup->clock);
  if (!heard.speech) {
    toast(app, "Dictate heard nothing, so nothing was typed.", "info", 3500);
  } else if (!heard.text) {
    base::log("[dictate] failed: {}", heard.text.error());
    toast(app, fmt::format("Dictate could not turn that into text: {}", heard.text.error()), "error", 6000);
  } else if (heard.text->empty()) {
    toast(app, "Dictate heard nothing it could write, so nothing was typed.", "info", 3500);
  } else {
    auto delivery = base::post_blocking("dictate deliver", [setup, app, text = *heard.text, starting] {
      deliver(*setup, app, text, starting);
    });
    co_await std::move(delivery);
  }
}

}  // namespace

// Splits the samples into 0.1 s frames and compares the loudness (root mean square) of each with a
// threshold learnt from the first five. Returns true once recording should end, and keeps
// returning true afterwards. Samples that do not fill a frame wait in pending_ for the next call.
bool VoiceGate::feed(std::span<const std::int16_t> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  while (!stop_ && pending_.size() - at >= kFrame) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) sum += static_cast<double>(pending_[at + i]) * pending_[at + i];
    at += kFrame;
    const double level = std::sqrt(sum / kFrame);
    ++frames_;
    if (frames_ <= 5) calibration_.push_back(level);
    // Three times the quietest of the first five frames, but at least 500. With a minimum of 90
    // the product is 270, so 500 applies; with 400 it is 1200. Taking the minimum keeps a word
    // spoken during the first half second from raising the threshold.
    if (frames_ == 5) threshold_ = std::max(3 * *std::min_element(calibration_.begin(), calibration_.end()), 500.0);
    // The fifth frame is already tested against the threshold it helped to set. Speech therefore
    // needs at least 0.5 s of audio, and a recording stopped earlier counts as silent.
    if (frames_ >= 5 && level > threshold_) {
      speech_ = true;
      quiet_ = 0;
    } else if (speech_) {
      // Twenty quiet frames in a row, 2 s, end the recording once speech was heard. A single loud
      // frame sets the count back to zero.
      if (++quiet_ >= 20) stop_ = true;
    } else if (frames_ >= 100) {
      stop_ = true;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return stop_;
}

// Tells from the first bytes where the samples start and in which byte order they are: WAV, the
// big-endian .snd format, or raw little-endian samples from byte 0 when neither mark is found.
StreamFormat stream_format(std::string_view head) {
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(head[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 3])) << 24;
  };
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE") {
    std::size_t p = 12;
    while (p + 8 <= head.size()) {
      if (head.substr(p, 4) == "data") return {p + 8, false};
      // Steps over one chunk: 8 bytes of name and size, then its content. With a plain 16-byte
      // format chunk at 12 the next one is at 12 + 8 + 16 = 36, and if that is "data" the samples
      // start at 44.
      const std::size_t next = p + 8 + le32(p + 4);
      if (next + 8 > head.size()) break;
      p = next;
    }
    // The data chunk was not within the bytes at hand, so the length of the plain WAV header is
    // assumed.
    return {44, false};
  }
  if (head.size() >= 8 && head.substr(0, 4) == ".snd") {
    const std::uint32_t offset = static_cast<std::uint32_t>(static_cast<unsigned char>(head[4])) << 24 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(head[5])) << 16 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(head[6])) << 8 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(head[7]));
    // The header's own offset is used from 25 upwards; smaller values, zero included, give 24, the
    // size of the six fixed header fields.
    return {offset < 25 ? 24 : offset, true};
  }
  return {0, false};
}

// Two bytes make one sample, and an odd last byte is dropped. The bytes 34 12 (hex) give 0x1234 in
// little-endian order and 0x3412 in big-endian order.
std::vector<std::int16_t> pcm_of(std::string_view bytes, bool big_endian) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  }
  return samples;
}

// Drops bracketed remarks and folds white space: "[noise]  hello (cough)  world" becomes "hello
// world". An output of remarks alone gives an empty text, which run reports as nothing to write.
std::string clean_transcript(std::string_view output) {
  const std::string text = base::utf8_lossy(output);
  std::string kept;
  // Round and square brackets share one depth. A closing bracket without an opening one is dropped
  // and has no other effect, while an opening one that is never closed drops everything after it.
  int depth = 0;
  for (const char c : text) {
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      kept += c;
    }
  }
  std::string joined;
  for (std::string_view word : base::split_ascii_whitespace(kept)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// Builds a 44-byte header and the samples, in little-endian order on any machine: PCM, one
// channel, 16000 samples a second, 16 bits. One second of audio has 32000 data bytes, a RIFF size
// of 32036 and 32044 bytes in all.
std::string wav_bytes(std::span<const std::int16_t> samples) {
  std::string out;
  const auto put32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  const auto put16 = [&out](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  const auto size = static_cast<std::uint32_t>(samples.size() * 2);
  out += "RIFF";
  put32(size + 36);
  out += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  // Bytes a second, 16000 samples of 2 bytes; it must change together with the rate, the channel
  // count or the sample width.
  put32(32000);
  put16(2);
  put16(16);
  out += "data";
  put32(size);
  for (const std::int16_t s : samples) put16(static_cast<std::uint16_t>(s));
  return out;
}

std::string debug_form(const Target& target) {
  if (target.kind == Target::Kind::antigravity) return "Antigravity";
  return fmt::format("Tab {{ tid: \"{}\", label: \"{}\", kind: \"{}\" }}", target.tid, target.label, target.ai_kind);
}

// Looks for the tab that is active in the active group and judges that one alone. If it is no
// known chat, the result is none, even when a chat is open in another group.
std::optional<Target> target_from_tabs(const json& answer) {
  if (!answer.is_object() || !answer.contains("tabs") || !answer["tabs"].is_array()) return std::nullopt;
  for (const json& tab : answer["tabs"]) {
    if (!tab.is_object() || tab.value("active", json()) != true || tab.value("isActiveGroup", json()) != true) continue;
    const auto text = [&tab](const char* key) {
      const auto it = tab.find(key);
      return it != tab.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing, negative or non-integer index counts as 0.
    const auto index = [&tab](const char* key) -> std::uint64_t {
      const auto it = tab.find(key);
      if (it == tab.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return 0;
      return it->get<std::uint64_t>();
    };
    const std::string kind = text("kind"), label = text("label");
    if (kind == "claude" || kind == "codex" || kind == "kimi") {
      // The identifier joins both indexes: group 1 and tab 3 give "g1t3".
      return Target{Target::Kind::tab, fmt::format("g{}t{}", index("groupIndex"), index("tabIndex")), label, kind};
    }
    if (base::iequals(label, "antigravity")) return Target{Target::Kind::antigravity, "", "", ""};
    return std::nullopt;
  }
  return std::nullopt;
}

fs::path dictate_data_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home && base::is_valid_utf8(home) ? home : "/tmp") / ".local/share/velk-tessaren/whisper";
}

// Reads where the model comes from and what it must look like. An unreadable file, other JSON than
// an object, or a missing address or file name gives no record.
std::optional<ModelRecord> model_record() {
  auto text = base::read_text_file(base::dirs_path_pub("dictate-model.json"));
  if (!text) return std::nullopt;
  const json record = json::parse(*text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  ModelRecord model;
  model.address = record.value("address", "");
  model.file = record.value("file", "");
  // Lower case, because download_model compares it with a digest written in lower-case hex.
  model.sha256 = base::to_lower(record.value("sha256", ""));
  if (record.contains("size") && record["size"].is_number_unsigned()) model.size = record["size"].get<std::uint64_t>();
  // The name is joined to the data folder, so it must be a plain file name; a slash, "." or ".."
  // could lead elsewhere.
  if (model.address.empty() || model.file.empty() || model.file.find('/') != std::string::npos || model.file == "." ||
      model.file == "..") {
    return std::nullopt;
  }
  return model;
}

// Writes to a .part file beside the target, hashing as it goes, and renames it only after size and
// hash match. A file under the final name has thus passed both checks here, which is why the early
// return compares just the size. Blocking; ensure_model_of calls it with model_mutex held, so two
// downloads do not share the .part file.
std::expected<std::string, std::string> download_model(const shell::AppHandle& app, const ModelRecord& model,
                                                       const base::Clock& clock) {
  const fs::path target = dictate_data_dir() / model.file;
  std::error_code ec;
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == model.size) {
    return base::utf8_lossy(target.native());
  }
  const fs::path part = dictate_data_dir() / (model.file + ".part");
  toast(app, "Dictate is fetching its speech model (140 MB, one time only). After that it works offline.", "info",
        6000);
  base::log("[dictate] downloading the model {}", model.address);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  std::optional<std::string> file_error;
  if (fd < 0) file_error = base::system_error_text(errno);
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
  std::uint64_t total = 0;
  // A value no first percentage can equal, so the first chunk is reported even at 0 percent.
  std::uint64_t last_pct = 101;
  net::HttpRequest request;
  request.url = model.address;
  request.protocols = "https";
  request.timeout = std::chrono::seconds(1800);
  request.user_agent = "velk-tessaren-dictate";
  if (auto ca = base::test_switch_or_empty(base::TestSwitch::ca_bundle); !ca.empty()) request.ca_file = std::move(ca);
  long status = 0;
  std::string status_line;
  request.on_head = [&](const net::ResponseHead& head) {
    status = head.status;
    status_line = head.status_line;
    // Only a good answer's body goes into the file.
    return status >= 200 && status <= 299 && !file_error;
  };
  request.on_body = [&](std::string_view chunk) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        file_error = base::system_error_text(errno);
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Hashed only after the whole chunk was written, so digest, total and file cover the same
    // bytes.
    EVP_DigestUpdate(digest, chunk.data(), chunk.size());
    total += chunk.size();
    const std::uint64_t pct = model.size ? total * 100 / model.size : 0;
    // An event goes out only when the whole percentage changes, not for each chunk: of 200 bytes,
    // 50 give 25 and 51 still give 25.
    if (pct != last_pct) {
      last_pct = pct;
      emit_state(app, "downloading", clock, {{"pct", pct}});
    }
    return true;
  };
  auto answer = net::fetch(request);
  if (fd >= 0) ::close(fd);
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest, bytes, &length);
  EVP_MD_CTX_free(digest);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", bytes[i]);
  // The causes are checked from the most telling to the most general: a file error or a bad status
  // makes the callbacks end the transfer, so the fetch's own error is looked at last. A status of
  // 0 means that no response head arrived.
  if (file_error) return std::unexpected(*file_error);
  if (status != 0 && (status < 200 || status > 299)) {
    fs::remove(part, ec);
    return std::unexpected(
        fmt::format("model download: HTTP {}", status_line.empty() ? std::to_string(status) : status_line));
  }
  if (!answer) return std::unexpected(fmt::format("model download: {}", answer.error()));
  if (total != model.size || hex != model.sha256) {
    fs::remove(part, ec);
    return std::unexpected(
        fmt::format("the speech model did not check out (got {} bytes, sha256 {}...)", total, hex.substr(0, 12)));
  }
  fs::rename(part, target, ec);
  if (ec) return std::unexpected(ec.message());
  base::log("[dictate] model ready ({} bytes, sha256 ok)", total);
  return base::utf8_lossy(target.native());
}

namespace {
// Holds model_mutex for the whole call, a download included, so a waiting caller then finds the
// finished file and returns quickly. The packaged model is preferred to the recorded download.
std::expected<std::string, std::string> ensure_model_of(const DictateSetup& setup, const shell::AppHandle& app) {
  std::lock_guard one_at_a_time(model_mutex);
  std::error_code ec;
  fs::create_directories(dictate_data_dir(), ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path& packaged = setup.model;
  bool complete = true;
  for (const char* part : {"en-us/mdef", "en-us.lm.bin", "cmudict-en-us.dict"}) {
    complete = complete && fs::exists(packaged / part, ec);
  }
  if (complete) return base::utf8_lossy(packaged.native());
  if (auto record = model_record()) return download_model(app, *record, setup.clock);
  return std::unexpected(std::string("the speech model is not installed (pocketsphinx-en-us)"));
}
}  // namespace

// An absolute path in the test switch replaces the whole list; otherwise recorder_of takes the
// first of these that exists.
std::vector<std::string> default_recorders() {
  if (auto test = base::test_switch_or_empty(base::TestSwitch::recorder); test.starts_with('/')) return {std::move(test)};
  return {"/usr/bin/pw-record", "/bin/pw-record", "/usr/local/bin/pw-record"};
}

// The lack is worded to follow "Dictate", as in "Dictate needs pw-record (PipeWire), which is not
// installed here." A new refusal must keep that form.
json DictateRefusal::answer() const {
  return base::CodedRefusal<DictateRefusalCode>{code, fmt::format("Dictate {}", lack)}.answer();
}

json answer_of(std::expected<json, DictateRefusal> outcome) {
  return outcome ? std::move(*outcome) : outcome.error().answer();
}

std::expected<std::string, DictateRefusal> recorder_of(const DictateSetup& setup) {
  if (!has_avx2(setup.cpuinfo)) {
    return std::unexpected(DictateRefusal{DictateRefusalCode::no_avx2, "needs a processor with AVX2 (most made since 2013)."});
  }
  for (const std::string& candidate : setup.recorders) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::unexpected(
      DictateRefusal{DictateRefusalCode::no_recorder, "needs pw-record (PipeWire), which is not installed here."});
}

// The same check for callers that want plain text: the code is dropped and the sentence comes
// without "Dictate" in front.
std::expected<std::string, std::string> find_recorder(const DictateSetup& setup) {
  auto recorder = recorder_of(setup);
  if (!recorder) return std::unexpected(std::move(recorder.error().lack));
  return std::move(*recorder);
}

// Blocks the calling thread until the gate ends the recording, stop is set, the hard limit passes
// or the recorder's output ends. In each case the audio read so far is returned.
Recording record_speech(std::string_view tag, const std::string& recorder, const std::atomic<bool>& stop,
                        std::chrono::seconds hard_limit, base::Clock& clock) {
  const auto started = clock.now();
  base::log("[{}] listening (pw-record, default source)", tag);
  std::string buffer;
  buffer.reserve(320'000);
  std::optional<StreamFormat> format;
  VoiceGate gate;
  std::size_t analysed = 0;  // bytes of audio already given to the gate
  // Raw audio, read as it comes in reads of 0.1 s: the child owner reads its children's output by
  // lines, which a stream of samples does not have, so the recorder gets a pipe of ours.
  std::vector<std::string> args = {recorder, "--rate", "16000", "--channels", "1", "--format", "s16", "-"};
  // Without a pipe or a child, out stays -1: the loop is skipped and the result is an empty
  // recording without speech.
  int pipe_fds[2] = {-1, -1};
  pid_t pid = -1;
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (pid <= 0) ::close(pipe_fds[0]);
  }
  const int out = pid > 0 ? pipe_fds[0] : -1;
  char chunk[kReadSize];
  // A stop is seen within 0.1 s; the audio already recorded by then is kept.
  bool draining = false;
  while (out >= 0) {
    draining = draining || stop.load();
    if (clock.now() - started > hard_limit) break;
    pollfd ready{out, POLLIN, 0};
    // The 0.1 s limit lets the loop look at stop and the hard limit even when no audio comes.
    // While draining it does not wait: it takes what the pipe holds and ends at the first empty
    // poll.
    const int polled = ::poll(&ready, 1, draining ? 0 : 100);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) break;
    if (polled == 0) {
      if (draining) break;
      continue;
    }
    const ssize_t n = ::read(out, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!format) {
      // The format is judged once, when 44 bytes are there, enough for a plain WAV header. The
      // header is then removed, so buffer holds samples alone from byte 0.
      if (buffer.size() < 44) continue;
      format = stream_format(buffer);
      buffer.erase(0, std::min(buffer.size(), format->audio_start));
    }
    // Only whole frames go to the gate. With 7000 bytes in the buffer, 6400 are whole frames; the
    // other 600 wait for more. The buffer itself is kept, as it becomes the recording.
    const std::size_t whole = buffer.size() / (kFrame * 2) * (kFrame * 2);
    if (whole > analysed) {
      const auto samples = pcm_of(std::string_view(buffer).substr(analysed, whole - analysed), format->big_endian);
      analysed = whole;
      if (gate.feed(samples)) break;
    }
  }
  // The recorder would go on by itself, so it is killed, and waitpid then collects it so that no
  // zombie process remains.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (out >= 0) ::close(out);
  // Decodes the whole buffer, including a last part frame that the gate did not judge. If the
  // stream ended before the format was known, the bytes are read as little-endian samples.
  Recording recording{pcm_of(buffer, format ? format->big_endian : false), gate.speech_heard()};
  const double seconds = std::chrono::duration<double>(clock.now() - started).count();
  base::log("[{}] stopped after {:.1f}s, {} samples, speech heard: {}", tag, seconds, recording.samples.size(),
            recording.speech_heard);
  return recording;
}

namespace {
boost::asio::awaitable<Heard> hear_with(std::shared_ptr<const DictateSetup> setup, shell::AppHandle app, std::string tag,
                                        std::string recorder, std::shared_ptr<std::atomic<bool>> stop,
                                        std::function<void()> transcribing) {
  const auto hard_limit = setup->hard_limit;
  // The speech model is made ready while the speaker talks. A first download can take minutes: a
  // recording without speech ends at once and leaves it running alone, and one with speech says
  // "transcribing" as soon as it ends, then waits for the model.
  struct ModelSlot {
    std::mutex mutex;
    std::optional<std::expected<std::string, std::string>> result;
  };
  // Shared by this coroutine and the model worker, so the worker can still store its result after
  // a recording without speech has ended the coroutine.
  auto slot = std::make_shared<ModelSlot>();
  base::spawn_blocking(tag + " model", [setup, app, slot] {
    auto result = ensure_model_of(*setup, app);
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
  });
  // (A named value: g++ 12 mishandles temporaries inside a co_await expression.)
  auto record_job =
      base::post_blocking(tag, [tag, recorder, stop, hard_limit, &clock = setup->clock] {
        return record_speech(tag, recorder, *stop, hard_limit, clock);
      });
  Recording recording = co_await std::move(record_job);
  Heard heard;
  heard.speech = recording.speech_heard;
  if (!heard.speech) co_return heard;
  if (transcribing) transcribing();
  // A placeholder; the loop below ends only after replacing it with the worker's result.
  std::expected<std::string, std::string> model = std::unexpected(std::string());
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->result) {
        model = *slot->result;
        break;
      }
    }
    // The wait is a timed look at the slot, made with the mutex released, so the worker can store
    // its result and no thread is blocked meanwhile.
    co_await setup->clock.sleep_for(std::chrono::milliseconds(200));
  }
  if (!model) {
    heard.text = std::unexpected(model.error());
    co_return heard;
  }
  auto transcription = base::post_blocking(tag + " transcribe", [setup, tag, model = *model,
                                                                 samples = std::move(recording.samples)] {
    std::chrono::milliseconds took{0};
    auto text = transcribe(*setup, model, samples, took);
    if (text) {
      base::log("[{}] transcribed {:.1f}s of audio in {}ms: {} chars", tag, samples.size() / 16000.0, took.count(),
                base::utf8_length(*text));
    }
    return text;
  });
  heard.text = co_await std::move(transcription);
  co_return heard;
}
}  // namespace

// The setup is shared and constant, so tasks started from here may outlive this object and read it
// from several threads.
Dictation::Dictation(DictateSetup setup) : setup_(std::make_shared<const DictateSetup>(std::move(setup))) {}

std::expected<std::string, std::string> Dictation::ensure_model(const shell::AppHandle& app) const {
  return ensure_model_of(*setup_, app);
}

std::expected<std::string, std::string> Dictation::recorder() const { return find_recorder(*setup_); }

// Leaves the phase alone, so toggle neither sees nor stops a recording made this way; the caller
// ends it through its own stop flag.
boost::asio::awaitable<Heard> Dictation::hear(shell::AppHandle app, std::string tag, std::string recorder,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              std::function<void()> transcribing) const {
  return hear_with(setup_, std::move(app), std::move(tag), std::move(recorder), std::move(stop), std::move(transcribing));
}

std::expected<json, DictateRefusal> Dictation::toggle(const shell::AppHandle& app, bool show) const {
  // Held from the look at the phase until Listening is stored, so two quick calls cannot both
  // start a recording.
  std::unique_lock lock(phase_mutex);
  if (auto* listening = std::get_if<Listening>(&phase())) {
    // The phase stays Listening until the recording has ended, so another call in between just
    // sets the flag again.
    listening->stop->exchange(true);
    return json{{"ok", true}, {"state", "stopping"}};
  }
  if (std::holds_alternative<Transcribing>(phase())) {
    return json{{"ok", true}, {"state", "transcribing"}, {"note", "still turning the last recording into text"}};
  }
  auto recorder = recorder_of(*setup_);
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  if (show) {
    shell::post_to_main([] {
      if (auto window = shell::Shell::instance().window("td"); window && window->alive()) window->focus();
    });
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  phase() = Listening{stop};
  // Released before the toast, the file work and the start of the task, none of which needs the
  // phase.
  lock.unlock();
  // Only the existence of this file counts: it keeps the notice from being shown at each
  // dictation.
  const fs::path marker = dictate_data_dir() / "first-use-shown";
  std::error_code ec;
  if (!fs::exists(marker, ec)) {
    toast(app, "Dictate listens only while the mic is red; speech is turned into text on this computer.", "info",
          7000);
    fs::create_directories(marker.parent_path(), ec);
    std::ofstream(marker) << "1";
  }
  base::spawn_task("dictate",
                   [setup = setup_, app, recorder = *recorder, stop] { return run(setup, app, recorder, stop); });
  return json{{"ok", true}, {"state", "listening"}, {"via", kVia}};
}

}  // namespace td::desktop::parts
