/*
 * Signs an agent in by running its own login command in a terminal session inside the workspace,
 * controlled through shell commands and files that share one base path per agent. login_start
 * replaces an earlier session and spawns a watcher; the pages then poll login_url, which reads the
 * transcript and captured URLs, answers known menus and offers a link or code. login_input types
 * into the session's pipe and login_stop ends it. The watcher and login_url each stop the session
 * once the oracle reports a sign-in. Agents with a host app go through its bridge instead and have
 * no session.
 */
#include "agents/harness/signin_session.h"

// Has to stand before the include: pcre2.h uses it to map the plain pcre2_ names to the 8-bit
// library and does not compile without it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "agents/harness/exec_client.h"
#include "agents/harness/desktop_entry.h"
#include "agents/harness/host_app.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/request_inputs.h"
#include "agents/harness/scripts.h"
#include "base/base64.h"
#include "base/debug_form.h"
#include "base/guarded.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/port_probe.h"
#include "shell/app_shell.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

// Passed to the probe script as its first argument by probe_cmd.
constexpr size_t kTranscriptBytes = 12000;
// Prompts and menus are looked for in this many last bytes of the cleaned transcript, so one that
// has scrolled further up no longer counts as being asked.
constexpr size_t kRecentBytes = 1500;
constexpr size_t kTailLines = 12;
constexpr std::string_view kNoSession = "no login session running — POST /agents/login first";

// A compiled pattern of the agent table; none when it is empty or does not compile, which turns
// off only what uses it.
class Pattern {
 public:
  // A failed compile leaves code_ null, and all() then finds nothing. The flags make the pattern
  // work on whole UTF-8 characters and give classes such as \s and \b their Unicode meaning.
  explicit Pattern(std::string_view source) {
    if (source.empty()) return;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr);
  }
  ~Pattern() {
    if (code_) pcre2_code_free(code_);
  }
  // The object owns code_; a copy would free it a second time.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every match in order: the whole match and group 1 (empty when it has none).
  std::vector<std::pair<std::string, std::string>> all(std::string_view text) const {
    std::vector<std::pair<std::string, std::string>> found;
    if (!code_) return found;
    // Sized from the pattern, so the offset vector has room for each of its groups.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    PCRE2_SIZE at = 0;
    while (at <= text.size()) {
      // The whole text is passed with a start offset, not a shortened view, so \b still sees the
      // character before `at`. The text must already be valid UTF-8 because the check is switched
      // off; decoded_after ensures that for workspace output, and tail_str does not split a
      // character.
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                                 PCRE2_NO_UTF_CHECK, data, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      std::string group;
      // Group 1 can exist and still have taken no part in the match, in which case its offsets are
      // PCRE2_UNSET and must not be used.
      if (rc > 1 && ov[2] != PCRE2_UNSET) group = std::string(text.substr(ov[2], ov[3] - ov[2]));
      found.emplace_back(std::string(text.substr(ov[0], ov[1] - ov[0])), std::move(group));
      // An empty match would be found again at the same place for ever, so the search moves one
      // byte on, and the next line skips the rest of a multi-byte character. At the end of the
      // text this step passes size() and ends the loop.
      at = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    pcre2_match_data_free(data);
    return found;
  }
  // False for an empty pattern, so a table row that leaves an expression out never matches,
  // instead of matching everywhere.
  bool matches(std::string_view text) const { return code_ && !all(text).empty(); }

 private:
  pcre2_code* code_ = nullptr;
};

// The last match, its trailing sentence punctuation dropped.
std::optional<std::string> last_match(std::string_view pattern, std::string_view text) {
  // The last match is taken because a terminal program may print a newer code or redraw the
  // screen; the latest one counts.
  const auto found = Pattern(pattern).all(text);
  if (found.empty()) return std::nullopt;
  std::string value = found.back().first;
  while (!value.empty() && std::string_view(",.)'\"").find(value.back()) != std::string_view::npos) value.pop_back();
  return value;
}

// Signals both groups of a session; the numbers are read back as digits only.
std::string signal_groups(std::string_view signal) {
  // The minus sign before the number makes kill address a process group. The case skips an empty
  // or non-numeric file, so no malformed number reaches kill. The caller must have set $b.
  return fmt::format(
      "for f in \"$b.pid\" \"$b.sid\"; do p=$(cat \"$f\" 2>/dev/null); case \"$p\" in ''|*[!0-9]*) ;; *) kill -{} -- "
      "\"-$p\" 2>/dev/null;; esac; done",
      signal);
}

// Whether the session still runs is scripts/login_alive.sh, which reads $b and sets $alive.

// Writes standard input into the session's pipe, bounded: an ended session's pipe has no reader,
// and a writer blocked on it would stay behind in the workspace after the exec route gave up.
constexpr std::string_view kPipeWrite = "timeout 5 sh -c 'cat > \"$1\"' _ \"$b.in\"";

// Reads one "name=value" line of the probe output, as in "age=7". A missing name gives an empty
// string, which callers read as not alive or as a count of 0.
std::string header(std::string_view output, std::string_view name) {
  for (std::string_view line : base::split_lines(output)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == '=') {
      return std::string(base::trim(line.substr(name.size() + 1)));
    }
  }
  return {};
}
std::uint64_t count_of(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12" gives 12, while "12x", an empty text and an overflowing
  // value give 0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}
// The line after the named header, base64-decoded; empty when it does not decode.
std::string decoded_after(std::string_view output, std::string_view name) {
  // Here the name stands alone on its line with the data on the next one, so a name on the very
  // last line has no data and gives an empty string. Invalid UTF-8 is replaced, which Pattern::all
  // depends on.
  const auto lines = base::split_lines(output);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == name) {
      auto bytes = base::base64_decode(base::trim(lines[i + 1]));
      return bytes ? base::utf8_lossy(*bytes) : std::string();
    }
  }
  return {};
}

std::string last_lines(std::string_view text, size_t n) {
  auto lines = base::split_lines(text);
  // With 15 lines and n = 12 the first three are erased; a shorter text is kept whole.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// Log form of an optional: "Some(1455)" or "None".
template <class T>
std::string optional_form(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Connects an agent that lives in a desktop app: reads its state, starts it if needed, opens it,
// ensures the webhook and asks for a login if that is not bound. Bridge calls block, so each runs
// through post_blocking while this coroutine waits. A verb without a reply becomes null and does
// not end the sequence.
boost::asio::awaitable<json> host_app_login(Memory& memory, std::string machine, const Provider& provider,
                                            base::Clock& clock, std::chrono::milliseconds start_wait) {
  forget_unknown_verb(memory, provider.host_app);
  const BridgeVerb send = bridge_verb();
  auto state_job = [&memory, &provider, send] { return host_app_state(memory, provider, send); };
  const HostAppState state = co_await base::post_blocking("agents host app", state_job);
  // Starting from the menu entry is tried for grok alone. A failed start is logged and the bridge
  // verbs are still tried.
  if (!state.running && provider.host_app == "grok") {
    auto start = [] { return linux_start_from_menu_entry("grok-bot"); };
    const auto started = co_await base::post_blocking("agents host app start", start);
    if (started) {
      base::log("[agents] connect {}: {}", provider.key, *started);
      // The app needs a moment before the bridge can open it.
      co_await clock.sleep_for(start_wait);
    } else {
      base::log("[agents] connect {}: not started from the menu entry: {}", provider.key, started.error());
    }
  }
  // The coroutine reads `send` from this lambda object, so the lambda must outlive the calls; as a
  // named local whose calls are all awaited here, it does.
  auto call = [send](std::string verb, std::chrono::milliseconds limit) -> boost::asio::awaitable<json> {
    auto job = [send, verb = std::move(verb), limit] { return send(verb, json::object(), limit); };
    auto reply = co_await base::post_blocking("agents bridge verb", std::move(job));
    co_return reply ? *reply : json();
  };
  using std::chrono::seconds;
  const json opened = co_await call(provider.host_app + "_open", seconds(30));
  const json ensured = co_await call(provider.host_app + "_webhook_ensure", seconds(45));
  bool bound = false;
  if (ensured.is_object()) {
    // The first name present decides, true or not: {"bound": false, "ok": true} is not bound,
    // whereas {"ok": true} alone is.
    for (const char* name : {"bound", "webhookBound", "ok"}) {
      if (ensured.contains(name)) {
        bound = ensured[name].is_boolean() && ensured[name].get<bool>();
        break;
      }
    }
  }
  json login = nullptr;
  if (!bound) login = co_await call(provider.host_app + "_login", seconds(30));
  // The steps above may have changed the sign-in, so an earlier verdict must not answer the next
  // check.
  oracle_invalidate(memory, machine, provider.key);
  co_return json{
      {"ok", !opened.is_null()},
      {"key", provider.key},
      {"started", true},
      {"host_app", true},
      {"bound", bound},
      {"detail", bound ? fmt::format("{} is connected.", provider.display)
                       : fmt::format("{} is open. Sign in inside it (Settings, Sign In), then the webhook binds on "
                                     "the next check.",
                                     provider.display)},
      {"opened", opened},
      {"ensured", ensured},
      {"login", login}};
}

// Prefers the window labelled "td" and falls back to "main"; with neither open it logs and leaves
// the desktop as it is.
boost::asio::awaitable<void> refocus_main_window(const std::shared_ptr<shell::AppShell>& app, std::string_view key) {
  const auto labels = co_await app->window_labels_async();
  std::string label;
  if (std::ranges::find(labels, "td") != labels.end()) {
    label = "td";
  } else if (std::ranges::find(labels, "main") != labels.end()) {
    label = "main";
  }
  if (label.empty()) {
    base::log("[agents] {}: sign-in detected but no 'tessaren' window to refocus", key);
    co_return;
  }
  // Focusing un-minimises the window before it takes the focus: the un-minimise and the focus are
  // one window request, made after the input is noted as ours.
  (void)co_await app->show_window_async(label);
  base::note_synthetic_input();
  (void)co_await app->focus_window_async(label);
  base::log("[agents] {}: sign-in detected — refocused Tessaren (self-activation, no popup)", key);
}

// Polls until the agent is signed in or the limit has passed, then ends the session and brings the
// window forward. Strings and shared pointers are taken by value because the task outlives its
// caller; the clock and memory are references and have to outlive the task.
boost::asio::awaitable<void> watch_signin(std::shared_ptr<shell::AppShell> app, std::string machine, std::string key,
                                          base::Clock& clock, Memory& memory, SignIn::Options timing,
                                          std::shared_ptr<SignIn::WatchList> watching) {
  const Provider* provider = find(key);
  if (provider) {
    const auto deadline = clock.now() + timing.watch_limit;
    while (true) {
      // Sleeps before the first check, so a sign-in is noticed after one period at the earliest.
      co_await clock.sleep_for(timing.watch_period);
      if (clock.now() > deadline) {
        base::log("[agents] {}: sign-in refocus watcher lapsed (no sign-in within 4m)", key);
        break;
      }
      // Uses oracle(), which always runs the status line, so a remembered verdict cannot end the
      // session early or hide a new sign-in.
      const Verdict verdict = co_await oracle(memory, machine, *provider);
      if (!verdict.authed) continue;
      const VerbAnswer stopped = co_await login_stop(machine, key);
      // Worked out for the log line only; the window is refocused even when the stop was refused.
      std::string result = "false";  // a refused stop
      if (stopped && stopped->contains("stopped")) {
        result = (*stopped)["stopped"].dump();
      } else if (stopped) {
        result = stopped->contains("ok") ? (*stopped)["ok"].dump() : std::string();
      }
      base::log("[agents] {}: signed in, login process ended ({})", key, result);
      if (app) co_await refocus_main_window(app, key);
      break;
    }
  }
  // Each way out of the loop ends here. Without this erase, spawn_refocus would take the agent as
  // still watched and start no further watch. The lock is not held across a co_await.
  std::lock_guard lock(watching->mutex);
  watching->value.erase(key);
}

}  // namespace


// $HOME is left for the workspace shell to expand. The key goes in unquoted, so callers pass keys
// found in the table. One base per agent means one session per agent on a machine.
std::string session_base(std::string_view key) { return fmt::format("$HOME/.velk/agent-login-{}", key); }

// Asks with TERM, waits 0.3 s, then forces with KILL. The files go last, since both rounds read
// the group numbers from them. It also works with no session running, and leaves $b set for
// commands appended after it.
std::string stop_cmd(std::string_view key) {
  return fmt::format("b={}; {}; sleep 0.3; {}; rm -f \"$b.pid\" \"$b.sid\" \"$b.in\" \"$b\".auto.*",
                     session_base(key), signal_groups("TERM"), signal_groups("KILL"));
}

// Stops an earlier session first, so two never share the same pipe and files. `set --` then hands
// the start script its parts as $1 to $3, each a single word whatever quotes or spaces it holds.
std::string login_start_cmd(const Provider& provider) {
  // The agent's environment and command, the leader and the stand-in browser are the start's
  // arguments; only our own parts (the session base, its stop) stand in the command.
  return fmt::format("{}\nset -- {} {} {}\n{}", stop_cmd(provider.key), base::shell_quote(login_leader_script()),
                     base::shell_quote(fmt::format("{} exec {}", provider.login_env, provider.login_cmd)),
                     base::base64_encode(browser_capture_script()), login_start_script());
}

// The value arrives base64-encoded on standard input, is decoded in the workspace and followed by
// a carriage return, the Enter key of a terminal. "nosession" exits with 0 so that login_input
// gets the word and not a failed command. The doubled braces are fmt's escape for single ones.
std::string input_cmd(std::string_view key) {
  return fmt::format(
      "b={}; if [ ! -p \"$b.in\" ]; then echo nosession; exit 0; fi; {{ base64 -d 2>/dev/null; printf '\\r'; }} | {} "
      "&& echo sent",
      session_base(key), kPipeWrite);
}

// No line break is added after login_alive_script(), so its text has to end with one; otherwise
// `set --` would join its last line.
std::string probe_cmd(std::string_view key) {
  return fmt::format("b={}\n{}set -- {}\n{}", session_base(key), login_alive_script(), kTranscriptBytes,
                     login_probe_script());
}

// Types one menu answer, at most once per session: the marker stays until stop_cmd removes it. The
// subshell keeps noclobber, and the error of a marker that already exists, away from the rest of
// the command. Unlike input_cmd it adds no Enter, so the table's text brings its own.
std::string menu_answer_cmd(std::string_view key, size_t number, std::string_view text) {
  // The marker is made with noclobber: of overlapping polls only the one that made it writes.
  return fmt::format(
      "b={}; if ( set -C; : > \"$b.auto.{}\" ) 2>/dev/null; then if [ -p \"$b.in\" ]; then printf %s {} | base64 -d | "
      "{} && echo sent; fi; fi",
      session_base(key), number, base::shell_quote(base::base64_encode(text)), kPipeWrite);
}

// Drops terminal control sequences but keeps tab, line feed and carriage return:
// "\x1b[31mred\x1b[0m" becomes "red". The full sequences come before the single control characters
// in the pattern; the other way round, only the escape byte would go and "[31m" would stay.
std::string strip_ansi(std::string_view text) {
  static const Pattern pattern(
      R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[@-Z\\-_]|[\x00-\x08\x0b\x0c\x0e-\x1f])");
  std::string out;
  size_t at = 0;
  std::string_view rest = text;
  for (const auto& [match, group] : pattern.all(text)) {
    // all() returns texts without positions, so each match is located again, searching from the
    // end of the previous one.
    const size_t found = rest.find(match, at);
    if (found == std::string_view::npos) break;
    out.append(rest.substr(at, found - at));
    at = found + match.size();
  }
  out.append(rest.substr(std::min(at, rest.size())));
  return out;
}

// Takes the last n bytes and moves forward past a cut character, so the result may be shorter than
// n: for "aé", three bytes, n = 1 lands inside the é and gives an empty string.
std::string tail_str(std::string_view text, size_t n) {
  if (n >= text.size()) return std::string(text);
  size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Finds the local port the agent's command listens on, with the redirect address percent-encoded
// or plain: "redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fcb" gives 1455. Five digits can exceed
// the range of a port, so 70000 gives none and is not cut down to 16 bits.
std::optional<std::uint16_t> callback_port(std::string_view url) {
  static const Pattern pattern(
      R"((?i)redirect_uri=http(?:%3A%2F%2F|://)(?:localhost|127\.0\.0\.1)(?:%3A|:)(\d{2,5}))");
  const auto found = pattern.all(url);
  if (found.empty()) return std::nullopt;
  std::uint32_t port = 0;
  const std::string& digits = found.front().second;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string url_host(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The path is cut off first, so an '@' or ':' in it cannot be taken for part of the host. The
  // backslash counts as an end too, as browsers treat it like a slash in https URLs.
  rest = rest.substr(0, std::min(rest.find_first_of("/?#\\"), rest.size()));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return base::to_lower(rest);
}

bool is_signin_page(const Provider& provider, std::string_view url) {
  if (!base::to_lower(url.substr(0, 8)).starts_with("https://")) return false;
  const std::string host = url_host(url);
  if (host.empty()) return false;
  return std::ranges::any_of(provider.signin_domains, [&](const std::string& domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
  });
}

std::string_view before_query(std::string_view url) { return url.substr(0, std::min(url.find('?'), url.size())); }

std::string urls_before_query(std::string_view text) {
  const std::string lower = base::to_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // npos is the largest value, so min picks the scheme that does occur and gives npos only when
    // neither does.
    const std::size_t scheme = std::min(lower.find("http://", at), lower.find("https://", at));
    if (scheme == std::string_view::npos) break;
    // A URL ends at white space or at a character that cannot be in one.
    std::size_t end = text.find_first_of(" \t\r\n\"'<>`", scheme);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(at, scheme - at));
    out.append(before_query(text.substr(scheme, end - scheme)));
    at = end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// Starts a new session and returns without waiting for a link, which the pages get by polling
// login_url. It reads members again after its awaits, so the SignIn object must outlive the call.
boost::asio::awaitable<VerbAnswer> SignIn::login_start(std::shared_ptr<shell::AppShell> app, std::string machine,
                                                       std::string key) const {
  const Provider* provider = find(key);
  if (!provider) co_return std::unexpected(unknown_agent(key));
  if (!provider->host_app.empty()) {
    co_return co_await host_app_login(boundaries_.memory, machine, *provider, boundaries_.clock,
                                      options_.host_app_start_wait);
  }
  if (provider->login_cmd.empty()) {
    co_return std::unexpected(Refused{
        RefusedCode::no_such_verb,
        fmt::format("{} has no interactive sign-in — POST /agents/apikey instead", provider->display)});
  }
  base::log("[agents] login {}: starting `{}` (env {}, prefer_capture={}, auto_input={})", key, provider->login_cmd,
            base::debug_form(provider->login_env), provider->prefer_capture, provider->auto_input.size());
  // Done before the start, so that login_url does not answer this sign-in from a verdict or log
  // line of the last one.
  oracle_invalidate(boundaries_.memory, machine, key);
  forget_logged(boundaries_.memory, key);
  const ExecOutcome started = co_await editor_exec_in(machine, login_start_cmd(*provider));
  if (!started) {
    tessaren_warn_agents(fmt::format("login {}: could not start: {}", key, started.error()));
    co_return std::unexpected(
        Refused{RefusedCode::exec_failed, fmt::format("could not start login: {}", started.error())});
  }
  const std::string output(base::trim(*started));
  // A command that ran is not yet a session that started; the script has to print the word as
  // well.
  if (output.find("started") == std::string::npos) {
    tessaren_warn_agents(fmt::format("login {}: session did not start: {}", key, output));
    co_return std::unexpected(
        Refused{RefusedCode::login_failed, fmt::format("login session did not start: {}", output)});
  }
  base::log("[agents] login {}: pty session {}", key, output);
  spawn_refocus(std::move(app), machine, key);
  co_return json{
      {"ok", true},
      {"key", key},
      {"started", true},
      {"_hints",
       {{"note",
         "Login pty started. Poll GET /agents/login-url?key= — it returns {url} to open host-side (POST /open-url; the "
         "CLI's own localhost callback completes the token flow), {callback_port, callback_reachable} when the URL "
         "names one, {code} when the site asks for a device code, {needs_input:true} when the CLI would ALSO accept a "
         "pasted code (fallback: POST /agents/login-input {key, value(base64)}), and {authed:true} once the oracle "
         "flips."}}}};
}

// One poll of a running sign-in. It asks the oracle first, then reads the session's state, sends
// due menu answers and picks the best link. Apart from those answers and the stop after a sign-in,
// it changes nothing in the workspace, so it can be called repeatedly.
boost::asio::awaitable<VerbAnswer> login_url(Memory& memory, std::string machine, std::string key) {
  const Provider* provider = find(key);
  if (!provider) co_return std::unexpected(unknown_agent(key));
  if (!provider->host_app.empty()) {
    const BridgeVerb send = bridge_verb();
    auto job = [&memory, provider, send] { return host_app_state(memory, *provider, send); };
    const HostAppState state = co_await base::post_blocking("agents host app", job);
    // For a host app, being bound to the webhook stands for being signed in.
    co_return json{{"ok", true},         {"key", key}, {"authed", state.bound}, {"installed", state.installed},
                   {"detail", state.detail}, {"needs_human", !state.bound}};
  }
  const Verdict verdict = co_await oracle_recent(memory, machine, *provider, std::chrono::seconds(15));
  // The watcher may stop the same session; stop_cmd tolerates files that are already gone, so
  // either can come first.
  if (verdict.authed) {
    base::log("[agents] login {}: oracle flipped ({}) — stopping the pty session", key, verdict.detail);
    (void)co_await editor_exec_in(machine, stop_cmd(key));
    co_return json{{"ok", true}, {"key", key}, {"authed", true}, {"detail", verdict.detail}};
  }

  ExecOutcome probed = co_await editor_exec_probe(machine, probe_cmd(key));
  if (!probed) {
    tessaren_warn_agents(fmt::format("login {}: session probe failed: {}", key, probed.error()));
    // Empty output makes the headers below read as absent: not alive, age 0, no transcript and no
    // URLs.
    probed = std::string();
  }
  const std::string& out = *probed;
  const bool alive = header(out, "alive") == "1";
  const std::uint64_t age = count_of(header(out, "age"));
  const std::uint64_t captured = count_of(header(out, "captured"));
  std::vector<std::string> auto_done;
  const std::string auto_field = header(out, "auto");
  std::string_view pieces = auto_field;
  // Splits the list of answers already sent, "0,2" into "0" and "2", leaving out empty pieces. The
  // min calls keep the last piece, which has no comma, from running past the end.
  while (!pieces.empty()) {
    const size_t comma = std::min(pieces.find(','), pieces.size());
    if (comma > 0) auto_done.emplace_back(pieces.substr(0, comma));
    pieces.remove_prefix(std::min(comma + 1, pieces.size()));
  }
  // The cleaned transcript: control sequences gone, every carriage return a line feed.
  std::string transcript = strip_ansi(decoded_after(out, "transcript"));
  std::ranges::replace(transcript, '\r', '\n');
  const std::string recent = tail_str(transcript, kRecentBytes);

  // Menu answers still to send.
  if (alive) {
    // Skips pairs whose marker the probe reported. Two polls may still both get as far as sending;
    // the marker in menu_answer_cmd lets one of them write.
    for (size_t n = 0; n < provider->auto_input.size(); ++n) {
      const auto& [expression, text] = provider->auto_input[n];
      if (std::ranges::find(auto_done, std::to_string(n)) != auto_done.end()) continue;
      if (!Pattern(expression).matches(recent)) continue;
      const ExecOutcome sent = co_await editor_exec_in(machine, menu_answer_cmd(key, n, text));
      base::log("[agents] login {}: auto_input #{} (/{}/ matched) sent {} -> {}", key, n, expression,
                base::debug_form(text), sent ? std::string(base::trim(*sent)) : std::string());
    }
  }

  // Only the agent's own sign-in pages are offered; the last one captured wins.
  std::optional<std::string> captured_url;
  const std::string url_lines = decoded_after(out, "urls");
  for (std::string_view line : base::split_lines(url_lines)) {
    const std::string url(base::trim(line));
    if (url.empty()) continue;
    if (is_signin_page(*provider, url)) {
      captured_url = url;
    } else {
      // Logged once per session and host, not at every poll.
      log_changed(memory, "login-capture", key, fmt::format("ignored a captured URL on {}", url_host(url)));
    }
  }
  std::optional<std::string> transcript_url;
  for (const auto& [match, group] : Pattern(provider->url_re).all(transcript)) {
    std::string url = match;
    while (!url.empty() && std::string_view(",.)'\"").find(url.back()) != std::string_view::npos) url.pop_back();
    if (is_signin_page(*provider, url)) transcript_url = url;
  }

  std::optional<std::string> url;
  std::string source;
  // A captured URL wins over one read from the transcript. For an agent that prefers capture, a
  // transcript link is held back while the session is young: claude at age 3 gets
  // "awaiting-capture" and no URL, at age 6 the transcript's. Once the session has ended the link
  // is offered at once.
  if (captured_url) {
    url = captured_url;
    source = "browser-capture";
  } else if (!transcript_url) {
    source = "none";
  } else if (provider->prefer_capture && alive && age <= 5) {
    source = "awaiting-capture";
  } else {
    url = transcript_url;
    source = "transcript";
  }
  const std::optional<std::string> code =
      provider->device_code_re.empty() ? std::nullopt : last_match(provider->device_code_re, transcript);

  json answer = {{"ok", true},           {"key", key},        {"authed", false},
                 {"detail", verdict.detail}, {"alive", alive}, {"url_source", source}};
  bool needs_input = false;
  std::optional<std::uint16_t> port;
  std::optional<bool> reachable;
  if (url) {
    answer["url"] = *url;
    // Only the recent text is searched, and a row without the expression, such as codex, never
    // asks for input.
    needs_input = Pattern(provider->input_prompt_re).matches(recent);
    port = callback_port(*url);
    if (port) {
      const std::uint16_t p = *port;
      // The connection attempt blocks for up to 400 ms, so it runs off the coroutine's thread. An
      // unreachable port is only reported; the URL is offered all the same.
      auto job = [p] { return net::loopback_connects(p, std::chrono::milliseconds(400)); };
      reachable = co_await base::post_blocking("agents callback port", job);
      answer["callback_port"] = *port;
      answer["callback_reachable"] = *reachable;
    }
    if (needs_input) answer["needs_input"] = true;
  }
  if (code) answer["code"] = *code;
  if (!provider->paste_code_re.empty()) answer["paste_code"] = true;
  const std::string tail = last_lines(transcript, kTailLines);
  // Waiting covers both a link still to come and a session that ended without one; only the latter
  // adds `error` and the transcript's tail.
  if (!url) {
    answer["waiting"] = true;
    if (!alive) {
      answer["error"] = "login session ended before printing a sign-in link";
      answer["tail"] = tail;
    }
  }
  std::string auto_list = "[";
  for (size_t i = 0; i < auto_done.size(); ++i) auto_list += fmt::format("{}\"{}\"", i ? ", " : "", auto_done[i]);
  auto_list += "]";
  log_changed(memory, "login", key,
              fmt::format("alive={} url={} (source={}, captured={}, transcript={}) callback_port={} reachable={} "
                          "code={} needs_input={} auto_done={}",
                          alive, url ? std::string(before_query(*url)) : std::string("-"), source, captured,
                          transcript_url.has_value(), optional_form(port), optional_form(reachable),
                          code ? fmt::format("Some(\"{}\")", *code) : std::string("None"), needs_input, auto_list));
  if (!alive && !url) {
    // Like every URL the log shows, a transcript's are cut before their query (state, challenge).
    tessaren_warn_agents(
        fmt::format("login {}: session ended without a URL; transcript tail:\n{}", key, urls_before_query(tail)));
  }
  co_return answer;
}

// Hands a pasted code to the running session. The value stays base64-encoded until the workspace
// decodes it, so it is checked here only for being empty.
boost::asio::awaitable<VerbAnswer> login_input(std::string machine, std::string key, std::string value) {
  const Provider* provider = find(key);
  if (!provider) co_return std::unexpected(unknown_agent(key));
  // A host app's sign-in (grok) has a login word but never a session here: its input finds none.
  if (provider->login_cmd.empty()) {
    co_return std::unexpected(Refused{RefusedCode::no_such_verb, "not an interactive-login agent"});
  }
  const std::string trimmed(base::trim(value));
  if (trimmed.empty()) co_return std::unexpected(Refused{RefusedCode::bad_value, "empty input"});
  // The pasted text goes on standard input only: no command line or log line holds it.
  const ExecOutcome result = co_await editor_exec_in_stdin(machine, input_cmd(key), trimmed);
  const std::string output = result ? std::string(base::trim(*result)) : std::string();
  base::log("[agents] login {}: pasted input ({} b64 chars) -> {}", key, trimmed.size(),
            result ? output : "ERR " + result.error());
  if (!result) co_return std::unexpected(Refused{RefusedCode::exec_failed, fmt::format("input failed: {}", result.error())});
  // input_cmd prints "sent" after a finished write and "nosession" when the pipe is missing. A
  // write that timed out prints neither and ends in the last refusal.
  if (output.find("sent") != std::string::npos) co_return json{{"key", key}, {"ok", true}, {"sent", true}};
  if (output.find("nosession") != std::string::npos) {
    co_return std::unexpected(Refused{RefusedCode::no_session, std::string(kNoSession)});
  }
  co_return std::unexpected(Refused{RefusedCode::login_failed, fmt::format("input not delivered: {}", output)});
}

// Reports `stopped` whenever the command ran, also when no session was there to stop. The key is
// checked first because it becomes part of the shell command.
boost::asio::awaitable<VerbAnswer> login_stop(std::string machine, std::string key) {
  if (!find(key)) co_return std::unexpected(unknown_agent(key));
  base::log("[agents] login {}: stop requested", key);
  const ExecOutcome result = co_await editor_exec_in(machine, stop_cmd(key));
  if (!result) {
    tessaren_warn_agents(fmt::format("login {}: stop failed: {}", key, result.error()));
    co_return std::unexpected(Refused{RefusedCode::exec_failed, fmt::format("stop failed: {}", result.error())});
  }
  co_return json{{"key", key}, {"ok", true}, {"stopped", true}};
}

void SignIn::spawn_refocus(std::shared_ptr<shell::AppShell> app, std::string machine, std::string key) const {
  {
    std::lock_guard lock(watching_->mutex);
    // The insert is both test and claim under one lock, so of two simultaneous starts only one
    // gets a watch for the agent.
    if (!watching_->value.insert(key).second) return;
  }
  // The task shares ownership of the watch list, so its final erase is valid even if this object
  // is gone by then.
  base::spawn_task("agents sign-in watch", watch_signin(std::move(app), std::move(machine), std::move(key),
                                                        boundaries_.clock, boundaries_.memory, options_, watching_));
}

// True from the insert in spawn_refocus until the watch has finished, its stop and refocus
// included.
bool SignIn::watch_running(std::string_view key) const {
  std::lock_guard lock(watching_->mutex);
  return watching_->value.contains(std::string(key));
}

}  // namespace td::agents::harness
