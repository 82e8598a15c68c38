// The page build as the program serves it: the embedded table of web/build in a real WebKitGTK
// web view under the app scheme (needs a display; the test script runs the tests under
// xvfb-run). Module scripts and their preloads run under the page policy with its hashes, storage
// works, the page is a secure context, the boot script reports errors, the router resolves the
// routes, and the pages reach our loopback servers with their own Origin.

#include "web/built_pages_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

TEST_F(BuiltPagesTest, ShellRunsItsModulesUnderThePagePolicy) {
  auto window = open("/first-run");
  ASSERT_TRUE(window);
  const json state = page_state(*window, app_url("/first-run"));
  EXPECT_TRUE(state["text"].get<std::string>().starts_with("Velk Tessaren")) << state["text"];
  EXPECT_EQ(state["scheme"], "studio");
  EXPECT_EQ(state["secure"], true);
  EXPECT_EQ(state["bridge"], "object");
  EXPECT_EQ(state["storage"], "ls");
  EXPECT_GT(state["modules"].get<int>(), 3);
  EXPECT_TRUE(state["build"].get<std::string>().starts_with("td-"));
  // The main page lies over the editor: its document is never painted.
  EXPECT_EQ(state["backgrounds"], json::array({"rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"}));
  EXPECT_TRUE(pump_until([&] { return get_ports_calls > 0; }));
  EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(BuiltPagesTest, RouterResolvesTheRoutes) {
  struct Case {
    std::string path, href, title, text;
    bool part = false;  // the text is a part of the page's text
  };
  scripted["check_replay_credentials"] = [](const json&) -> Scripted { return json{{"signed_out", true}}; };
  const std::vector<Case> cases = {
      // The main page: the title bar over the panel workspace, whose editor waits for the workspace.
      {"/", "/", "Tessaren", "VS Code", true},
      {"/index.html", "/index.html", "Tessaren", "Loading VS Code…", true},
      {"/settings-window", "/settings-window", "Settings - Tessaren", "Settings are stored on this machine.", true},
      {"/ports-window", "/ports-window", "Ports - Tessaren", "Frontend: Linux host", true},
      {"/profile-window", "/profile-window", "Your Profile - Tessaren", "Public profile", true},
      {"/api-explorer", "/api-explorer", "API Explorer", "Health & Build", true},
      {"/auth", "/auth/login", "Log In - Tessaren",
       "Log in to Tessaren\nYou signed out\nNothing will open on its own. When you are ready, start a new session.\nSign in to Velk"},
      {"/dock-dev", "/dock-dev", "Dock harness", "dock harness: the rail renders at the right edge, over this stand-in for the editor.", true},
      {"/someone", "/someone", "", ""},
      {"/someone/repo/stargazers", "/someone/repo/stargazers", "", "No stargazers yet."},
      {"/a/b", "/a/b", "", "404\n\nNot found: /a/b"},
  };
  auto window = open("/first-run");
  ASSERT_TRUE(window);
  page_state(*window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    window->load_url(app_url(c.path));
    json state = page_state(*window, app_url(c.href));
    // Pages that ask the native side first settle a moment later.
    const auto text_fits = [&] {
      const std::string text = state["text"].is_string() ? state["text"].get<std::string>() : "";
      return c.part ? text.find(c.text) != std::string::npos : text == c.text;
    };
    pump_until([&] {
      state = page_state(*window, app_url(c.href));
      return state["title"] == c.title && text_fits();
    });
    EXPECT_EQ(state["title"], c.title);
    EXPECT_TRUE(text_fits()) << state["text"];
  }
}

TEST_F(BuiltPagesTest, BootScriptReportsErrorsAtMostThirtyTimes) {
  auto window = open("/");
  ASSERT_TRUE(window);
  page_state(*window);
  // The engine raises unhandled rejections on a later task of its own: wait for both reports.
  ASSERT_TRUE(eval(*window, "setTimeout(() => { throw new Error('probe thrown'); }); Promise.reject('probe rejected'); 1"));
  ASSERT_TRUE(pump_until([&] { return reports.size() >= 2; }));
  ASSERT_EQ(reports.size(), 2u);
  std::sort(reports.begin(), reports.end());
  EXPECT_TRUE(reports[0].starts_with("[JS ERROR] ")) << reports[0];
  EXPECT_NE(reports[0].find("probe thrown at tessaren-app://localhost/"), std::string::npos) << reports[0];
  EXPECT_EQ(reports[1], "[JS UNHANDLED REJECTION] probe rejected");

  run_until_done(*window, "for (let i = 0; i < 40; i++) setTimeout(() => { throw new Error('burst ' + i); })");
  // The page's own panels log through the same call (the editor panel says when code-server is
  // slow to answer, as on a busy machine): only the boot script's reports count against its limit.
  std::vector<std::string> boot_reports;
  std::string all;
  for (const std::string& report : reports) {
    all += report + "\n";
    if (report.starts_with("[JS ERROR] ") || report.starts_with("[JS UNHANDLED REJECTION] ")) {
      boot_reports.push_back(report);
    }
  }
  EXPECT_EQ(boot_reports.size(), 30u) << all;
}

TEST_F(BuiltPagesTest, RefusedReportsAreSwallowedWithoutLooping) {
  refuse_logs = true;
  auto window = open("/");
  ASSERT_TRUE(window);
  page_state(*window);
  run_until_done(*window, "for (let i = 0; i < 5; i++) setTimeout(() => { throw new Error('refused ' + i); })");
  EXPECT_EQ(log_attempts, 5);
  EXPECT_TRUE(reports.empty());
}

TEST_F(BuiltPagesTest, PagesReachLoopbackServersWithTheirOwnOrigin) {
  auto window = open("/");
  ASSERT_TRUE(window);
  page_state(*window);
  ASSERT_TRUE(pump_until([&] { return get_ports_calls > 0; }));

  // The native side pings the page; the root layout answers on the control API. The page
  // subscribes after its port set arrived, so the ping is repeated until it is heard.
  const auto pong_seen = [&] {
    for (const auto& r : server.requests()) {
      if (r.line.starts_with("POST /ui/_bus-pong ")) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until([&] {
    Shell::instance().emit_to("td", "td-bus-ping", nullptr);
    return pump_until(pong_seen, std::chrono::seconds(1));
  }));

  // A JSON post (with its pre-flight) and the editor frame on http://localhost.
  const std::string port = std::to_string(server.port());
  ASSERT_TRUE(eval(*window, "window.__probe = {}; fetch('http://127.0.0.1:" + port +
                                "/probe', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})"
                                ".then(r => r.json()).then(v => window.__probe.fetch = v, e => window.__probe.fetch = String(e));"
                                "const f = document.createElement('iframe'); f.onload = () => window.__probe.frame = true;"
                                "f.src = 'http://localhost:" +
                                port + "/editor'; document.body.appendChild(f); 1"));
  json probe;
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, "JSON.stringify(window.__probe)");
    probe = v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
    return probe.contains("fetch") && probe.contains("frame");
  })) << probe.dump();
  EXPECT_EQ(probe["fetch"], (json{{"ok", true}}));

  bool pong = false, preflight = false, post = false, editor = false;
  for (const auto& r : server.requests()) {
    if (r.line.starts_with("POST /ui/_bus-pong ")) pong = r.origin == "tessaren-app://localhost";
    if (r.line.starts_with("OPTIONS /probe ")) preflight = r.origin == "tessaren-app://localhost";
    if (r.line.starts_with("POST /probe ")) post = r.origin == "tessaren-app://localhost";
    if (r.line.starts_with("GET /editor ")) editor = true;
  }
  EXPECT_TRUE(pong);
  EXPECT_TRUE(preflight);
  EXPECT_TRUE(post);
  EXPECT_TRUE(editor);
}


// The toasts of the main page as the checks read them: each alert's message markup, class, live
// setting and background, whether the alert is what the user sees at its centre (above any
// modal), the published stack height and how many images the toasts hold.
constexpr const char* kToastState = R"JS(JSON.stringify({
  alerts: [...document.querySelectorAll('[role=alert]')].map((a) => {
    const r = a.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {message: a.querySelector('.td-toast-message').innerHTML, text: a.querySelector('.td-toast-message').textContent,
            cls: a.className, live: a.getAttribute('aria-live'), bg: getComputedStyle(a).backgroundColor,
            onTop: !!hit && a.contains(hit)};
  }),
  stack: document.documentElement.style.getPropertyValue('--td-toast-stack'),
  // The toasts' own: the title bar shows the user's picture.
  images: document.querySelectorAll('[role=alert] img, .td-toast-message img').length
}))JS";

class ToastPageTest : public BuiltPagesTest {
 protected:
  // The main page, once its root layout listens to the main window's events.
  std::shared_ptr<Window> main_page() {
    auto window = open("/");
    if (!window) return nullptr;
    page_state(*window);
    const auto pong_seen = [&] {
      for (const auto& r : server.requests()) {
        if (r.line.starts_with("POST /ui/_bus-pong ")) return true;
      }
      return false;
    };
    EXPECT_TRUE(pump_until([&] {
      Shell::instance().emit_to("td", "td-bus-ping", nullptr);
      return pump_until(pong_seen, std::chrono::seconds(1));
    }));
    return window;
  }

  json toasts(Window& window) {
    auto text = eval(window, kToastState);
    return text && text->is_string() ? json::parse(text->get<std::string>(), nullptr, false) : json();
  }

  // Waits until the page shows exactly `count` alerts and answers their state.
  json wait_for_alerts(Window& window, size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    json state;
    const bool ok = pump_until(
        [&] {
          state = toasts(window);
          return state.is_object() && state["alerts"].size() == count;
        },
        limit);
    EXPECT_TRUE(ok) << "expected " << count << " alerts; last state: " << state.dump();
    return state;
  }
};

TEST_F(ToastPageTest, NativeToastIsAnAssertiveAlertAboveAModalAndFollowsTheScheme) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // A modal dialog over the whole page: the toast still lands above it.
  ASSERT_TRUE(eval(*window,
                   "const d = document.createElement('dialog'); d.id = 'probe-modal';"
                   "d.style.cssText = 'width: 100vw; height: 100vh; max-width: none; max-height: none; margin: 0';"
                   "document.body.appendChild(d); d.showModal(); 1"));
  Shell::instance().emit("td-toast", {{"type", "fatal"}, {"message", "<b>x</b><img src=x onerror=alert(1)>"}});
  json state = wait_for_alerts(*window, 1);
  const json& alert = state["alerts"][0];
  EXPECT_EQ(alert["message"], "<b>x</b>");
  EXPECT_NE(alert["cls"].get<std::string>().find("td-toast--info"), std::string::npos) << alert.dump();
  EXPECT_EQ(alert["live"], "assertive");
  EXPECT_EQ(alert["onTop"], true) << state.dump();
  EXPECT_EQ(state["images"], 0);
  // The permission cards' offset: the toast column's height plus 10 px.
  const std::string stack = state["stack"];
  ASSERT_TRUE(stack.ends_with("px")) << stack;
  EXPECT_GT(std::stoi(stack), 10);

  // The default scheme's raised surface, then kickstand's, without a reload.
  EXPECT_EQ(alert["bg"], "rgb(28, 33, 40)");
  ASSERT_TRUE(eval(*window, "document.documentElement.setAttribute('data-scheme', 'kickstand'); 1"));
  EXPECT_EQ(toasts(*window)["alerts"][0]["bg"], "rgb(40, 42, 48)");

  // It goes by itself (5 s for a payload without a duration) and the stack height follows.
  state = wait_for_alerts(*window, 0);
  EXPECT_EQ(state["stack"], "0px");
}

TEST_F(ToastPageTest, TheUnhandledLinkToastShowsThenGoes) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // The payload the main window raises for an sms: link no application handles.
  Shell::instance().emit("td-toast",
                         {{"message",
                           "No phone or messaging app on this computer handles sms: links, so +15550100 is copied to "
                           "your clipboard. Set a default phone or messaging app in your desktop's settings to open "
                           "these links directly."},
                          {"type", "warning"}});
  const json state = wait_for_alerts(*window, 1);
  EXPECT_TRUE(state["alerts"][0]["text"].get<std::string>().starts_with(
      "No phone or messaging app on this computer handles sms: links"))
      << state.dump();
  wait_for_alerts(*window, 0);
}

TEST_F(ToastPageTest, MirroredToastHoverAndClickElsewhere) {
  auto window = main_page();
  ASSERT_TRUE(window);
  Shell::instance().emit("td-toast", {{"message", "studio-pc — Build done"}, {"groupId", "vb:mirror"}, {"duration", 0}});
  json state = wait_for_alerts(*window, 1);
  EXPECT_EQ(state["alerts"][0]["message"], "Build done");

  // A toast that stays goes when the user clicks elsewhere in the window.
  run_until_done(*window, "setTimeout(() => document.body.click(), 150)");
  wait_for_alerts(*window, 0);

  // Hovering holds a short toast; leaving gives it at least 1.5 s more, then it goes.
  Shell::instance().emit("td-toast", {{"message", "held"}, {"duration", 300}});
  wait_for_alerts(*window, 1);
  ASSERT_TRUE(eval(*window, "document.querySelector('[role=alert]').dispatchEvent(new MouseEvent('mouseenter')); 1"));
  // A second by the page's own clock: a held toast never goes, so this waits for nothing racy.
  page_clock(*window, 1000);
  EXPECT_EQ(toasts(*window)["alerts"].size(), 1u);
  ASSERT_TRUE(eval(*window, "document.querySelector('[role=alert]').dispatchEvent(new MouseEvent('mouseleave')); 1"));
  wait_for_alerts(*window, 0);
}

// A figure, not a check: run on demand with --gtest_also_run_disabled_tests. The time from the
// native emit to the alert in the DOM, read by evaluation, so each sample includes one round trip.
TEST_F(ToastPageTest, DISABLED_EmitToAlertMedianOfFifty) {
  auto window = main_page();
  ASSERT_TRUE(window);
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    const std::string text = "probe " + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    Shell::instance().emit("td-toast", {{"message", text}, {"duration", 1}});
    ASSERT_TRUE(pump_until([&] {
      auto v = eval(*window, "[...document.querySelectorAll('.td-toast-message')].some((m) => m.textContent === " +
                                 json(text).dump() + ")");
      return v && *v == true;
    }));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("td-toast emit to alert: median %.1f ms, min %.1f ms, max %.1f ms (50 samples)\n", ms[25], ms.front(),
              ms.back());
}

}  // namespace
}  // namespace td::shell

namespace td::shell {
namespace {

// The sign-in gate of the app layout, the sign-in page and the main page root, with the native
// commands answered by the test.
class SignInPagesTest : public BuiltPagesTest {
 protected:
  // Waits until the script's value (a string) satisfies the condition; the last value.
  std::string wait_text(Window& window, const std::string& script, const std::function<bool(const std::string&)>& cond) {
    std::string last;
    pump_until([&] {
      auto v = eval(window, script);
      last = v && v->is_string() ? v->get<std::string>() : "";
      return cond(last);
    });
    return last;
  }
  std::string wait_href(Window& window, const std::string& href) {
    return wait_text(window, "location.href", [&](const std::string& v) { return v == href; });
  }
  std::string wait_body(Window& window, const std::string& part) {
    return wait_text(window, "document.body.innerText", [&](const std::string& v) {
      return v.find(part) != std::string::npos;
    });
  }
  int opened_approvals() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.line.starts_with("POST /open-in-profile ") ? 1 : 0;
    return n;
  }
  void no_intro() {
    scripted["first_run_intro_active"] = [](const json&) -> Scripted { return false; };
    scripted["check_replay_credentials"] = [](const json&) -> Scripted {
      return json{{"has_velk", false}, {"has_claude", false}, {"signed_out", false}};
    };
    scripted["velk_session_local"] = [](const json&) -> Scripted { return json{{"present", false}, {"stamp", 0}}; };
  }
};

TEST_F(SignInPagesTest, GateAdmitsASignedInUserAndSendsEveryoneElseToSignIn) {
  auto window = open("/index.html");
  ASSERT_TRUE(window);
  EXPECT_EQ(wait_text(*window, "document.title", [](const std::string& t) { return t == "Tessaren"; }), "Tessaren");
  // The editor panel mounts only once the start layout is chosen, which can come after the title.
  const std::string parts = "7:navigation-bar,resource-meters,banners,content,panel-workspace,editor,dock-bar,dialogues,chat-panel,"
                            "zoom-indicator,confirm-and-captions,approval-prompts";
  EXPECT_EQ(wait_text(*window,
                      "document.querySelectorAll('.td-app-root > [data-part]').length + ':' + "
                      "[...document.querySelectorAll('.td-app-root [data-part]')].map(e => e.dataset.part).join(',')",
                      [&](const std::string& v) { return v == parts; }),
            parts);
  EXPECT_EQ(*eval(*window, "location.href"), app_url("/index.html"));

  for (const json& refused : {json{{"ok", false}, {"status", 401}, {"expired", true}, {"data", nullptr}},
                              json{{"ok", true}, {"status", 200}, {"data", {{"id", "u1"}}}}}) {
    SCOPED_TRACE(refused.dump());
    scripted["auth_proxy"] = [refused](const json&) -> Scripted { return refused; };
    no_intro();
    scripted["auth_intent_start"] = [](const json&) -> Scripted { return json{{"ok", false}, {"signed_out", true}}; };
    window->load_url(app_url("/index.html"));
    EXPECT_EQ(wait_href(*window, app_url("/auth/login?redirect=%2Findex.html")),
              app_url("/auth/login?redirect=%2Findex.html"));
    EXPECT_EQ(wait_text(*window, "document.title", [](const std::string& t) { return t == "Log In - Tessaren"; }),
              "Log In - Tessaren");
  }
}

TEST_F(SignInPagesTest, OfflineWithASavedUserKeepsWorkingWithOneWarning) {
  scripted["auth_proxy"] = [](const json&) -> Scripted {
    return json{{"ok", false}, {"error", "Couldn't connect"}, {"offline", true}, {"has_session", true},
                {"cached_user", {{"id", "u1"}, {"name", "Ada"}}}};
  };
  auto window = open("/");
  ASSERT_TRUE(window);
  const std::string text = wait_body(*window, "You're offline");
  EXPECT_NE(text.find("You're offline: signed in with your saved Velk login. Cloud features will be unavailable until "
                      "you reconnect."),
            std::string::npos)
      << text;
  EXPECT_EQ(*eval(*window, "document.querySelectorAll('[role=alert], [role=status]').length > 0"), true);
  EXPECT_EQ(*eval(*window, "location.href"), app_url("/"));
  EXPECT_EQ(*eval(*window, "(document.body.innerText.match(/You're offline/g) || []).length"), 1);
}

TEST_F(SignInPagesTest, SignInViewsFollowTheStartAnswer) {
  struct Case {
    json answer;
    std::string shows;
  };
  const std::vector<Case> cases = {
      {{{"ok", false}, {"signed_out", true}, {"error", "You signed out."}}, "You signed out"},
      {{{"ok", false}, {"offline", true}, {"error", "No internet connection"}}, "No internet connection"},
      {{{"ok", false}, {"error", "Intent API returned 500: down"}}, "Intent API returned 500: down"},
      {{{"ok", true}, {"token", "t1"}, {"auth_url", "https://approve.example/auth/intent?token=t1"},
        {"confirmation_code", "K7Q2"}, {"expires_at", ""}},
       "Your confirmation code\nK7Q2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    for (const auto& label : Shell::instance().window_labels()) Shell::instance().window(label)->destroy();
    no_intro();
    const json answer = c.answer;
    scripted["auth_intent_start"] = [answer](const json&) -> Scripted { return answer; };
    scripted["auth_intent_poll"] = [](const json&) -> Scripted { return json{{"ok", true}, {"state", "pending"}}; };
    auto window = open("/auth/login?redirect=%2Findex.html");
    ASSERT_TRUE(window);
    const std::string text = wait_body(*window, c.shows);
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    // The view's own button has the focus (the waiting view's first one).
    EXPECT_EQ(*eval(*window, "document.activeElement && document.activeElement.tagName"), "BUTTON");
  }
}

TEST_F(SignInPagesTest, ApprovalReturnsToThePageAndAReloadOpensNoSecondBrowser) {
  no_intro();
  scripted["auth_intent_start"] = [](const json&) -> Scripted {
    return json{{"ok", true}, {"token", "t1"}, {"auth_url", "https://approve.example/auth/intent?token=t1"},
                {"confirmation_code", "K7Q2"}, {"expires_at", ""}};
  };
  bool approved = false;
  scripted["auth_intent_poll"] = [&approved](const json& args) -> Scripted {
    EXPECT_EQ(args.value("token", ""), "t1");
    return json{{"ok", true}, {"state", approved ? "authenticated" : "pending"}};
  };
  auto window = open("/auth/login?redirect=%2Findex.html");
  ASSERT_TRUE(window);
  wait_body(*window, "Waiting for you to sign in...");
  ASSERT_TRUE(pump_until([&] { return opened_approvals() == 1; }));

  ASSERT_TRUE(eval(*window, "window.__tdBeforeReload = 1; 1"));
  window->load_url(app_url("/auth/login?redirect=%2Findex.html"));
  wait_text(*window, "String(window.__tdBeforeReload === undefined) + document.body.innerText",
            [](const std::string& v) { return v.starts_with("true") && v.find("Waiting for you to sign in...") != std::string::npos; });
  page_clock(*window, 1500);
  EXPECT_EQ(opened_approvals(), 1);

  run_until_done(*window, "[...document.querySelectorAll('button')].find(b => b.textContent === 'Open browser again').click()");
  EXPECT_TRUE(pump_until([&] { return opened_approvals() == 2; }));

  approved = true;
  EXPECT_EQ(wait_href(*window, app_url("/index.html")), app_url("/index.html"));
  const auto logged = std::count(invoked.begin(), invoked.end(), "auth_ttl_log");
  EXPECT_EQ(logged, 1);
}

TEST_F(SignInPagesTest, ASecondSignedInAnswerWithinHalfAMinuteShowsTheOfflineView) {
  no_intro();
  scripted["auth_proxy"] = [](const json&) -> Scripted {
    return json{{"ok", false}, {"status", 401}, {"expired", true}, {"data", nullptr}};
  };
  scripted["auth_intent_start"] = [](const json&) -> Scripted { return json{{"ok", false}, {"signed_in", true}}; };
  auto window = open("/auth/login?redirect=%2Findex.html");
  ASSERT_TRUE(window);
  const std::string text = wait_body(*window, "No internet connection");
  EXPECT_NE(text.find("Tessaren needs to be online to sign you in to Velk."), std::string::npos) << text;
  EXPECT_NE(text.find("Try again"), std::string::npos) << text;
}

TEST_F(SignInPagesTest, SetUpToastRuleAndRoutingPreferences) {
  auto window = open("/");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return eval(*window, "typeof window.__tdUrlRoutingPrefs")  == json("object"); }));
  // Wait until the page listens to the native events (the set-up panel global is set with them).
  page_clock(*window, 200);
  Shell::instance().emit("setup-banner", {{"level", "warn"}, {"message", "first banner"}});
  Shell::instance().emit("setup-banner", {{"level", "error"}, {"message", "second banner"}});
  // The first toast leaves (with its exit transition); only the second stays.
  const std::string text = wait_text(*window, "document.body.innerText", [](const std::string& v) {
    return v.find("second banner") != std::string::npos && v.find("first banner") == std::string::npos;
  });
  EXPECT_EQ(text.find("first banner"), std::string::npos) << text;
  EXPECT_NE(text.find("second banner"), std::string::npos) << text;
  Shell::instance().emit("setup-banner", {{"clear_blocked", true}, {"message", "still here"}});
  const std::string cleared = wait_text(*window, "document.body.innerText",
                                       [](const std::string& v) { return v.find("second banner") == std::string::npos; });
  EXPECT_EQ(cleared.find("still here"), std::string::npos) << cleared;

  EXPECT_EQ(*eval(*window, "window.__tdUrlRoutingPrefs.set('example.com', 'tessaren-tab', '')"),
            json(R"({"ok":true,"domain":"example.com","destination":"tessaren-tab"})"));
  EXPECT_EQ(*eval(*window, "window.__tdUrlRoutingPrefs.get()"),
            json(R"({"domains":{"example.com":{"destination":"tessaren-tab","label":"tessaren-tab"}}})"));
  EXPECT_EQ(*eval(*window, "window.__tdUrlRoutingPrefs.remove('example.com')"),
            json(R"({"ok":true,"domain":"example.com"})"));
  EXPECT_EQ(*eval(*window, "window.__tdUrlRoutingPrefs.clear()"), json(R"({"ok":true})"));
  EXPECT_EQ(*eval(*window, "window.__tdUrlRoutingPrefs.get()"), json(R"({"domains":{}})"));

  // A complete set-up state is not written back, and nothing closed the set-up panel.
  EXPECT_EQ(std::count(invoked.begin(), invoked.end(), "set_setup_state"), 0);
}

}  // namespace
}  // namespace td::shell
