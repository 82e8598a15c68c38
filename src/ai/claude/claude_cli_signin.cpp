#include "ai/claude/claude_cli_signin.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "ai/claude/scripts.h"
#include "base/base64.h"
#include "base/guarded.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/request_readers.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::string_view kAuthorizePath = "/cai/oauth/authorize";
constexpr std::string_view kCodePageSuffix = "%2Foauth%2Fcode%2Fcallback";

std::optional<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) return std::nullopt;
  return bytes;
}

// Terminal control sequences (ESC "[", parameters, a letter), carriage returns and line feeds out.
std::string without_terminal_noise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
        const char p = text[j];
        if (!((p >= '0' && p <= '9') || p == ';' || p == '?')) break;
        ++j;
      }
      if (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
        i = j;
        continue;
      }
    }
    out += c;
  }
  return out;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The first https URL whose path is the authorize page, up to the next white space.
std::optional<std::string> first_authorize_url(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const auto at = text.find("https://", from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at;
    while (end < text.size() && !is_white(text[end])) ++end;
    const std::string_view url = text.substr(at, end - at);
    const std::string_view after_scheme = url.substr(8);
    const auto slash = after_scheme.find('/');
    if (slash != std::string_view::npos && slash > 0 && after_scheme.substr(slash).starts_with(kAuthorizePath)) {
      // The host may hold no control character (the hyperlink's escape ends a URL).
      const std::string_view host = after_scheme.substr(0, slash);
      if (host.find('\x1b') == std::string_view::npos) return std::string(url);
    }
    from = at + 1;
  }
}

// The value of the redirect parameter when it is the service's code-display page, written
// percent-encoded: "https%3A%2F%2F<host>%2Foauth%2Fcode%2Fcallback".
std::optional<std::pair<std::size_t, std::size_t>> code_page_redirect(std::string_view url) {
  constexpr std::string_view kKey = "redirect_uri=";
  std::size_t from = 0;
  while (true) {
    const auto at = url.find(kKey, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    if (at > 0 && url[at - 1] != '?' && url[at - 1] != '&') continue;
    const std::size_t start = at + kKey.size();
    const std::size_t end = std::min(url.find('&', start), url.size());
    const std::string value = base::to_lower(url.substr(start, end - start));
    const std::string suffix = base::to_lower(kCodePageSuffix);
    if (!value.starts_with("https%3a%2f%2f") || !value.ends_with(suffix)) return std::nullopt;
    const std::string_view host = std::string_view(value).substr(14, value.size() - 14 - suffix.size());
    if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
    return std::pair{start, end};
  }
}

json failure_hints() {
  return json{{"note",
               "`claude auth login --claudeai` prints its authorize URL and binds a localhost callback port within a "
               "few seconds; if not, the CLI may be missing or a login is already in progress."}};
}

}  // namespace

workspace::ExecResult velk_with_stdin_in_workspace(workspace::ManagementRunner& runner, const std::string& command,
                                                   const std::string& input, std::chrono::milliseconds limit) {
  return runner.run_with_stdin(
      {"-d", std::string(workspace::kMachineName), "-u", "velk", "--", "bash", "-lc", command}, input, limit);
}

ClaudeCliSignin::ClaudeCliSignin(Boundaries boundaries) : ClaudeCliSignin(std::move(boundaries), Options{}) {}

ClaudeCliSignin::ClaudeCliSignin(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(std::move(options)) {}

// ---- PKCE ----

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::optional<PkceMaterial> make_pkce() {
  auto verifier_bytes = random_bytes(48);
  auto state_bytes = random_bytes(24);
  if (!verifier_bytes || !state_bytes) return std::nullopt;
  PkceMaterial material;
  material.verifier = base::base64url_encode(*verifier_bytes).substr(0, 64);
  material.challenge = pkce_challenge(material.verifier);
  material.state = base::base64url_encode(*state_bytes);
  return material;
}

void ClaudeCliSignin::store_pending_auth(PendingAuth auth) {
  std::lock_guard lock(pending_.mutex);
  pending_.value = std::move(auth);
}

std::expected<PendingAuth, PendingAuthRefusal> ClaudeCliSignin::take_pending_auth_for(std::string_view state) {
  std::lock_guard lock(pending_.mutex);
  if (!pending_.value) return std::unexpected(PendingAuthRefusal::none_pending);
  if (pending_.value->state != state) return std::unexpected(PendingAuthRefusal::state_mismatch);
  PendingAuth taken = std::move(*pending_.value);
  pending_.value.reset();
  return taken;
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string claude_authorize_url(const ClaudeOAuthSettings& settings, std::string_view challenge,
                                 std::string_view state) {
  return fmt::format(
      "{}?client_id={}&response_type=code&redirect_uri={}&scope={}&code_challenge={}&code_challenge_method=S256&"
      "state={}",
      settings.authorize_url, percent_encoded(settings.client_id), percent_encoded(settings.redirect_uri),
      percent_encoded(kClaudeOAuthScope), percent_encoded(challenge), percent_encoded(state));
}

std::map<std::string, std::string> callback_parameters(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t from = 0;
  while (from <= query.size()) {
    const std::size_t end = std::min(query.find('&', from), query.size());
    const std::string_view field = query.substr(from, end - from);
    from = end + 1;
    const auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value = base::percent_decode(field.substr(eq + 1));
    if (!base::is_valid_utf8(value)) continue;
    out[std::string(field.substr(0, eq))] = std::move(value);
  }
  return out;
}

std::string ClaudeCliSignin::oauth_callback_page(std::string_view query) {
  const auto params = callback_parameters(query);
  const auto code = params.find("code");
  if (code == params.end()) return "Error: no code in callback";
  const auto state = params.find("state");
  const std::string_view given = state == params.end() ? std::string_view() : std::string_view(state->second);
  // The state is compared before the sign-in is taken: any page can send the browser here, and
  // a callback that is not the provider's must leave the sign-in in progress waiting for it.
  const auto pending = take_pending_auth_for(given);
  if (!pending && pending.error() == PendingAuthRefusal::none_pending) return "Error: no pending auth session";
  if (!pending) return "Error: state mismatch";
  // Only the code's length: the code itself is a credential until it is exchanged.
  base::log("[auth] OAuth callback received, code=({} characters), state matches", base::utf8_length(code->second));
  return "<html><body style='background:#0d1117;color:#00B8B1;font-family:sans-serif;display:flex;align-items:center;"
         "justify-content:center;height:100vh'><div style='text-align:center'><h1>Authenticated!</h1><p>Claude Code is "
         "now connected.</p><p style='color:#666;font-size:0.8em'>You can close this tab.</p></div></body></html>";
}

// ---- the tool's own sign-in ----

std::optional<std::string> derived_authorize_url(std::string_view log, std::uint16_t port) {
  const std::string text = without_terminal_noise(log);
  std::optional<std::string> url = first_authorize_url(text);
  if (!url) return std::nullopt;
  // The terminal prints the URL as a hyperlink, so the URL follows itself.
  if (const auto again = url->find("https://", 8); again != std::string::npos) url->resize(again);
  if (const auto esc = url->find('\x1b'); esc != std::string::npos) url->resize(esc);
  if (url->ends_with("]8;;")) url->resize(url->size() - 4);
  if (const auto redirect = code_page_redirect(*url)) {
    url->replace(redirect->first, redirect->second - redirect->first,
                 fmt::format("http%3A%2F%2Flocalhost%3A{}%2Fcallback", port));
  }
  return url;
}

bool names_localhost_callback(std::string_view url) {
  return url.find("localhost%3A") != std::string_view::npos || url.find("localhost:") != std::string_view::npos;
}

boost::asio::awaitable<std::expected<json, Refusal>> ClaudeCliSignin::start(bool force) {
  // The blocking jobs hold what they call by value: an answer given up on may outlive this call.
  const auto exec = std::make_shared<const CliSigninExec>(boundaries_.exec);
  const Options& limits = options_;
  if (!force) {
    auto check = [exec] { return exec->preflight(); };
    const control::LoopbackPreflightResult verdict = co_await base::post_blocking("claude-cli-auth-preflight", check);
    if (!verdict) {
      const json& blocked = verdict.error();
      const std::string cause = base::json_text_or(blocked, "cause", "?");
      base::log("[claude-cli-auth] preflight BLOCKED: {}", cause);
      // The pre-flight's verdict is the whole refusal: no text of ours beside it.
      co_return std::unexpected(Refusal{.code = RefusalCode::signin_preflight_blocked,
                                        .error = {},
                                        .members = {{"blocked", blocked}},
                                        .carries_error = false});
    }
  }

  const std::string start = workspace::expansion_proof(cli_auth_start_script_source());
  auto run_start = [exec, start] { (void)exec->root(start); };
  co_await base::post_blocking("claude-cli-auth-start", run_start);

  const std::string poll = workspace::expansion_proof(cli_auth_poll_script_source(), "python3 -");
  std::optional<std::string> url;
  for (int attempt = 0; attempt < limits.polls && !url; ++attempt) {
    co_await boundaries_.clock.sleep_for(limits.poll_wait);
    auto run_poll = [exec, poll] { return exec->root(poll); };
    const workspace::ExecResult out = co_await base::post_blocking("claude-cli-auth-poll", run_poll);
    if (!out) continue;
    // The look prints one line; a login shell's own notices may come before it.
    const std::string line = workspace::last_nonempty_line(*out);
    if (line.empty()) continue;
    const json seen = json::parse(line, nullptr, false);
    if (!seen.is_object() || !seen.contains("log") || !seen["log"].is_string() || !seen.contains("port") ||
        !seen["port"].is_number_unsigned() || seen["port"].get<std::uint64_t>() > 65535) {
      continue;
    }
    auto derived = derived_authorize_url(seen["log"].get<std::string>(),
                                         static_cast<std::uint16_t>(seen["port"].get<std::uint64_t>()));
    if (derived && derived->starts_with("https://")) url = std::move(derived);
  }
  if (!url) {
    co_return std::unexpected(Refusal{RefusalCode::signin_no_url,
                                      "the claude CLI did not produce an authorize URL (is `claude` installed and "
                                      "reachable in the workspace?)",
                                      failure_hints()});
  }

  // Kept beside the tool's log for whoever looks into the workspace; the answer does not wait on it.
  const std::string keep = fmt::format("umask 077 && printf '%s\\n' {} >{}/derived-url.txt", base::shell_quote(*url),
                                       std::string(kCliAuthDir));
  auto run_keep = [exec, keep] { (void)exec->velk(keep); };
  base::spawn_blocking("claude-cli-auth-keep-url", run_keep);

  const bool localhost = names_localhost_callback(*url);
  base::log("[claude-cli-auth] primary authorize URL captured (localhost_callback={})", localhost);
  co_return json{
      {"ok", true},
      {"url", *url},
      {"localhost_callback", localhost},
      {"_hints",
       {{"note",
         "Open this URL via /open-url (the Browser Picker). PRIMARY flow: the user clicks Authorize and the browser "
         "redirects back to the CLI's localhost callback (mirrored networking) - sign-in completes ITSELF, no code. "
         "The CLI writes ~/.claude/.credentials.json; poll that (or /claude/auth-status). POST /claude/cli-auth/code "
         "{code} remains the fallback if the page shows a code instead."}}},
  };
}

boost::asio::awaitable<std::expected<json, Refusal>> ClaudeCliSignin::code(json body) {
  std::optional<std::string> code;
  if (body.is_object()) {
    if (const json* value = control::readers::member(body, "code"); value != nullptr && value->is_string()) {
      code = std::string(base::trim_white_space(value->get<std::string>()));
    }
  }
  if (!code || code->empty()) co_return std::unexpected(Refusal{RefusalCode::signin_no_code, "body needs {code}"});

  const auto exec = std::make_shared<const CliSigninExec>(boundaries_.exec);
  const Options& limits = options_;
  // The code travels on standard input only: never in a command line, where the workspace's
  // process list and the helper's trace would show it.
  const std::string hand_over = workspace::stdin_keeping_proof(cli_auth_code_script_source());
  auto run_hand_over = [exec, hand_over, input = *code + "\n", limit = limits.code_limit] {
    (void)exec->velk_with_stdin(hand_over, input, limit);
  };
  co_await base::post_blocking("claude-cli-auth-code", std::move(run_hand_over));

  bool authed = false;
  const std::string check =
      "test -s /home/velk/.claude/.credentials.json && echo YES || echo NO";
  for (int attempt = 0; attempt < limits.credential_checks && !authed; ++attempt) {
    co_await boundaries_.clock.sleep_for(limits.credential_wait);
    auto run_check = [exec, check] { return exec->velk(check); };
    const workspace::ExecResult out = co_await base::post_blocking("claude-cli-auth-check", run_check);
    authed = out && base::trim(*out) == "YES";
  }
  base::log("[claude-cli-auth] code submitted → authed={}", authed);
  if (authed) co_return json{{"ok", true}, {"error", nullptr}};
  co_return std::unexpected(
      Refusal{RefusalCode::signin_no_credentials,
              "the code was submitted but no credentials appeared, it may have been wrong or expired"});
}

}  // namespace td::ai
