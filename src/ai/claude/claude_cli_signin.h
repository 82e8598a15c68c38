#pragma once

// Signing the Claude tool inside the workspace in, from here: the tool's own browser sign-in
// (`claude auth login --claudeai`) started in the workspace, its authorize URL read back and
// rewritten so that the browser returns to the tool's loopback callback, and the code of the
// sign-in page handed to the waiting tool when the browser shows one. Beside it, an older
// browser sign-in with PKCE that this program starts itself and whose callback it checks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "control/loopback_preflight.h"
#include "core/ai/refusal.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"

namespace td::ai {

// ---- PKCE sign-in ----

struct PkceMaterial {
  std::string verifier;   // 48 random bytes, 64 characters
  std::string challenge;  // URL-safe base64 of the SHA-256 of the verifier's text, 43 characters
  std::string state;      // 24 random bytes, 32 characters
};
std::string pkce_challenge(std::string_view verifier);
// Fresh random material from OpenSSL; none when its generator fails.
std::optional<PkceMaterial> make_pkce();

// The one pending PKCE sign-in: POST /claude-auth puts one (dropping any earlier one), its
// callback takes it out.
struct PendingAuth {
  std::string verifier;
  std::string state;
};
enum class PendingAuthRefusal { none_pending, state_mismatch };

// Where the PKCE sign-in goes: the Claude Code application's public OAuth client, the service's
// authorize page and its code-display page as the redirect target.
struct ClaudeOAuthSettings {
  std::string client_id = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
  std::string authorize_url = "https://claude.ai/oauth/authorize";
  std::string redirect_uri = "https://console.anthropic.com/oauth/code/callback";
};

inline constexpr std::string_view kClaudeOAuthScope =
    "org:create_api_key user:profile user:inference user:sessions:claude_code user:mcp_servers";

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encoded(std::string_view text);

// The authorize page with client_id, response_type, redirect_uri, scope, code_challenge,
// code_challenge_method S256 and state, each value percent-encoded.
std::string claude_authorize_url(const ClaudeOAuthSettings& settings, std::string_view challenge,
                                 std::string_view state);

// The query of the callback: fields split at "&", each at its first "="; values percent-decoded;
// fields without "=" or whose value is not UTF-8 once decoded are skipped; a later key wins.
std::map<std::string, std::string> callback_parameters(std::string_view query);

// ---- the tool's own sign-in ----

// Where the tool's input pipe, output log and derived URL live inside the workspace: a folder of
// the work user's, mode 0700, instead of fixed names in the shared temporary folder that any
// account of the machine could plant first or read.
inline constexpr std::string_view kCliAuthDir = "/home/velk/.cache/td-claude-cli-auth";

// The authorize URL the tool printed, taken from its log: terminal control sequences, carriage
// returns and line feeds removed, the first https URL with the path "/cai/oauth/authorize" up to
// the next white space, cut where the terminal's hyperlink repeats it, and its code-display
// redirect replaced by the tool's loopback callback on `port`. None when the log holds no URL.
std::optional<std::string> derived_authorize_url(std::string_view log, std::uint16_t port);

// Whether the URL sends the browser back to a localhost callback.
bool names_localhost_callback(std::string_view url);

// A work-user command with the input on its standard input, bounded by the limit, through `runner`.
workspace::ExecResult velk_with_stdin_in_workspace(workspace::ManagementRunner& runner, const std::string& command,
                                                   const std::string& input, std::chrono::milliseconds limit);

// How the sign-in reaches the workspace; the defaults are the workspace's own, and the command
// with input is the runner's its maker binds (claude_cli_signin_boundaries).
struct CliSigninExec {
  std::function<workspace::ExecResult(const std::string& command)> root = workspace::wsl_exec_root;
  std::function<workspace::ExecResult(const std::string& command)> velk = workspace::wsl_exec_velk;
  std::function<workspace::ExecResult(const std::string& command, const std::string& input,
                                      std::chrono::milliseconds limit)>
      velk_with_stdin;
  std::function<control::LoopbackPreflightResult()> preflight = control::claude_auth_loopback_preflight;
};

// The sign-ins of the Claude tool: the tool's own and the PKCE one with its pending state.
class ClaudeCliSignin {
 public:
  struct Options {
    int polls = 40;
    std::chrono::milliseconds poll_wait{700};
    int credential_checks = 20;
    std::chrono::milliseconds credential_wait{1000};
    // The code's hand-over: the pipe write itself gives up after 5 s inside the workspace.
    std::chrono::milliseconds code_limit{std::chrono::seconds(30)};
    ClaudeOAuthSettings oauth;
  };
  struct Boundaries {
    CliSigninExec exec;
    // How POST /claude-auth opens its authorize page; a failure is the opener's to log.
    std::function<boost::asio::awaitable<void>(std::string url)> open_url;
    base::Clock& clock;
  };
  // With the product's values (g++ 12 takes no default argument of a nested type with member
  // initialisers inside its class).
  explicit ClaudeCliSignin(Boundaries boundaries);
  ClaudeCliSignin(Boundaries boundaries, Options options);

  // POST /claude/cli-auth/start: `force` skips the loopback pre-flight. The authorize URL, or why
  // there is none.
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> start(bool force);
  // POST /claude/cli-auth/code with the request's body: the credentials appeared, or why not.
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> code(nlohmann::json body);

  const ClaudeOAuthSettings& oauth_settings() const { return options_.oauth; }
  boost::asio::awaitable<void> open_url(std::string url) { return boundaries_.open_url(std::move(url)); }

  void store_pending_auth(PendingAuth auth);
  // Takes it out only when its state is `state`; otherwise it stays pending.
  std::expected<PendingAuth, PendingAuthRefusal> take_pending_auth_for(std::string_view state);
  // GET /oauth/callback: the page or error text for the query. Takes the pending sign-in out when
  // the query has a code and the sign-in's state; a wrong state leaves it.
  std::string oauth_callback_page(std::string_view query);

 private:
  Boundaries boundaries_;
  Options options_;
  base::Guarded<std::optional<PendingAuth>> pending_;
};

}  // namespace td::ai
