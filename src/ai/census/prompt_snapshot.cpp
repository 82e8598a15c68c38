#include "ai/census/prompt_snapshot.h"

#include <atomic>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

constexpr std::size_t kNeedleChars = 60;
constexpr std::size_t kFirstSegmentEnough = 16;

// Lets one workspace scan run at a time, so a snapshot being written and a scan of the same
// transcripts never overlap; it guards no data.
base::AsyncMutex& prompt_scan_lock() {
  static base::AsyncMutex lock;
  return lock;
}
std::atomic<std::uint64_t> prompt_snap_seq{0};

bool cuts_segment(char32_t value) { return value < 32 || value == U'"' || value == U'\\'; }

// Python: the token and the base64 needle are placed where the programs read "{token}" and
// "{needle}"; neither can hold a quote, a backslash or a line break.
constexpr std::string_view kSnapshotScript = R"PY(import glob, json, os, time
token = "{token}"
d = os.path.expanduser("~/.cache/tessaren/deliver")
os.makedirs(d, exist_ok=True)
now = time.time()
for old in glob.glob(os.path.join(d, "*.json")):
    try:
        if os.path.getmtime(old) < now - 3600:
            os.remove(old)
    except Exception:
        pass
sizes = {}
at = time.time()
for path in glob.glob(os.path.expanduser("~/.claude/projects/*/*.jsonl")):
    try:
        sizes[path] = os.path.getsize(path)
    except Exception:
        pass
tmp = os.path.join(d, token + ".tmp")
with open(tmp, "w") as fh:
    json.dump({"at": at, "sizes": sizes}, fh, separators=(", ", ": "))
os.replace(tmp, os.path.join(d, token + ".json"))
print("ok"))PY";

constexpr std::string_view kGainedScript = R"PY(import base64, glob, json, os
needle = base64.b64decode("{needle}")
try:
    with open(os.path.expanduser("~/.cache/tessaren/deliver/{token}.json")) as fh:
        snap = json.load(fh)
    at = float(snap.get("at") or 0)
    sizes = snap.get("sizes") or {}
except Exception:
    print("[]")
    raise SystemExit(0)
TAIL = 8 * 1024 * 1024
CHUNK = 1024 * 1024
keep = max(len(needle) - 1, 0)
out = []
for path in glob.glob(os.path.expanduser("~/.claude/projects/*/*.jsonl")):
    try:
        st = os.stat(path)
        prev = sizes.get(path)
        if prev is None:
            # Created after the snapshot: only when it was written around then or later.
            if st.st_mtime < at - 2:
                continue
            prev = 0
        size = st.st_size
        if size <= prev:
            continue
        # From just before the old end (a needle may straddle it), never more than TAIL back.
        start = max(prev - keep, size - TAIL, 0)
        found = False
        with open(path, "rb") as fh:
            fh.seek(start)
            carry = b""
            while True:
                chunk = fh.read(CHUNK)
                if not chunk:
                    break
                buf = carry + chunk
                if needle in buf:
                    found = True
                    break
                carry = buf[-keep:] if keep else b""
        if found:
            out.append(path)
    except Exception:
        continue
print(json.dumps(out)))PY";

std::string fill(std::string_view script, std::string_view name, std::string_view value) {
  std::string text(script);
  const std::string mark = fmt::format("{{{}}}", name);
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace

base::Slot<PromptScanTiming>& prompt_scan_timing() {
  static base::Slot<PromptScanTiming> slot;
  return slot;
}
TD_LIST_SLOT(ai, prompt_scan_timing);

std::string prompt_needle(std::string_view prompt) {
  std::vector<std::string_view> segments;
  auto keep_segment = [&segments](std::string_view segment) {
    segment = base::utf8_prefix(base::trim_white_space(segment), kNeedleChars);
    if (!segment.empty()) segments.push_back(segment);
  };
  std::size_t begin = 0;
  for (std::size_t at = 0; at < prompt.size();) {
    const base::Utf8Char c = base::decode_utf8(prompt, at);
    if (cuts_segment(c.value)) {
      keep_segment(prompt.substr(begin, at - begin));
      begin = at + c.length;
    }
    at += c.length;
  }
  keep_segment(prompt.substr(begin));
  if (segments.empty()) return std::string(base::utf8_prefix(prompt, kNeedleChars));
  if (base::utf8_length(segments.front()) >= kFirstSegmentEnough) return std::string(segments.front());
  std::string_view longest;
  std::size_t longest_chars = 0;
  for (std::string_view segment : segments) {
    const std::size_t chars = base::utf8_length(segment);
    if (chars >= longest_chars) {
      longest = segment;
      longest_chars = chars;
    }
  }
  return std::string(longest);
}

std::string prompt_snapshot_token(std::uint64_t unix_nanos, std::uint64_t sequence) {
  return fmt::format("{:x}-{}", unix_nanos, sequence);
}

std::string prompt_snapshot_script(std::string_view token) { return fill(kSnapshotScript, "token", token); }

std::string prompt_gained_script(std::string_view needle_base64, std::string_view token) {
  return fill(fill(kGainedScript, "needle", needle_base64), "token", token);
}

std::string prompt_scan_command(std::string_view script, int kill_secs) {
  const std::string wrapped = fmt::format("timeout -s KILL {} python3 - <<'TDPYEOF'\n{}\nTDPYEOF", kill_secs, script);
  return "echo " + base::base64_encode(wrapped) + " | base64 -d | bash";
}

std::vector<std::string> gained_paths_from(std::optional<std::string> last_line) {
  if (!last_line) return {};
  const auto list = nlohmann::json::parse(*last_line, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return {};
  std::vector<std::string> paths;
  for (const auto& path : list) {
    if (!path.is_string()) return {};
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

boost::asio::awaitable<std::optional<std::string>> prompt_scan_exec(std::string script) {
  const auto timing = prompt_scan_timing().get();
  base::AsyncMutex::Guard guard = co_await prompt_scan_lock().lock();
  const auto ran =
      co_await run_session_script("prompt scan", prompt_scan_command(script, timing->kill_secs), timing->limit);
  if (!ran || !*ran) co_return std::nullopt;
  std::string line = last_output_line(**ran);
  if (line.empty()) co_return std::nullopt;
  co_return line;
}

boost::asio::awaitable<PromptSnapshot> ai_threads_prompt_snapshot() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t sequence = prompt_snap_seq.fetch_add(1);
  std::string token = prompt_snapshot_token(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, sequence);
  const std::optional<std::string> answer = co_await prompt_scan_exec(prompt_snapshot_script(token));
  if (answer != "ok") co_return PromptSnapshot{};
  co_return PromptSnapshot{std::move(token)};
}

boost::asio::awaitable<std::vector<std::string>> ai_threads_prompt_gained(std::string prompt, PromptSnapshot snapshot) {
  if (snapshot.is_empty()) co_return std::vector<std::string>{};
  const std::string needle = base::base64_encode(prompt_needle(prompt));
  co_return gained_paths_from(co_await prompt_scan_exec(prompt_gained_script(needle, *snapshot.token)));
}

}  // namespace td::ai
