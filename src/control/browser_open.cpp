#include "control/browser_open.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "core/ai/consent_window.h"
#include "base/async_answer.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/browsers.h"
#include "control/dispatcher.h"
#include "control/picker_state.h"
#include "control/route_keys.h"
#include "control/signin_watch.h"
#include "control/url_opener.h"
#include "net/url_parts.h"
#include "shell/app_shell.h"
#include "core/windows/windows.h"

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
std::string read_bias_text() {
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || !*appdata) return {};
  const auto text = base::read_text_file(std::filesystem::path(appdata) / kBiasFile);
  return text ? std::string(base::trim_white_space(*text)) : std::string();
}

std::optional<BrowserChoice> read_browser_bias() { return parse_browser_bias(read_bias_text()); }

// The record of a completed open made the last one, handed to the request waiting for it, and
// the standalone window whose page moved out closed.
void complete_open(RouteCall& call, const std::optional<std::string>& id, const nlohmann::json& record) {
  set_picker_last_open(record);
  if (!id) return;
  if (auto waiter = take_picker_waiter(*id)) (*waiter)(record);
  if (id->starts_with("tbw-move:") && call.app) {
    call.app->emit("tbw-close", {{"label", id->substr(std::string_view("tbw-move:").size())}});
  }
}

std::optional<std::int64_t> nonzero_integer(const nlohmann::json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  const auto n = value->get<std::int64_t>();
  return n == 0 ? std::nullopt : std::optional<std::int64_t>(n);
}

const nlohmann::json& or_null(const nlohmann::json* value) {
  static const nlohmann::json null_value;
  return value ? *value : null_value;
}

const char* service_of(std::string_view url) { return contains(url, "velk") ? "Velk" : "Claude"; }

}  // namespace

void remember_consent_window(ai::ConsentWindow& consent, std::int64_t hwnd, std::string_view source) {
  if (hwnd == 0) return;
  consent.remember(hwnd);
  base::log("[browser] recorded consent window hwnd={} {}, so it can be raised and closed later", hwnd, source);
}

bool is_consent_url(std::string_view url) {
  if (contains(url, "/auth/intent") || contains(url, "oauth/authorize")) return true;
  const auto parts = net::parse_url(url);
  if (!parts || parts->path != "/login") return false;
  for (std::string_view host : kClaudeWebHosts) {
    if (parts->host == host) return true;
  }
  return false;
}

bool is_profile_consent_url(std::string_view url) { return is_consent_url(url) || contains(url, "/cai/oauth"); }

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

boost::asio::awaitable<DispatchResult> post_open_in_profile(const BrowserOpening& with, RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const nlohmann::json& body = *read;

  std::string url = text_member(body, "url").value_or("");
  if (url.empty()) co_return ok_json({{"error", "missing url"}});
  // The signed-in link the wiki mints works once as a login: it goes to the browser only, and the
  // records of the open keep the address the caller asked for.
  const std::string asked_url = url;
  if (auto signed_in = co_await windows::wiki_logged_in_url(url, with.wiki_links)) url = std::move(*signed_in);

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

  const bool consent = is_profile_consent_url(url);
  if (consent) {
    if (auto bias = read_browser_bias()) {
      browser = std::move(bias->browser);
      profile = std::move(bias->profile);
      base::log("[browser] auth-browser bias (td-browser-bias.txt): {} consent \u2192 {}:{}", service_of(url), browser,
                profile);
    }
  }
  base::log("[browser] open-in-profile: {} in {}:{} fresh={}", base::utf8_prefix(base::mask_url_secrets(asked_url), 80),
            browser, profile, fresh);
  if (consent) {
    // GET /auth/browser-status pairs this with the browsers it sees.
    base::record_auth_open_attempt({fmt::format("{} ({})", browser_display_name(browser), profile), now_ms(base::system_clock())});
    const std::string spoken = browser == "edge" ? "Edge" : browser == "chrome" ? "Chrome" : browser_display_name(browser);
    base::auth_narrate(fmt::format("Opening the {} sign-in in {} ({})\u2026", service_of(url), spoken, profile));
  }

  std::vector<std::int64_t> snapshot;
  if (capture) snapshot = snapshot_browser_hwnds();

  // Opens stay behind the user's windows unless asked for, a sign-in page, or the user's own
  // choice in the picker; a stated reason is kept in the log.
  const bool background = asked_background ? *asked_background : !(consent || id || reason);
  if (!background && reason) {
    base::log("[browser] FOREGROUND open (gated reason): {} :: {}", *reason,
              base::utf8_cut(base::mask_url_secrets(asked_url), 80));
  }

  auto opened = co_await with.opener.open_bg(url, browser, profile, fresh, background && !consent);
  if (!opened) co_return ok_json({{"error", "Failed to open browser: " + opened.error()}});

  std::optional<std::int64_t> window;
  if (capture) window = co_await with.opener.capture_new_browser_window(std::move(snapshot));
  // No browser window can be told apart on Linux, so none is captured; one that was would be
  // raised for the user and remembered for the sign-in's clean-up.
  if (window && !background) {
    base::log("[browser] raised the opened window hwnd={} for the user -> {}", *window, raise_window_for_user(*window));
  }
  if (window) remember_consent_window(with.consent_window, *window, "(direct open)");

  if (contains(url, "/auth/intent")) {
    if (!base::setup_flag("assisted_signin")) {
      base::log("[approve] assisted sign-in OFF, Velk auto-approve loop NOT armed; the user clicks Approve themselves");
    } else {
      base::spawn_task("signin-token-watch", with.signin_watch.run(window));
    }
  }

  const nlohmann::json consent_hwnd = window ? nlohmann::json(*window) : nlohmann::json(nullptr);
  nlohmann::json record{
      {"url", asked_url},
      {"destination", destination && !destination->is_null() ? *destination
                                                             : nlohmann::json(fmt::format("browser:{}:{}", browser,
                                                                                          profile))},
      {"fresh", fresh},
      {"consent_hwnd", consent_hwnd},
      {"ts", now_ms(base::system_clock())},
      {"ok", true},
  };
  complete_open(call, id, record);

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

boost::asio::awaitable<DispatchResult> get_auth_browser_status(const BrowserOpening& with, RouteCall&) {
  const auto attempt = base::last_auth_open_attempt();
  const nlohmann::json state = with.running_browsers();
  std::int64_t sent_seconds_ago = -1;
  if (attempt && attempt->sent_ms > 0) {
    const std::uint64_t now = now_ms(base::system_clock());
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

boost::asio::awaitable<DispatchResult> post_open_url(const BrowserOpening& with, RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const nlohmann::json& body = *read;

  const std::string url = text_member(body, "url").value_or("");
  if (url.empty()) co_return ok_json({{"error", "missing 'url' field"}});
  const std::string browser = text_member(body, "browser").value_or("");
  const std::string profile = text_member(body, "profileDir").value_or("");
  const bool signin = bool_member(body, "signin").value_or(false);
  const bool direct = bool_member(body, "direct").value_or(false) || signin || (!browser.empty() && browser != "default");
  const std::optional<bool> fresh_member = bool_member(body, "fresh");
  const bool fresh = fresh_member.value_or(false);

  if (direct) {
    std::optional<std::string> reason = text_member(body, "foregroundReason");
    if (reason) reason = std::string(base::trim_white_space(*reason));
    if (reason && reason->empty()) reason.reset();
    const std::optional<bool> asked_background = bool_member(body, "background");
    bool background = asked_background ? *asked_background : !(is_consent_url(url) || reason);
    if (signin) background = false;
    if (!background && reason) {
      base::log("[browser] FOREGROUND open (gated reason): {} :: {}", *reason,
                base::utf8_cut(base::mask_url_secrets(url), 80));
    }
    const std::string asked = browser.empty() ? std::string("default") : browser;
    auto opened = co_await with.opener.open_bg(url, asked, profile, fresh, background);
    if (!opened) co_return ok_json({{"error", "Failed to open: " + opened.error()}});
    co_return ok_json({
        {"_hints",
         {{"note",
           "Opened directly in a browser (direct:true, signin:true or a named browser), without the Browser Picker. "
           "Opens default to the background; they come to the front only with a foregroundReason (logged) or for a "
           "sign-in consent. To reach a signed-in native browser, prefer POST /open-in-profile with a profile from GET "
           "/browser-profiles."},
          {"related", {"/open-in-profile", "/browser-profiles"}}}},
        {"background", background},
        {"foregroundReason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)},
        {"fresh", fresh},
        {"method", *opened},
        {"ok", true},
        {"routed", "direct"},
        {"url", url},
    });
  }

  const std::string id = next_open_id();
  const nlohmann::json payload{
      {"url", url},
      {"fresh", fresh_member ? nlohmann::json(*fresh_member) : nlohmann::json(nullptr)},
      {"force", bool_member(body, "force").value_or(false)},
      {"must_show", true},
      {"trigger", text_member(body, "trigger").value_or("open-url-endpoint")},
      {"id", id},
  };
  bool to_main = false;
  if (call.app) {
    const auto labels = co_await call.app->window_labels_async();
    to_main = std::find(labels.begin(), labels.end(), "td") != labels.end();
  }
  // The waiter is in place before the page hears of the request, so the quickest report finds it.
  auto start = [id, payload, to_main, app = call.app](base::Answer<nlohmann::json> answer) {
    add_picker_waiter(id, std::move(answer));
    if (!app) return;
    if (to_main) {
      app->emit_to("td", "browser-open-request", payload);
    } else {
      base::log("[browser] no 'td' window for browser-open-request, broadcasting instead");
      app->emit("browser-open-request", payload);
    }
  };
  auto waiting = base::await_answer<nlohmann::json>(start);
  std::optional<nlohmann::json> report;
  try {
    report = co_await base::within(with.clock, with.picker_report_wait, std::move(waiting));
  } catch (const std::exception&) {
    report.reset();
  }
  (void)take_picker_waiter(id);

  if (!report) {
    co_return ok_json({
        {"_hints",
         {{"note",
           "Picker shown; no completion reported within 30s (user may still be choosing). Poll GET "
           "/browser-picker/last-open."},
          {"related", {"/browser-picker/last-open"}}}},
        {"id", id},
        {"ok", true},
        {"opened", false},
        {"pending", true},
        {"routed", "browser-picker"},
        {"url", url},
    });
  }
  if (auto hwnd = nonzero_integer(member(*report, "consent_hwnd"))) {
    remember_consent_window(with.consent_window, *hwnd, "from the open");
  }
  const nlohmann::json* reported_fresh = member(*report, "fresh");
  co_return ok_json({
      {"_hints",
       {{"note",
         "The Browser Picker showed (5s countdown) and the URL was opened in the chosen destination. This response is "
         "sent ONLY AFTER the open completed. consent_hwnd (if a native browser) is the exact opened window, pass it "
         "to /claude/authorize-in-browser."},
        {"related", {"/browser-picker/last-open", "/claude/authorize-in-browser"}}}},
      {"consent_hwnd", or_null(member(*report, "consent_hwnd"))},
      {"destination", or_null(member(*report, "destination"))},
      {"fresh", reported_fresh ? *reported_fresh : nlohmann::json(fresh)},
      {"id", id},
      {"ok", true},
      {"opened", true},
      {"routed", "browser-picker"},
      {"url", url},
  });
}

boost::asio::awaitable<DispatchResult> post_browser_picker_opened(const BrowserOpening& with, RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const nlohmann::json& body = *read;
  const nlohmann::json record{
      {"url", text_member(body, "url").value_or("")},
      {"destination", or_null(member(body, "destination"))},
      {"fresh", bool_member(body, "fresh").value_or(false)},
      {"consent_hwnd", or_null(member(body, "consent_hwnd"))},
      {"ts", now_ms(base::system_clock())},
      {"ok", bool_member(body, "ok") != std::optional<bool>(false)},
  };
  if (auto hwnd = nonzero_integer(member(body, "consent_hwnd"))) {
    remember_consent_window(with.consent_window, *hwnd, "(picker/opened)");
  }
  complete_open(call, text_member(body, "id"), record);
  co_return ok_json({
      {"_hints",
       {{"note", "Records the browser-picker open completion (fulfils any /open-url waiter + sets last-open)."},
        {"related", {"/open-url", "/browser-picker/last-open"}}}},
      {"ok", true},
      {"recorded", record},
  });
}

boost::asio::awaitable<DispatchResult> get_browser_picker_last_open(RouteCall&) {
  const auto record = picker_last_open();
  co_return ok_json({
      {"_hints",
       {{"note",
         "The most recent browser-picker open {url, destination, fresh, consent_hwnd, ts}. Use to detect an "
         "extension-triggered open (e.g. Claude OAuth) without a timer."},
        {"related", {"/open-url", "/browser-picker/opened"}}}},
      {"last_open", record ? *record : nlohmann::json(nullptr)},
      {"ok", true},
  });
}

boost::asio::awaitable<DispatchResult> get_browser_profiles(const BrowserOpening& with, RouteCall&) {
  // Runs the default-handler query and reads many small files.
  auto detect = [places = with.opener.places()] { return detect_browser_profiles(places); };
  std::vector<nlohmann::json> profiles = co_await base::post_blocking("browser-profiles", detect);
  co_return ok_json({
      {"_hints",
       {{"note",
         "Detected browser profiles on this computer. `bias` (if set, from ~/.config/td-browser-bias.txt) is the "
         "preferred destination id the picker leans toward. Use POST /open-in-profile with profileDir to open URLs in "
         "a specific profile."},
        {"related", {"/open-in-profile", "/ports", "/health"}}}},
      {"bias", read_bias_text()},
      {"ok", true},
      {"profiles", profiles},
  });
}

void install_browser_opening(const BrowserOpening& opening) {
  install_route_handlers({
      {keys::kGetBrowserProfiles, bind_route(&get_browser_profiles, opening)},
      {keys::kGetAuthBrowserStatus, bind_route(&get_auth_browser_status, opening)},
      {keys::kPostOpenInProfile, bind_route(&post_open_in_profile, opening)},
      {keys::kPostOpenUrl, bind_route(&post_open_url, opening)},
      {keys::kPostBrowserPickerOpened, bind_route(&post_browser_picker_opened, opening)},
  });
}

}  // namespace td::control::routes
