// Windows, the app scheme and the page bridge in a real WebKit web view (needs a display).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/free_port.h"
#include "shell/main_loop_test_support.h"
#include "shell/app_shell.h"
#include "shell/fixture_assets.h"
#include "shell/origins.h"
#include "shell/script_call.h"
#include "shell/shell.h"
#include "shell/temp_dir.h"
#include "support/requirement.h"

namespace td::shell {
namespace {

using td::test::pump_until;

// Answers one HTTP request on a free loopback port and keeps the request's head.
class LoopbackServer {
 public:
  // The port is left 0 in the zeroed address, so the kernel picks a free one, which getsockname
  // then tells. The socket listens before the thread starts, so a client may connect as soon as
  // the constructor is done.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // Blocks until a client comes or the destructor shuts the socket down. In the second case it
      // fails and the thread ends.
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[2048];
      // The head may arrive in several pieces, so reading goes on to the blank line that ends it.
      // A closed or failed connection ends the loop too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      // Without the allowed origin the engine would keep the answer from the page's fetch. The
      // length given is that of "ok".
      const std::string answer =
          "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: tessaren-app://localhost\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\nok";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
      std::lock_guard lock(mutex_);
      head_ = head;
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still waiting in accept. The descriptor is closed
    // after the join, so the thread never works on a closed or reused number.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // A copy made under the lock, since the server's thread may be storing the head at the same
  // time. It is empty until a request has been read.
  std::string head() {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string head_;
  std::thread thread_;
};

// Runs the tests on the one Shell of the process. Each test opens its own windows and turns the
// main loop itself; what pages send with the "report" command is collected here for the checks.
class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none.
    if (!display || !*display) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    }
    static testing_support::TempDir data;  // the web engine's folders, for the process's life
    auto& shell = Shell::instance();
    // The shell is set up by the first test that gets here and reused by the later ones.
    if (!shell.initialized()) {
      ShellOptions options;
      options.data_dir = data.path() / "EBWebView";
      options.cache_dir = data.path() / "WebKitCache";
      options.assets = &testing::fixture_assets();
      ASSERT_TRUE(shell.init(options));
    }
    // Set again for each test, because the invoke handler captures this fixture object, and every
    // test has a new one. Only "refused_command" is turned away here. Any other name gets as far
    // as the handler, so a refused and an unknown command fail with different messages.
    shell.set_capability_check([](const InvokeCall& call) { return call.command != "refused_command"; });
    shell.set_invoke_handler([this](InvokeCall call, InvokeResponder reply) {
      if (call.command == "echo") return reply.resolve(call.args);
      if (call.command == "report") {
        // A report without name or value is stored with "" or null instead of throwing.
        reports.emplace_back(call.args.value("name", ""), call.args.value("value", nlohmann::json()));
        // Filled together with reports, so the same index in both belongs to the same call.
        callers.push_back(call.window_label + "|" + call.webview_label + "|" + call.origin);
        return reply.resolve(nullptr);
      }
      reply.reject(no_such_command_error(call.command));
    });
  }

  void TearDown() override {
    // The shell outlives the test, so windows left open would show up in the next one, where a
    // check expects an exact list of labels.
    for (const auto& label : Shell::instance().window_labels()) Shell::instance().window(label)->destroy();
  }

  // The values reported under one name in the order they came; empty if there are none yet.
  std::vector<nlohmann::json> reported(const std::string& name) const {
    std::vector<nlohmann::json> values;
    for (const auto& [n, v] : reports) {
      if (n == name) values.push_back(v);
    }
    return values;
  }

  // A failure is noted as a test failure and gives null, so callers assert on the result before
  // they use it.
  std::shared_ptr<Window> open(const std::string& label, const std::string& url) {
    WindowOptions options;
    options.label = label;
    options.url = url;
    options.title = label;
    auto window = Shell::instance().create_window(options);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? *window : nullptr;
  }

  // Makes the asynchronous eval look synchronous: the loop is turned until the callback has stored
  // its result. If no answer comes within the limit, the caller gets an error to compare, not an
  // empty optional.
  EvalResult eval(Window& window, const std::string& script) {
    std::optional<EvalResult> result;
    window.eval(script, [&](EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
    return result.value_or(std::unexpected(std::string("no answer")));
  }

  std::vector<std::pair<std::string, nlohmann::json>> reports;
  std::vector<std::string> callers;
};

TEST_F(ShellWindowTest, PageFromTheAppSchemeInvokesCommandsAndReceivesEvents) {
  // The page does the work in this test. Its script calls commands, sends an event and fetches
  // from the loopback server, and reports what it saw; the checks compare those reports.
  std::vector<AppEvent> page_events;
  const ListenerId listener = Shell::instance().listen("page-said", [&](const AppEvent& e) { page_events.push_back(e); });
  LoopbackServer server;
  // The port travels in the query, since the page cannot know it otherwise.
  auto window = open("test-window", app_url("/bridge-test.html?port=" + std::to_string(server.port())));
  ASSERT_TRUE(window);
  // The checks that follow read the reports without waiting, so "ready" has to be the last report
  // of the page's first round. at(0) throws for a missing one, which fails the test.
  ASSERT_TRUE(pump_until([&] { return !reported("ready").empty(); })) << "the page never reported ready";

  EXPECT_EQ(reported("labels").at(0), (nlohmann::json{{"window", "test-window"}, {"webview", "test-window"}}));
  EXPECT_EQ(reported("echo").at(0), (nlohmann::json{{"n", 3}, {"text", "hello"}}));
  // This one was stopped by the capability check, while the unknown command below came through to
  // the handler's own reject.
  EXPECT_EQ(reported("refused").at(0), "Command refused_command not allowed by ACL");
  EXPECT_EQ(reported("unknown").at(0), "Command unknown_command not found");
  // Window label, web view label and origin of the first report; the origin has neither path nor
  // query.
  EXPECT_EQ(callers.at(0), "test-window|test-window|tessaren-app://localhost");
  // The policy header reached the engine: the hashed inline script ran, the handler attribute not.
  EXPECT_EQ(reported("inline").at(0), (nlohmann::json{{"handler", false}, {"hashed", true}}));
  ASSERT_EQ(page_events.size(), 1u);
  EXPECT_EQ(page_events[0].payload, (nlohmann::json{{"from", "page"}}));
  EXPECT_EQ(page_events[0].source_label, "test-window");
  // The listener holds a reference to the local page_events, and the shell lives on after this
  // test.
  Shell::instance().unlisten(listener);
  // Requests of our pages to loopback servers carry the app scheme's origin.
  EXPECT_EQ(reported("fetch").at(0), "ok");
  // The line breaks on both sides make this match the complete header line, so a longer origin
  // would not pass.
  EXPECT_NE(server.head().find("\r\nOrigin: tessaren-app://localhost\r\n"), std::string::npos) << server.head();

  // Events from native code: to one label, and to every window.
  Shell::instance().emit_to("test-window", "test-ping", {{"n", 1}});
  // An event has no answer of its own; the page's report shows that it arrived.
  ASSERT_TRUE(pump_until([&] { return reported("ping").size() == 1; }));
  EXPECT_EQ(reported("ping").at(0), (nlohmann::json{{"n", 1}}));
  // The page takes "test-once" a single time, so of these two only n = 1 may be reported.
  Shell::instance().emit("test-once", {{"n", 1}});
  Shell::instance().emit("test-once", {{"n", 2}});
  Shell::instance().emit_to("other-label", "test-ping", {{"n", 99}});
  make_app_shell()->emit("test-ping", {{"n", 2}});
  // The ping sent last also closes the round: by the time it is back, the events sent before it
  // have had their turn. Its value 2 in second place shows that the 99 meant for another label
  // never reached this window.
  ASSERT_TRUE(pump_until([&] { return reported("ping").size() == 2; }));
  EXPECT_EQ(reported("ping").at(1), (nlohmann::json{{"n", 2}}));
  EXPECT_EQ(reported("once"), std::vector<nlohmann::json>{(nlohmann::json{{"n", 1}})});

  // The served page carried the policy with the page's and the scripts' hashes (as the engine
  // reports it with the refusal of the handler attribute).
  const std::string policy = reported("policy").at(0).get<std::string>();
  const auto* page = testing::fixture_assets().find("/bridge-test.html");
  EXPECT_NE(policy.find(page->inline_script_hashes[0]), std::string::npos) << policy;
  for (auto hash : testing::fixture_assets().script_hashes) EXPECT_NE(policy.find(hash), std::string::npos) << hash;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
}

TEST_F(ShellWindowTest, PagesOfOtherOriginsGetNoBridgeAndForgedCallsAreRefused) {
  auto window = open("plain", "data:text/html,<p>plain</p>");
  ASSERT_TRUE(window);
  // Before the load ends, a script could still run in the blank document the view starts with.
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); }));
  // typeof gives a string even for a missing name, where reading the name itself could throw.
  EXPECT_EQ(eval(*window, "typeof window.__TD_BRIDGE__"), nlohmann::json("undefined"));

  // A page that reaches the message channel directly is refused, whatever it names.
  std::optional<std::string> answer;
  // The script turns both outcomes of the promise into text, so a refusal arrives as a value to
  // compare. The command is "echo", which the capability check would let pass: the refusal
  // therefore does not come from the name of the command.
  webkit_web_view_call_async_javascript_function(
      window->web_view(),
      "return window.webkit.messageHandlers.tdInvoke.postMessage(JSON.stringify({token: 'guess', cmd: 'echo', "
      "args: {}})).then(() => 'resolved', (e) => String(e && e.message !== undefined ? e.message : e));",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The finish call hands over a reference to the value and the conversion a newly allocated
        // string; both are released below. A null value ends as an empty answer, so the wait is
        // over in that case too.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        char* text = value ? jsc_value_to_string(value) : nullptr;
        *static_cast<std::optional<std::string>*>(data) = text ? text : "";
        g_free(text);
        if (value) g_object_unref(value);
      },
      &answer);
  // The callback writes to answer through a plain pointer, so the variable has to live until the
  // wait is done.
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, "Command echo not allowed by ACL");
  EXPECT_TRUE(reports.empty());

  // Our own page in the same process has it.
  auto own = open("own", app_url("/first-run"));
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(own->web_view()); }));
  EXPECT_EQ(eval(*own, "typeof window.__TD_BRIDGE__"), nlohmann::json("object"));
  // The bridge carries the label of its own window, although both windows share one process.
  EXPECT_EQ(eval(*own, "window.__TD_BRIDGE__.windowLabel"), nlohmann::json("own"));
  // The title shows that the page asked for was served and not the index page, which unknown paths
  // fall back to.
  EXPECT_EQ(eval(*own, "document.title"), nlohmann::json("fixture first run"));
}

TEST_F(ShellWindowTest, RegistryByLabelAndWindowOperations) {
  auto window = open("registry-a", app_url("/"));
  ASSERT_TRUE(window);
  // A label can be taken once: the second window is refused, and the first stays registered under
  // it.
  EXPECT_FALSE(Shell::instance().create_window({.label = "registry-a"}));
  EXPECT_EQ(Shell::instance().window("registry-a"), window);
  EXPECT_EQ(Shell::instance().window_labels(), std::vector<std::string>{"registry-a"});
  window->set_title("renamed");
  EXPECT_EQ(window->title(), "renamed");
  window->set_zoom(1.25);
  EXPECT_DOUBLE_EQ(window->zoom(), 1.25);

  auto app = make_app_shell();
  EXPECT_TRUE(app->focus_window("registry-a"));
  // Errors name what was looked for: window operations speak of a window, eval of a web view.
  EXPECT_EQ(app->show_window("missing").error(), "no window labelled missing");
  std::optional<AppShell::EvalResult> result;
  app->eval("registry-a", "6 * 7", [&](AppShell::EvalResult r) { result = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  // The outer step opens the optional, the inner one the expected value.
  EXPECT_EQ(**result, nlohmann::json(42));
  // Without the reset the next wait would end at once with the old answer.
  result.reset();
  app->eval("missing", "1", [&](AppShell::EvalResult r) { result = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  EXPECT_EQ(result->error(), "no web view labelled missing");

  // Work the user did not just ask for brings the window up and asks for attention, and the
  // request goes once the window has the focus.
  GtkWidget* toplevel = GTK_WIDGET(window->gtk_window());
  // Hands the window a focus event built by hand, so the test does not depend on a window manager
  // to move the focus.
  const auto send_focus = [&](bool in) {
    GdkEvent* change = gdk_event_new(GDK_FOCUS_CHANGE);
    change->focus_change.in = in ? TRUE : FALSE;
    // The event owns a reference to its window, which gdk_event_free gives back; hence the extra
    // ref.
    change->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    gtk_widget_send_focus_change(toplevel, change);
    gdk_event_free(change);
  };
  send_focus(false);
  ASSERT_FALSE(window->is_focused());
  // The window is known to lack the focus here, so it must become visible and ask for attention.
  // The focus event further down then takes the request back.
  ASSERT_TRUE(app->attend_window("registry-a"));
  EXPECT_TRUE(window->is_visible());
  EXPECT_TRUE(window->wants_attention());
  send_focus(true);
  EXPECT_FALSE(window->wants_attention());
  // Now the window has the focus: the call still succeeds but sets no request.
  ASSERT_TRUE(app->attend_window("registry-a"));
  EXPECT_FALSE(window->wants_attention()) << "a window that has the focus asks for nothing";
  EXPECT_EQ(app->attend_window("missing").error(), "no window labelled missing");

  // The shared pointer keeps the object usable after the window is gone, while the registry drops
  // the label at once.
  window->destroy();
  EXPECT_FALSE(window->alive());
  EXPECT_EQ(Shell::instance().window("registry-a"), nullptr);
  window->show();  // a handle of a closed window does nothing
}

TEST_F(ShellWindowTest, NavigationAndNewWindowPoliciesDecide) {
  std::vector<std::string> navigations;
  std::vector<NewWindowRequest> requests;
  WindowOptions options;
  options.label = "policy";
  options.url = app_url("/first-run");
  // Returning false stops a navigation; here that holds for addresses with "blocked" in them.
  options.on_navigation = [&](std::string_view url) {
    navigations.emplace_back(url);
    return url.find("blocked") == std::string_view::npos;
  };
  // A decision without options refuses the new window. For about:blank the handler supplies
  // options, and with them the label under which the popup is registered.
  options.on_new_window = [&](const NewWindowRequest& request) {
    requests.push_back(request);
    NewWindowDecision decision;
    if (request.url == "about:blank") {
      decision.create = std::make_shared<WindowOptions>();
      decision.create->label = "policy-popup-0";
    }
    return decision;
  };
  auto created = Shell::instance().create_window(options);
  ASSERT_TRUE(created);
  auto window = *created;
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); }));
  // WebKit lets scripts open windows only upon a user action by default, and there is none here.
  // Without this setting window.open would fail before the handler is asked.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(window->web_view()), TRUE);

  // The comparison is made in the page, since a window object cannot come back as JSON.
  EXPECT_EQ(eval(*window, "String(window.open('https://denied.invalid/') === null)"), nlohmann::json("true"));
  EXPECT_EQ(eval(*window, "String(window.open('about:blank') !== null)"), nlohmann::json("true"));
  ASSERT_TRUE(pump_until([&] { return Shell::instance().window("policy-popup-0") != nullptr; }));
  // Both requests reached the handler, the refused one as well.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://denied.invalid/");
  EXPECT_EQ(requests[0].opener_url, "tessaren-app://localhost/first-run");

  // The closing 1 gives the script a plain result, so eval gets its answer although the script has
  // asked for a navigation.
  eval(*window, "location.href = 'https://blocked.invalid/'; 1");
  // back() needs at least one entry, so the emptiness test comes first. Earlier navigations may be
  // in the list too, hence the last one counts.
  ASSERT_TRUE(pump_until([&] { return !navigations.empty() && navigations.back() == "https://blocked.invalid/"; }));
  // The result is ignored on purpose: this just lets the view settle, and the address below
  // decides.
  pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); });
  EXPECT_EQ(window->url(), "tessaren-app://localhost/first-run");
}

// A value handed to a page script arrives as that value, whatever it holds: when the call is
// evaluated, and when a page carries the value in a <script> element of its own.
TEST_F(ShellWindowTest, ScriptArgumentsArriveAsData) {
  struct Case {
    nlohmann::json value;
    // The same as value except for the invalid byte \xff, which arrives as the replacement
    // character U+FFFD.
    nlohmann::json arrives;
  };
  // Each row holds something that could end a literal early or be taken for code: quotes and
  // backslashes, a closing script tag, template syntax, and line separators that older JavaScript
  // does not allow in strings. The empty array is spelled out, because empty braces would make
  // null.
  const std::vector<Case> cases = {
      {"a'b\"c`d\\e", "a'b\"c`d\\e"},
      {"</script><script>window.__pwned = 1</script>", "</script><script>window.__pwned = 1</script>"},
      {"<!-- $(touch /tmp/td-pwned) `id` ${window.__pwned = 1} -->",
       "<!-- $(touch /tmp/td-pwned) `id` ${window.__pwned = 1} -->"},
      {"line\nbreak\r\u2028\u2029\ttab", "line\nbreak\r\u2028\u2029\ttab"},
      {"ünïcødé 😀", "ünïcødé 😀"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {{{"nested", {1, nullptr, true, "</SCRIPT>"}}, {"empty", ""}},
       {{"nested", {1, nullptr, true, "</SCRIPT>"}}, {"empty", ""}}},
      {nlohmann::json::array(), nlohmann::json::array()},
      {-1.5, -1.5},
  };
  auto window = open("script-args", "data:text/html,<p>plain</p>");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); }));
  // Returns the type along with the value, so that text which arrived as some other type is
  // noticed too.
  constexpr std::string_view kEcho = "(function (args) {\n  return [typeof args, args];\n})\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrives.dump());
    const auto answer = eval(*window, script_call(kEcho, c.value));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)[1], c.arrives);
    // JavaScript calls arrays "object" as well. What is left over here is -1.5, as no row passes
    // null or a boolean on its own.
    EXPECT_EQ((*answer)[0], c.arrives.is_object() || c.arrives.is_array() ? "object"
                            : c.arrives.is_string()                        ? "string"
                                                                           : "number");
  }

  nlohmann::json expected = nlohmann::json::array();
  // The second route writes the values into the source of a page. The HTML parser ends a script at
  // the first closing tag, even inside a JavaScript string, so script_literal has to keep such
  // text from appearing as it is.
  std::string page = "<!doctype html><script>window.__got = [";
  for (const auto& c : cases) {
    // The comma after the last value is harmless: a JavaScript array gains no element from it.
    page += script_literal(c.value) + ",";
    expected.push_back(c.arrives);
  }
  page += "];</script><p id=after>after</p>";
  webkit_web_view_load_html(window->web_view(), page.c_str(), nullptr);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); }));
  EXPECT_EQ(eval(*window, "window.__got"), expected);
  // A value that closed the script element and opened another would change this count, and the
  // paragraph behind the script would not be reached as intended.
  EXPECT_EQ(eval(*window, "document.scripts.length"), nlohmann::json(1));
  EXPECT_EQ(eval(*window, "document.getElementById('after').textContent"), nlohmann::json("after"));
  EXPECT_EQ(eval(*window, "typeof window.__pwned"), nlohmann::json("undefined"));
}

// A loopback port nothing listens on: a load there fails at once.
std::uint16_t closed_port() { return testing_support::free_port(); }

// What the web view reports reaches the handlers added on the window, in our own types: the page's
// title, and a top-frame load that a handler stops before it goes anywhere. The page stays even
// when the stopped load had already failed (a refused port fails before the stop arrives), where
// the web view would otherwise show its error page for it.
TEST_F(ShellWindowTest, PageReportsReachTheWindowsHandlers) {
  auto window = open("handlers", app_url("/first-run"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); }));
  // The handlers are added after the first load, so its title and start are not in these lists.
  std::vector<std::string> titles;
  std::vector<std::string> starts;
  window->on_page_title([&](std::string_view title) { titles.emplace_back(title); });
  window->on_load_start([&](std::string_view uri) {
    starts.emplace_back(uri);
    // Here true stops the load, the reverse of on_navigation, where false does.
    return uri.find("stopped") != std::string_view::npos;
  });

  eval(*window, "document.title = 'Renamed'; 1");
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back() == "Renamed"; }));

  // Two ways to fail: a host name that cannot be resolved, and a port that refuses at once, so
  // that the load may have failed before the stop takes effect.
  for (const std::string& stopped :
       {std::string("https://stopped.invalid/"), "http://127.0.0.1:" + std::to_string(closed_port()) + "/stopped"}) {
    SCOPED_TRACE(stopped);
    // Each round compares the list with its own address alone.
    starts.clear();
    window->load_url(stopped);
    ASSERT_TRUE(pump_until([&] { return !starts.empty(); }));
    EXPECT_EQ(starts, std::vector<std::string>{stopped});
    pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); });
    // Whatever the web view meant to show instead would come a moment after the load ended.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // The loop is turned, not slept through: a page shown instead could not appear, or be noticed,
    // while the loop stands still.
    pump_until([&] { return std::chrono::steady_clock::now() > settled; });
    const auto href = eval(*window, "location.href");
    // A failed eval is turned into a text of its own, so the comparison fails with the reason in
    // the output.
    EXPECT_EQ(href ? *href : nlohmann::json("eval failed: " + href.error()),
              nlohmann::json("tessaren-app://localhost/first-run"))
        << "the stopped load replaced the page";
    // Checked a second time after the pause: an error page loaded in place of the stopped one
    // would have added an entry.
    EXPECT_EQ(starts, std::vector<std::string>{stopped}) << "no other page started loading";
  }

  EXPECT_FALSE(window->close_inspector()) << "no inspector was open";
  EXPECT_GE(window->scale_factor(), 1);
}

}  // namespace
}  // namespace td::shell
