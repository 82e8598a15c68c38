// App links, frame downloads and the page scripts that ride with the frame bus, in a real web
// view on loopback pages (needs a display; the test script runs xvfb-run).

#include <sys/stat.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/port_config.h"
#include "base/utf8.h"
#include <optional>
#include "shell/temp_dir.h"
#include "support/requirement.h"
#include "webview/capture/clipboard_image.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_download.h"
#include "webview/frames/frame_links.h"
#include "webview_test_support.h"

namespace td::webview {
namespace {

namespace fs = std::filesystem;
using test::run_async;

TEST(DownloadFileName, CleansAndChoosesTheName) {
  struct Case {
    const char* name;
    const char* url;
    std::string expected;
  };
  const std::string long_name(130, 'x');
  const Case cases[] = {
      {"report.pdf", "https://example.test/x", "report.pdf"},
      {"", "https://example.test/files/", "download"},
      {"", "https://example.test/a/b.txt?x=1#frag", "b.txt"},
      {"  ", "data:text/plain,hi", "download"},
      {"", "blob:https://example.test/1234", "download"},
      {"../../.bashrc", "", "_.._.bashrc"},
      {"a\\b\tc\x7f" "d", "", "a_b_c_d"},
      {"\xc2\x80" "x", "", "_x"},  // U+0080, a control character
      {"...", "", "download"},
      {long_name.c_str(), "", std::string(120, 'x')},
      {"", "https://example.test/%41.bin", "%41.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_file_name(c.name, c.url), c.expected) << c.name << " " << c.url;
  // Characters, not bytes, are counted.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(base::utf8_length(download_file_name(wide, "")), 120u);
}

TEST(FrameDownload, TheControlApiIsNeverFetchedForAFrame) {
  base::PortConfig ports;
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"https://example.com/report.pdf", true},
           {"http://127.0.0.1:47083/proxy/3000/file.zip", true},
           {"http://localhost:3000/out.txt", true},
           {"http://127.0.0.1:47084/health", false},
           {"http://LOCALHOST:47084/logs/tail", false},
           {"http://127.1.2.3:47084/", false},
           {"http://[::1]:47084/", false},
           {"http://47084.localhost:47084/", false},
           {"http://127.0.0.1:47080/", false},
           {"not a url", false},
       }) {
    EXPECT_EQ(download_address_allowed(c.url, ports), c.allowed) << c.url;
  }
}

TEST(DownloadFile, NextFreeNameAndNothingFollowed) {
  testing_support::TempDir dir;
  const fs::path folder = dir.path();
  std::ofstream(folder / "report.pdf") << "one";
  std::ofstream(folder / "report (1).pdf") << "two";
  auto file = create_download_file(folder, "report.pdf");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path, folder / "report (2).pdf");
  EXPECT_EQ(testing_support::read_text(folder / "report.pdf"), "one");

  // A link planted at the name is neither followed nor replaced: the next name is used.
  const fs::path outside = folder / "outside";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, folder / "notes");
  auto planted = create_download_file(folder, "notes");
  ASSERT_TRUE(planted) << planted.error();
  EXPECT_EQ(planted->path, folder / "notes (1)");
  EXPECT_EQ(testing_support::read_text(outside), "keep");

  // A name without a stem keeps its dot with the counter before it.
  std::ofstream(folder / ".x") << "";
  auto dotted = create_download_file(folder, ".x");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->path, folder / ".x (1)");

  EXPECT_FALSE(create_download_file(folder / "missing", "a.txt"));
}

const std::map<std::string, std::string> kPages = {
    {"/paste.html",
     "<!doctype html><html><body><div id=ed contenteditable=true>top</div>"
     "<iframe id=inner src=\"/paste-inner.html\"></iframe></body></html>"},
    {"/paste-inner.html",
     "<!doctype html><html><body><div id=ed contenteditable=true>inner</div><script>"
     "window.__pastes=[];document.addEventListener('paste',function(e){var d=e.clipboardData;"
     "window.__pastes.push({trusted:e.isTrusted,files:Array.prototype.map.call(d.files,function(f){"
     "return f.name+':'+f.type+':'+f.size;})});});</script></body></html>"},
    {"/top.html",
     "<!doctype html><html><body><h1 id=t>top</h1>"
     "<iframe name=\"tdtab:tab-7\" src=\"http://localhost:{port}/tab.html\"></iframe>"
     "<a id=mail href=\"mailto:someone@example.test\">mail</a></body></html>"},
    {"/tab.html", "<!doctype html><html><body>tab <a id=hop href=\"#two\">hop</a></body></html>"},
};

class FrameLinksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::start_shell()) return;
    home_ = new testing_support::TempDir;
    home_env_ = new testing_support::ScopedEnv("HOME", home_->path().string());
    log_env_ = new testing_support::ScopedEnv("TD_LOG_PATH", (home_->path() / "td.log").string());
    server_ = new test::PageServer(kPages);
    shell::Shell::instance().listen("td-frame-nav", [](const shell::AppEvent& event) { navs().push_back(event.payload); });
    shell::Shell::instance().listen("td-toast", [](const shell::AppEvent& event) { toasts().push_back(event.payload); });
    shell::WindowOptions options;
    options.label = "td";
    options.url = fmt::format("http://127.0.0.1:{}/top.html", server_->port());
    options.on_new_window = [](const shell::NewWindowRequest& request) {
      opened().push_back(request.url);
      return shell::NewWindowDecision{};
    };
    auto window = shell::Shell::instance().create_window(options);
    ASSERT_TRUE(window) << window.error();
    window_ = new std::shared_ptr<shell::Window>(*window);
    ASSERT_TRUE(test::pump_until([] { return run_async(frame_bus_eval_all(test::host_frame_bus(), "1", {}, 2)).size() == 2; }));
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }
  // A test that let loopback ports through the downloads' address rule (as if they were public)
  // puts the bus's options back, however it ends.
  void TearDown() override {
    if (!before_) return;
    test::frame_bus_host().set_options(std::move(*before_));
    before_.reset();
  }
  void let_through(std::vector<std::uint16_t> ports) {
    FrameBusOptions options = test::frame_bus_host().options();
    if (!before_) before_ = options;
    options.download_fixture_ports = std::move(ports);
    test::frame_bus_host().set_options(std::move(options));
  }
  std::optional<FrameBusOptions> before_;

  static std::vector<FrameEval> all(const std::string& script) { return run_async(frame_bus_eval_all(test::host_frame_bus(), script, {}, 5)); }
  static std::string top(const std::string& script) {
    for (const auto& answer : all("document.getElementById('t') ? (" + script + ") : undefined")) {
      if (answer.ok && !answer.value.empty()) return answer.value;
    }
    return "";
  }
  static std::string log_text() { return testing_support::read_text(home_->path() / "td.log"); }

  static std::vector<nlohmann::json>& navs() {
    static std::vector<nlohmann::json> list;
    return list;
  }
  static std::vector<nlohmann::json>& toasts() {
    static std::vector<nlohmann::json> list;
    return list;
  }
  static std::vector<std::string>& opened() {
    static std::vector<std::string> list;
    return list;
  }

  // The home folder and the log go back as they were for the suites after this one in the same
  // process.
  static void TearDownTestSuite() {
    // The next suite of the same process opens a window of the same label.
    if (window_) (*window_)->destroy();
    delete window_;
    window_ = nullptr;
    delete log_env_;
    log_env_ = nullptr;
    delete home_env_;
    home_env_ = nullptr;
  }

  static inline testing_support::TempDir* home_ = nullptr;
  static inline testing_support::ScopedEnv* home_env_ = nullptr;
  static inline testing_support::ScopedEnv* log_env_ = nullptr;
  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(FrameLinksTest, EveryDocumentIsMarkedAndTraced) {
  // The top page and the tab frame, once each has an agent that answers. A frame's agent can
  // answer before that document's own scripts have run, so the marks are awaited, not sampled.
  std::vector<std::string> values;
  const auto all_marked = [&] {
    return values.size() >= 2 &&
           std::ranges::all_of(values, [](const std::string& v) { return v == "[\"1\",\"1\",true]"; });
  };
  EXPECT_TRUE(test::pump_until([&] {
    values.clear();
    for (const auto& answer : all("[document.documentElement.getAttribute('data-tal'),"
                                  "document.documentElement.getAttribute('data-tps'),"
                                  "Array.isArray(window.__tdEvtLog)]")) {
      if (answer.ok) values.push_back(answer.value);
    }
    return all_marked();
  })) << ::testing::PrintToString(values);
}

TEST_F(FrameLinksTest, DataDownloadsAreSavedUnderCleanNewNames) {
  const std::string post =
      "window.webkit.messageHandlers.tessarenAppLink.postMessage(JSON.stringify({dl:1,name:'../../.bashrc',b64:'" +
      base::base64_encode("alias ll='ls -l'\n") + "'})).then(()=>'sent')";
  EXPECT_EQ(top(post), "sent");
  const fs::path first = home_->path() / "Downloads" / "_.._.bashrc";
  ASSERT_TRUE(test::pump_until([&] { return fs::exists(first); }));
  EXPECT_EQ(top(post), "sent");
  const fs::path second = home_->path() / "Downloads" / "_.._ (1).bashrc";
  // A save takes its name before it writes the bytes, so the file can be seen empty for a moment:
  // its log line, written after the file is closed, is what says the bytes are in. On a busy
  // machine the first save's line can come after the second's: both lines are awaited.
  ASSERT_TRUE(test::pump_until([] { return log_text().find("_.._ (1).bashrc (17 bytes)") != std::string::npos; }));
  ASSERT_TRUE(fs::exists(second));
  EXPECT_EQ(testing_support::read_text(second), "alias ll='ls -l'\n");
  EXPECT_FALSE(fs::exists(home_->path() / ".bashrc"));
  EXPECT_TRUE(test::pump_until([&] {
    return log_text().find("[download] frame link saved " + first.string() + " (17 bytes)") != std::string::npos;
  })) << log_text();

  // Bad base64 and a refusal from the page reach the user as error toasts.
  toasts().clear();
  top("window.webkit.messageHandlers.tessarenAppLink.postMessage(JSON.stringify({dl:1,name:'x',b64:'@@'})),"
      "window.webkit.messageHandlers.tessarenAppLink.postMessage(JSON.stringify({dl:1,name:'y',err:'larger than 50 MB'})),'ok'");
  // The saves above may still announce themselves (success toasts) after the list was cleared.
  const auto errors = [] {
    std::vector<nlohmann::json> found;
    for (const auto& toast : toasts()) {
      if (toast["type"] == "error") found.push_back(toast);
    }
    return found;
  };
  ASSERT_TRUE(test::pump_until([&] { return errors().size() >= 2; }));
  std::set<std::string> messages;
  for (const auto& toast : errors()) messages.insert(toast["message"].get<std::string>());
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages.contains("Download not saved: larger than 50 MB"));
  EXPECT_TRUE(std::ranges::any_of(messages, [](const std::string& m) { return m.starts_with("Download not saved: "); }));
  EXPECT_FALSE(fs::exists(home_->path() / "Downloads" / "x"));
}

// A trusted press and release of the first button at a point of the web view, as the pointer
// gives them: what a page's click handler sees as the user's click.
void click_at(GtkWidget* view, double x, double y) {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->button.button = 1;
    event->button.x = x;
    event->button.y = y;
    event->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

TEST_F(FrameLinksTest, AddressDownloadsKeepOnlySuccessfulAnswers) {
  test::PageServer files(std::map<std::string, std::string>{{"/dir/b.txt", "file body"}});
  // The message names no origin of the frame: the file server stands for a public site.
  let_through({files.port()});
  toasts().clear();
  const std::string base = fmt::format("http://127.0.0.1:{}", files.port());
  top("window.webkit.messageHandlers.tessarenAppLink.postMessage(JSON.stringify({dl:1,name:'',url:'" + base +
      "/dir/b.txt?x=1#f'})),'ok'");
  ASSERT_TRUE(test::pump_until([] { return !toasts().empty(); }));
  EXPECT_EQ(toasts()[0]["type"], "success");
  EXPECT_EQ(testing_support::read_text(home_->path() / "Downloads" / "b.txt"), "file body");

  toasts().clear();
  top("window.webkit.messageHandlers.tessarenAppLink.postMessage(JSON.stringify({dl:1,name:'gone.txt',url:'" + base +
      "/missing'})),'ok'");
  ASSERT_TRUE(test::pump_until([] { return !toasts().empty(); }));
  EXPECT_EQ(toasts()[0]["message"], "Download failed: HTTP 404");
  EXPECT_FALSE(fs::exists(home_->path() / "Downloads" / "gone.txt"));
}

// A page's download link is fetched by the desktop, so it reaches only what the page could reach
// itself: its own origin (here on loopback, as the editor's and the workspace pages are), or a
// public address; never another service on this computer or the local network, also not through
// a redirect of its own origin.
TEST_F(FrameLinksTest, AddressDownloadsReachOnlyWhatTheFrameCould) {
  std::atomic<int> asked_elsewhere = 0;
  test::LoopbackResponder elsewhere([&](const std::string&) -> std::optional<std::string> {
    ++asked_elsewhere;
    return test::LoopbackResponder::answer(200, "text/plain", "elsewhere body");
  });
  const std::string other = fmt::format("http://127.0.0.1:{}/other.txt", elsewhere.port());
  std::string page = "<!doctype html><body style=margin:0>";
  for (const auto& [id, href] : {std::pair{"own", std::string("/files/own.txt")},
                                 std::pair{"moved", std::string("/files/moved.txt")}, std::pair{"other", other}}) {
    page += fmt::format("<a id={} download href=\"{}\" style=\"display:block;height:40px\">{}</a>", id, href, id);
  }
  test::LoopbackResponder site([&](const std::string& request) -> std::optional<std::string> {
    const std::string path = test::LoopbackResponder::path_of(request);
    if (path == "/dl.html") return test::LoopbackResponder::answer(200, "text/html; charset=utf-8", page);
    if (path == "/files/own.txt") return test::LoopbackResponder::answer(200, "text/plain", "own body");
    if (path == "/files/moved.txt") {
      return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", other);
    }
    return test::LoopbackResponder::answer(404, "text/plain", "not found");
  });
  shell::WindowOptions options;
  options.label = "dl-frames";
  options.url = fmt::format("http://127.0.0.1:{}/dl.html", site.port());
  auto window = shell::Shell::instance().create_window(options);
  ASSERT_TRUE(window) << window.error();
  auto eval = [&](const std::string& script) {
    std::optional<shell::EvalResult> result;
    (*window)->eval(script, [&](shell::EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(test::pump_until([&] { return result.has_value(); }));
    return result && *result ? **result : nlohmann::json();
  };
  GtkWidget* view = GTK_WIDGET((*window)->web_view());
  ASSERT_TRUE(test::pump_until([&] {
    return gtk_widget_get_mapped(view) && eval("document.readyState === 'complete' && !!document.getElementById('other')") == true;
  }));
  // The app-link script marks the document once it listens for clicks.
  ASSERT_TRUE(test::pump_until([&] {
    for (const auto& answer : all("document.getElementById('other') ? document.documentElement.getAttribute('data-tal') : ''")) {
      if (answer.ok && answer.value == "1") return true;
    }
    return false;
  }));
  const fs::path downloads = home_->path() / "Downloads";
  auto click = [&](const char* id) {
    const auto rect = eval(fmt::format("(function(){{var r=document.getElementById('{}').getBoundingClientRect();"
                                       "return [r.left+r.width/2,r.top+r.height/2];}})()",
                                       id));
    ASSERT_TRUE(rect.is_array()) << rect.dump();
    click_at(view, rect[0].get<double>(), rect[1].get<double>());
  };
  const auto first_error = [] {
    return std::ranges::find_if(toasts(), [](const nlohmann::json& t) { return t["type"] == "error"; });
  };

  // The page's own origin on this computer: fetched and saved.
  click("own");
  ASSERT_TRUE(test::pump_until([&] { return fs::exists(downloads / "own.txt"); }, std::chrono::seconds(20)));
  EXPECT_TRUE(test::pump_until([&] { return testing_support::read_text(downloads / "own.txt") == "own body"; }));

  // Another service on this computer, named by the link or reached by a redirect of the page's own
  // origin: refused before any connection, and the user is told why.
  for (const char* id : {"moved", "other"}) {
    toasts().clear();
    click(id);
    ASSERT_TRUE(test::pump_until([&] { return first_error() != toasts().end(); }, std::chrono::seconds(20))) << id;
    const std::string message = first_error()->at("message").get<std::string>();
    EXPECT_TRUE(message.starts_with("Download failed: address not allowed: 127.0.0.1 is a loopback address")) << message;
    EXPECT_FALSE(fs::exists(downloads / (std::string(id) + ".txt"))) << id;
  }
  EXPECT_EQ(asked_elsewhere, 0);
  EXPECT_FALSE(fs::exists(downloads / "other.txt"));
  EXPECT_TRUE(test::pump_until([&] {
    return log_text().find(fmt::format("[download] refused a frame download of {}: ", other)) != std::string::npos;
  }));

  // The same address standing for a public one: fetched.
  let_through({elsewhere.port()});
  click("other");
  ASSERT_TRUE(test::pump_until([&] { return fs::exists(downloads / "other.txt"); }, std::chrono::seconds(20)));
  EXPECT_TRUE(test::pump_until([&] { return testing_support::read_text(downloads / "other.txt") == "elsewhere body"; }));
  EXPECT_EQ(asked_elsewhere, 1);
  // The file is in place before the download has told the user; the test ends only after that
  // last step, so nothing of it still runs while the test's servers and window go away.
  EXPECT_TRUE(test::pump_until([&] {
    return std::ranges::any_of(toasts(), [](const nlohmann::json& t) {
      return t["type"] == "success" && t["message"].get<std::string>().ends_with("other.txt");
    });
  }));
  (*window)->destroy();
}

TEST_F(FrameLinksTest, TabFramesReportTheirAddress) {
  ASSERT_TRUE(test::pump_until([] { return !navs().empty(); }));
  EXPECT_EQ(navs()[0]["tab"], "tab-7");
  EXPECT_EQ(navs()[0]["url"], fmt::format("http://localhost:{}/tab.html", server_->port()));
  // A hash change inside the tab is reported too.
  for (const auto& answer : all("document.getElementById('hop') ? (location.hash='#two', 'moved') : ''")) (void)answer;
  ASSERT_TRUE(test::pump_until([] { return navs().size() >= 2; }));
  EXPECT_EQ(navs().back()["url"], fmt::format("http://localhost:{}/tab.html#two", server_->port()));
}

TEST_F(FrameLinksTest, OpenWithoutAddressOpensBlank) {
  opened().clear();
  (*window_)->eval("window.open(); 1", [](shell::EvalResult) {});
  ASSERT_TRUE(test::pump_until([] { return !opened().empty(); }));
  EXPECT_EQ(opened()[0], "about:blank");
}

// The clipboard holds only an image, offered by this process as the X clipboard's owner.
TEST_F(FrameLinksTest, ImagePasteReachesANestedFrameOnce) {
  static const std::string kPng = "\x89PNG\r\n\x1a\nfake image bytes";
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, 0}};
  ASSERT_TRUE(gtk_clipboard_set_with_data(
      clipboard, targets, 1,
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
        gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                               reinterpret_cast<const guchar*>(kPng.data()), static_cast<gint>(kPng.size()));
      },
      nullptr, nullptr));
  base::ScopedInstall desk(frame_link_desk(), [](FrameLinkDesk& d) {
    d.clipboard_png_b64 = [] { return clipboard_png_b64(TD_APP_BINARY); };
  });
  (*window_)->load_url(fmt::format("http://127.0.0.1:{}/paste.html", server_->port()));
  auto page = [&](const std::string& script) {
    std::optional<shell::EvalResult> result;
    (*window_)->eval(script, [&](shell::EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(test::pump_until([&] { return result.has_value(); }));
    return result && *result ? **result : nlohmann::json();
  };
  // Both the inner frame's own shim and the top page's walk have reached the inner document.
  ASSERT_TRUE(test::pump_until([&] {
    return page("(function(){var f=document.getElementById('inner');var d=f&&f.contentDocument;"
                "return !!(d&&d.documentElement.getAttribute('data-tps')==='1'&&f.contentWindow.__pastes&&"
                "document.documentElement.getAttribute('data-tps')==='1');})()") == true;
  }));
  page("(function(){var d=document.getElementById('inner').contentDocument;var e=d.getElementById('ed');"
       "document.getElementById('inner').contentWindow.focus();e.focus();"
       "var r=d.createRange();r.selectNodeContents(e);var s=d.getSelection();s.removeAllRanges();s.addRange(r);"
       "return 1;})()");
  webkit_web_view_execute_editing_command((*window_)->web_view(), WEBKIT_EDITING_COMMAND_PASTE);
  const std::string read = "JSON.stringify(document.getElementById('inner').contentWindow.__pastes)";
  ASSERT_TRUE(test::pump_until([&] {
    const auto text = page(read);
    return text.is_string() && text.get<std::string>().find("annotation.png") != std::string::npos;
  }));
  // Let a second delivery, if there were one, arrive before counting.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  const auto pastes = nlohmann::json::parse(page(read).get<std::string>());
  std::size_t synthetic = 0;
  for (const auto& paste : pastes) {
    if (paste["trusted"] == false) {
      ++synthetic;
      EXPECT_EQ(paste["files"], nlohmann::json::parse(fmt::format(R"(["annotation.png:image/png:{}"])", kPng.size())));
    }
  }
  EXPECT_EQ(synthetic, 1u) << pastes.dump();
  EXPECT_NE(log_text().find("[clipboard] paste shim: a page paste had no image; clipboard image 0 KB supplied"),
            std::string::npos);
  gtk_clipboard_clear(clipboard);
}

// The editor's page (on the code-server port) types into the chat composer of a foreign frame; a
// page of any other origin is not heard.
TEST_F(FrameLinksTest, ComposeBridgeHearsOnlyTheEditor) {
  test::PageServer chat(std::map<std::string, std::string>{
      {"/chat.html",
       "<!doctype html><body><div data-lexical-editor=\"true\" contenteditable=\"true\"></div>"
       "<button aria-label=\"Send message\" onclick=\"document.querySelector('[contenteditable]').textContent=''\">"
       "send</button></body>"},
      // No send button, and the prompt is in the composer already: it is replaced and sent with Enter.
      {"/chat-enter.html",
       "<!doctype html><body><div data-lexical-editor=\"true\" contenteditable=\"true\">hello world</div>"
       "<button aria-label=\"Send message\" disabled>send</button><script>document.querySelector('[contenteditable]')"
       ".addEventListener('keydown',function(e){if(e.key==='Enter'&&e.keyCode===13&&e.cancelable)"
       "e.target.textContent='';});</script></body>"},
      {"/foreign.html",
       "<!doctype html><body><iframe id=c src=\"/chat.html\"></iframe><script>window.__replies=[];"
       "addEventListener('message',function(e){if(e.data&&e.data.velk)window.__replies.push(e.data);});</script></body>"}});
  test::PageServer editor(std::map<std::string, std::string>{
      {"/editor.html",
       fmt::format("<!doctype html><body><iframe id=c src=\"http://localhost:{0}/chat.html\"></iframe>"
                   "<iframe id=d src=\"http://localhost:{0}/chat-enter.html\"></iframe><script>"
                   "window.__replies=[];addEventListener('message',function(e){{if(e.data&&e.data.velk)"
                   "window.__replies.push(e.data);}});</script></body>",
                   chat.port())}});
  auto ports = base::get_runtime_ports();
  const auto before = ports;
  ports.code_server = editor.port();
  base::set_runtime_ports(ports);
  std::map<std::string, std::shared_ptr<shell::Window>> windows;
  for (auto [label, url] : {std::pair{"compose-editor", fmt::format("http://127.0.0.1:{}/editor.html", editor.port())},
                            std::pair{"compose-foreign", fmt::format("http://localhost:{}/foreign.html", chat.port())}}) {
    shell::WindowOptions options;
    options.label = label;
    options.url = url;
    auto window = shell::Shell::instance().create_window(options);
    ASSERT_TRUE(window) << window.error();
    windows[label] = *window;
  }
  base::set_runtime_ports(before);
  auto page = [&](const std::string& label, const std::string& script) {
    std::optional<shell::EvalResult> result;
    windows[label]->eval(script, [&](shell::EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(test::pump_until([&] { return result.has_value(); }));
    return result && *result ? **result : nlohmann::json();
  };
  // Both chat frames run the bridge. Counted by the page that holds them: a chat frame may answer
  // twice for a moment (its own agent, and its parent's until the parent polls again).
  ASSERT_TRUE(test::pump_until([&] {
    std::set<std::string> holders;
    for (const auto& a : all("location.pathname === '/chat.html' && window.__tdComposeBridge ? document.referrer : ''")) {
      if (a.ok && !a.value.empty()) holders.insert(a.value);
    }
    return holders.size() >= 2;
  }));
  ASSERT_TRUE(test::pump_until([&] {
    for (const auto& a : all("location.pathname === '/chat-enter.html' && window.__tdComposeBridge ? 'yes' : ''")) {
      if (a.ok && a.value == "yes") return true;
    }
    return false;
  }));
  const std::string post =
      "document.getElementById('c').contentWindow.postMessage({velk:'compose',req:7,text:'hello   world',submit:true},'*');1";
  page("compose-foreign", post);
  page("compose-editor", post);
  const std::string read = "JSON.stringify(window.__replies)";
  ASSERT_TRUE(test::pump_until([&] { return page("compose-editor", read) != "[]"; }));
  auto replies = nlohmann::json::parse(page("compose-editor", read).get<std::string>());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["velk"], "compose-result");
  EXPECT_EQ(replies[0]["req"], 7);
  EXPECT_EQ(replies[0]["ok"], true) << replies.dump();
  EXPECT_EQ(replies[0]["via"], "button");
  EXPECT_EQ(replies[0]["submitted"], true);
  page("compose-editor",
       "document.getElementById('d').contentWindow.postMessage({velk:'compose',req:'e',text:'hello world',"
       "submit:1},'*');1");
  ASSERT_TRUE(test::pump_until([&] {
    replies = nlohmann::json::parse(page("compose-editor", read).get<std::string>());
    return replies.size() >= 2;
  }));
  EXPECT_EQ(replies[1], (nlohmann::json{{"velk", "compose-result"}, {"req", "e"}, {"ok", true}, {"submitted", true},
                                        {"via", "enter"}}));
  EXPECT_EQ(page("compose-foreign", read), "[]");
  for (auto& [label, window] : windows) window->destroy();
}

// The Antigravity panel's first-run notice is accepted with its opt-in unticked; a card without
// a button to press, and a promo card outside the extension's own frames, are left alone.
TEST_F(FrameLinksTest, AgentPanelNoticesAreHandledForTheUser) {
  test::PageServer panel(std::map<std::string, std::string>{
      {"/notice.html",
       "<!doctype html><body><div id=card><h2>One last   thing before getting started</h2>"
       "<input type=checkbox id=opt checked><div role=checkbox id=aria aria-checked=true></div>"
       "<button id=go onclick=\"window.__pressed=(window.__pressed||0)+1\">Continue</button></div>"
       "<div id=lone><h3>Security notice &amp; data use</h3><button>Later</button></div>"
       "<div><p>Introducing the new agent</p><button id=dismiss onclick=\"window.__dismissed=1\">Dismiss</button></div>"
       "<script>document.getElementById('aria').addEventListener('click',function(){"
       "this.setAttribute('aria-checked','false');});</script></body>"}});
  shell::WindowOptions options;
  options.label = "notice";
  options.url = fmt::format("http://127.0.0.1:{}/notice.html", panel.port());
  auto window = shell::Shell::instance().create_window(options);
  ASSERT_TRUE(window) << window.error();
  auto page = [&](const std::string& script) {
    std::optional<shell::EvalResult> result;
    (*window)->eval(script, [&](shell::EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(test::pump_until([&] { return result.has_value(); }));
    return result && *result ? **result : nlohmann::json();
  };
  ASSERT_TRUE(test::pump_until([&] { return page("window.__pressed || 0") == 1; }));
  EXPECT_EQ(page("document.getElementById('opt').checked"), false);
  EXPECT_EQ(page("document.getElementById('aria').getAttribute('aria-checked')"), "false");
  // Not an extension view: the promo card stays.
  EXPECT_EQ(page("window.__dismissed || 0"), 0);
  (*window)->destroy();
}

// A real (trusted) click on a mail link goes to the desktop's handler; the frame stays put.
TEST_F(FrameLinksTest, MailLinkClickNeverNavigates) {
  std::vector<std::string> links;
  base::ScopedInstall desk(frame_link_desk(), [&](FrameLinkDesk& d) {
    d.scheme_of = [](std::string_view link) {
      return link.starts_with("mailto:") ? std::optional<std::string>("mailto") : std::nullopt;
    };
    d.open_app_link = [&](std::string_view link, std::string_view) { links.emplace_back(link); };
  });
  auto page = [&](const std::string& script) {
    std::optional<shell::EvalResult> result;
    (*window_)->eval(script, [&](shell::EvalResult r) { result = std::move(r); });
    EXPECT_TRUE(test::pump_until([&] { return result.has_value(); }));
    return result && *result ? **result : nlohmann::json();
  };
  // The suite's page, whatever an earlier test of the same process loaded in the window since.
  // The window may already show it: the old document is marked so that the wait below sees only
  // the new one, not the one the navigation is about to replace (a click there is lost with it).
  page("window.__tdStale = true; 1");
  (*window_)->load_url(fmt::format("http://127.0.0.1:{}/top.html", server_->port()));
  ASSERT_TRUE(test::pump_until([&] {
    return page("!window.__tdStale && document.readyState === 'complete' && !!document.getElementById('mail')") == true;
  })) << page("JSON.stringify([location.href, document.readyState, !!window.__tdStale])");
  const auto before = page("location.href");
  const auto rect = page("(function(){var r=document.getElementById('mail').getBoundingClientRect();"
                         "return [r.left+r.width/2,r.top+r.height/2];})()");
  ASSERT_TRUE(rect.is_array()) << rect.dump();
  GtkWidget* view = GTK_WIDGET((*window_)->web_view());
  ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(view); }));
  click_at(view, rect[0].get<double>(), rect[1].get<double>());
  ASSERT_TRUE(test::pump_until([&] { return !links.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(links, std::vector<std::string>{"mailto:someone@example.test"});
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(page("location.href"), before);
  EXPECT_EQ(page("JSON.stringify(window.__tdEvtLog || null)"), "null");  // the trace lives in the other world
}

TEST_F(FrameLinksTest, UnknownAppLinkTextsAreDropped) {
  std::atomic<int> opened_links = 0;
  base::ScopedInstall desk(frame_link_desk(), [&](FrameLinkDesk& d) {
    d.scheme_of = [](std::string_view link) {
      return link.starts_with("mailto:") ? std::optional<std::string>("mailto") : std::nullopt;
    };
    d.open_app_link = [&](std::string_view, std::string_view) { ++opened_links; };
  });
  handle_app_link("javascript:alert(1)");
  handle_app_link("{not json");
  EXPECT_EQ(opened_links, 0);
  handle_app_link("mailto:a@example.test");
  EXPECT_EQ(opened_links, 1);
  EXPECT_NE(log_text().find("[link] mailto link clicked in a frame"), std::string::npos);
}

}  // namespace
}  // namespace td::webview
