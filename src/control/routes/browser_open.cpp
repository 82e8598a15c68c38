#include "control/routes/browser_open.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai.h"
#include "ai/consent_window.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/picker_state.h"
#include "control/signin_watch.h"
#include "control/url_opener.h"
#include "net/url_parts.h"
#include "shell/app_shell.h"
#include "windows/windows.h"

namespace td::control::routes {
namespace {

// Claude's web sign-in page is "/login" on one of these hosts.
constexpr std::string_view kClaudeWebHosts[] = {"claude.ai", "claude.com"};

constexpr std::string_view kBiasFile = "td-browser-bias.txt";

const nlohmann::json* member(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& body, std::string_view name) {
  const auto* value = member(body, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& body, std::string_view name) {
  const auto* value = member(body, name);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The bias file sits directly in the folder APPDATA names, beside our configuration folder.
std::optional<BrowserChoice> read_browser_bias() {
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || !*appdata) return std::nullopt;
  std::ifstream in(std::filesystem::path(appdata) / kBiasFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_browser_bias(text.str());
}

const char* service_of(std::string_view url) { return contains(url, "velk") ? "Velk" : "Claude"; }

}  // namespace

void remember_consent_window(std::int64_t hwnd, std::string_view source) {
  if (hwnd == 0) return;
  ai::set_last_consent_hwnd(hwnd);
  base::log("[browser] recorded consent window hwnd={} ({}), so it can be raised and closed later", hwnd, source);
}

bool is_consent_url(std::string_view url) {
  if (contains(url, "/auth/intent") || contains(url, "oauth/authorize") || contains(url, "/cai/oauth")) return true;
  const auto parts = net::parse_url(url);
  if (!parts || parts->path != "/login") return false;
  for (std::string_view host : kClaudeWebHosts) {
    if (parts->host == host) return true;
  }
  return false;
}

std::optional<BrowserChoice> parse_browser_bias(std::string_view text) {
  std::string_view choice = base::trim_white_space(text);
  if (choice.starts_with("browser:")) choice.remove_prefix(std::string_view("browser:").size());
  if (choice.empty()) return std::nullopt;
  const auto colon = choice.find(':');
  if (colon == std::string_view::npos) return BrowserChoice{std::string(choice), "Default"};
  if (colon == 0) return std::nullopt;
  return BrowserChoice{std::string(choice.substr(0, colon)), std::string(choice.substr(colon + 1))};
}

std::string browser_display_name(std::string_view browser) {
  if (browser.empty() || browser == "default") return "your default browser";
  if (browser == "edge") return "Microsoft Edge";
  if (browser == "brave") return "Brave";
  if (browser == "chrome") return "Google Chrome";
  if (browser == "firefox") return "Firefox";
  return std::string(browser);
}

boost::asio::awaitable<DispatchResult> post_open_in_profile(RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const nlohmann::json& body = *read;

  std::string url = text_member(body, "url").value_or("");
  if (url.empty()) co_return ok_json({{"error", "missing url"}});
  if (auto signed_in = co_await windows::wiki_logged_in_url(url)) url = std::move(*signed_in);

  std::string browser = text_member(body, "browser").value_or("chrome");
  std::string profile = text_member(body, "profileDir").value_or("Default");
  const bool fresh = bool_member(body, "fresh").value_or(false);
  const std::optional<std::string> id = text_member(body, "id");
  const bool capture = bool_member(body, "capture_window").value_or(true);
  const nlohmann::json* destination = member(body, "destination");
  const std::optional<bool> asked_background = bool_member(body, "background");
  std::optional<std::string> reason = text_member(body, "foregroundReason");
  if (reason) reason = std::string(base::trim_white_space(*reason));
  if (reason && reason->empty()) reason.reset();

  const bool consent = is_consent_url(url);
  if (consent) {
    if (auto bias = read_browser_bias()) {
      browser = std::move(bias->browser);
      profile = std::move(bias->profile);
      base::log("[browser] auth-browser bias (td-browser-bias.txt): {} consent \u2192 {}:{}", service_of(url), browser,
                profile);
    }
  }
  base::log("[browser] open-in-profile: {} in {}:{} fresh={}", base::utf8_prefix(base::mask_url_secrets(url), 80),
            browser, profile, fresh);
  if (consent) {
    // GET /auth/browser-status pairs this with the browsers it sees. (The spoken narration of the
    // open has no caption to go to in this build.)
    base::record_auth_open_attempt({fmt::format("{} ({})", browser_display_name(browser), profile), now_ms()});
  }

  std::vector<std::int64_t> snapshot;
  if (capture) snapshot = snapshot_browser_hwnds();

  // Opens stay behind the user's windows unless asked for, a sign-in page, or the user's own
  // choice in the picker; a stated reason is kept in the log.
  const bool background = asked_background ? *asked_background : !(consent || id || reason);
  if (!background && reason) {
    base::log("[browser] FOREGROUND open (gated reason): {} :: {}", *reason,
              base::utf8_cut(base::mask_url_secrets(url), 80));
  }

  auto opened = co_await open_url_browser_bg(url, browser, profile, fresh, background && !consent);
  if (!opened) co_return ok_json({{"error", "Failed to open browser: " + opened.error()}});

  std::optional<std::int64_t> window;
  if (capture) window = co_await capture_new_browser_window(std::move(snapshot));
  // A captured window would be raised for the user; no browser window can be told apart on Linux,
  // so none is, but one that was found is remembered for the sign-in's clean-up.
  if (window) remember_consent_window(*window, "direct open");

  if (contains(url, "/auth/intent")) {
    if (!base::setup_flag("assisted_signin")) {
      base::log("[approve] assisted sign-in OFF, Velk auto-approve loop NOT armed; the user clicks Approve themselves");
    } else {
      base::spawn_task("signin-token-watch", signin_token_watch_task(window));
    }
  }

  const nlohmann::json consent_hwnd = window ? nlohmann::json(*window) : nlohmann::json(nullptr);
  nlohmann::json record{
      {"url", url},
      {"destination", destination && !destination->is_null() ? *destination
                                                             : nlohmann::json(fmt::format("browser:{}:{}", browser,
                                                                                          profile))},
      {"fresh", fresh},
      {"consent_hwnd", consent_hwnd},
      {"ts", now_ms()},
      {"ok", true},
  };
  set_picker_last_open(record);
  if (id) {
    if (auto waiter = take_picker_waiter(*id)) (*waiter)(record);
    if (id->starts_with("tbw-move:") && call.app) {
      call.app->emit("tbw-close", {{"label", id->substr(std::string_view("tbw-move:").size())}});
    }
  }

  co_return ok_json({
      {"_hints",
       {{"note",
         "Opens URL in a specific browser profile. GOVERNING RULE: opens default to BACKGROUND (never covers TD); to "
         "FOREGROUND you must pass foregroundReason:\"<why>\" (logged/auditable), OR it's an auth consent / a "
         "user-chosen picker open (`id`), which foreground automatically. \"it's convenient\" is NOT a reason. "
         "fresh:true \u2192 brand-new window. Returns consent_hwnd (the exact opened window); pass it to "
         "/claude/authorize-in-browser. Records the open for /open-url waiters + /browser-picker/last-open."},
        {"related", {"/browser-profiles", "/open-url", "/browser-picker/last-open", "/claude/authorize-in-browser"}}}},
      {"background", background},
      {"browser", browser},
      {"consent_hwnd", consent_hwnd},
      {"foregroundReason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)},
      {"fresh", fresh},
      {"method", *opened},
      {"ok", true},
      {"profile", profile},
  });
}

boost::asio::awaitable<DispatchResult> get_auth_browser_status(RouteCall&) {
  const auto attempt = base::last_auth_open_attempt();
  const nlohmann::json state = ai::auth_browser_state_json();
  std::int64_t sent_seconds_ago = -1;
  if (attempt && attempt->sent_ms > 0) {
    const std::uint64_t now = now_ms();
    sent_seconds_ago = now > attempt->sent_ms ? static_cast<std::int64_t>((now - attempt->sent_ms) / 1000) : 0;
  }
  const auto* open = member(state, "browser_open");
  const auto* titles = member(state, "titles");
  co_return ok_json({
      {"_hints",
       {{"note",
         "Pairs the dispatched destination with live detection so the UI never claims a browser opened that it never "
         "saw. detected=false with a growing sent_seconds_ago means the open silently failed, offer Retry / the "
         "manual code path."}}},
      {"brand", text_member(state, "brand").value_or("")},
      {"destination", attempt ? attempt->destination : std::string()},
      {"detected", open && open->is_boolean() && open->get<bool>()},
      {"ok", true},
      {"sent_seconds_ago", sent_seconds_ago},
      {"titles", titles && titles->is_array() ? *titles : nlohmann::json::array()},
  });
}

}  // namespace td::control::routes
