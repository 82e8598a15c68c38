#pragma once

// The five AI agents the harness knows, in the one order every list of them follows: what detects,
// probes, signs in, signs out and installs each inside the workspace, and the texts the pages show.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::agents::harness {

enum class AuthKind { oauth, apikey };
std::string_view as_str(AuthKind kind);

struct Provider {
  // The JSON boolean the auth-status line prints; none: signed in when the line prints anything.
  std::optional<std::string> status_json_key;
  std::string key;
  std::string display;
  std::string icon;
  std::string blurb;
  std::string detect_cmd;
  std::string status_cmd;
  std::string login_cmd;  // "host-app": the desktop host app signs in
  std::string login_env;
  std::vector<std::pair<std::string, std::string>> auto_input;
  std::string url_re;
  // The hosts (and everything below them) whose https pages a sign-in may send the user to.
  std::vector<std::string> signin_domains;
  std::string device_code_re;
  std::string input_prompt_re;
  // Reads the API key, base64-encoded, on standard input; prints "written" once it is stored.
  std::string apikey_cmd;
  std::vector<std::string> state_dirs;
  std::string logout_cmd;
  std::string install_cmd;  // "host-app": installed through the companion bridge app
  // A downloaded installer, run only with its pinned digest between install_cmd's two halves:
  // install_cmd, the checked installer run, install_after.
  struct PinnedCli {
    std::string name{};   // TESSAREN_AGENT_INSTALLER_<name>_URL and _SHA256 replace the two below
    std::string url{};
    std::string sha256{};  // empty until it is pinned: the installer is refused
    std::string env{};    // assignments of ours exported for the installer
    std::string args{};   // the installer's own arguments, shell words of ours
  };
  std::optional<PinnedCli> pinned_cli;
  std::string install_after;
  std::string paste_code_re;
  std::vector<std::string> ext_ids;
  std::string logout_editor_command;
  std::string shared_auth_note;
  std::string host_app;
  std::string cli_bin;
  AuthKind auth_kind = AuthKind::oauth;
  bool slow_oracle = false;
  bool prefer_capture = false;
  bool extension_signin_separate = false;
  bool shared_auth = false;
  bool coming_soon = false;
};

// claude, codex, antigravity, kimi, grok.
std::span<const Provider> providers();
// Exact, case-sensitive.
const Provider* find(std::string_view key);
nlohmann::json provider_json(const Provider& provider);

// Kimi Code's coding API, written into its config with an API key and asked for the account.
inline constexpr std::string_view kKimiCodingBase = "https://api.kimi.com/coding/v1";

}  // namespace td::agents::harness
