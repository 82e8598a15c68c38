#include "shell/shell.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/log.h"
#include "shell/app_config.h"
#include "shell/main_thread.h"
#include "shell/origins.h"
#include "shell/restart.h"
#include "shell/shell_impl.h"
#include "shell/view_load.h"

namespace td::shell {

namespace fs = std::filesystem;

std::string random_token() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Shell& Shell::instance() {
  // Never destroyed: GTK objects must not be torn down after the loop's process has ended.
  static Shell* shell = new Shell();
  return *shell;
}

Shell::Shell() : impl_(std::make_unique<Impl>()) {}
Shell::~Shell() = default;

namespace {

void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);

}  // namespace

std::expected<void, std::string> Shell::init(const ShellOptions& options) {
  if (impl_->initialized) return {};
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open the display (DISPLAY={})", display ? display : ""));
  }
  mark_main_thread();
  impl_->assets = options.assets ? options.assets : &embedded_assets();
  impl_->policy = options.content_security_policy.empty() ? std::string(app_config().content_security_policy)
                                                          : options.content_security_policy;
  ensure_private_dir(options.data_dir);
  ensure_private_dir(options.cache_dir);
  GObjectPtr<WebKitWebsiteDataManager> manager(
      webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(), "base-cache-directory",
                                      options.cache_dir.c_str(), nullptr));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                               (options.data_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  impl_->context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  register_app_scheme(*impl_);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  g_signal_connect(impl_->context.get(), "download-started", G_CALLBACK(on_download_started), impl_.get());
  impl_->initialized = true;
  return {};
}

bool Shell::initialized() const { return impl_->initialized; }

void Shell::add_trusted_origin(std::string origin) {
  if (auto normal = origin_of(origin)) impl_->trusted_origins.push_back(std::move(*normal));
}

bool Shell::is_trusted_origin(std::string_view origin) const {
  const auto normal = origin_of(origin);
  if (!normal) return false;
  if (is_shell_page_origin(*normal)) return true;
  return std::find(impl_->trusted_origins.begin(), impl_->trusted_origins.end(), *normal) !=
         impl_->trusted_origins.end();
}

void Shell::set_invoke_handler(InvokeHandler handler) { impl_->invoke_handler = std::move(handler); }

void Shell::set_capability_check(CapabilityCheck check) { impl_->capability_check = std::move(check); }

void Shell::add_plugin(Plugin plugin) { impl_->plugins.push_back(std::move(plugin)); }

std::expected<std::shared_ptr<Window>, std::string> Shell::create_window(const WindowOptions& options) {
  expect_main_thread();
  if (!impl_->initialized) return std::unexpected("the shell is not initialised");
  return impl_->build_window(options, nullptr);
}

std::shared_ptr<Window> Shell::window(std::string_view label) const {
  expect_main_thread();
  const auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second->window;
}

std::vector<std::string> Shell::window_labels() const {
  expect_main_thread();
  std::vector<std::string> labels;
  for (const auto& [label, entry] : impl_->windows) labels.push_back(label);
  return labels;
}

std::optional<MonitorInfo> Shell::primary_monitor() const {
  expect_main_thread();
  GdkMonitor* monitor = primary_gdk_monitor();
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  MonitorInfo info;
  info.work_area_origin = {static_cast<double>(area.x), static_cast<double>(area.y)};
  info.work_area = {static_cast<double>(area.width), static_cast<double>(area.height)};
  info.scale = gdk_monitor_get_scale_factor(monitor);
  return info;
}

ListenerId Shell::listen(std::string event, EventListener listener) {
  std::lock_guard lock(impl_->listeners_mutex);
  const ListenerId id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void Shell::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.erase(id);
}

void Shell::emit(std::string_view event, const nlohmann::json& payload) {
  post_to_main([impl = impl_.get(), e = AppEvent{std::string(event), payload, {}}] { impl->dispatch_event({}, e); });
}

void Shell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  post_to_main([impl = impl_.get(), target = std::string(label), e = AppEvent{std::string(event), payload, {}}] {
    impl->dispatch_event(target, e);
  });
}

void Shell::Impl::dispatch_event(std::string_view target, const AppEvent& event) {
  std::vector<EventListener> matching;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& [id, listener] : listeners) {
      if (listener.first == event.name) matching.push_back(listener.second);
    }
  }
  for (const auto& listener : matching) {
    try {
      listener(event);
    } catch (const std::exception& e) {
      base::log("[shell] listener of {} failed: {}", event.name, e.what());
    }
  }
  // Copy first: a page may close its window while receiving.
  std::vector<std::shared_ptr<Window>> targets;
  for (const auto& [label, entry] : windows) {
    if (target.empty() || label == target) targets.push_back(entry->window);
  }
  for (const auto& window : targets) send_event_to_page(*window, event);
}

void Shell::set_restart_args(std::vector<std::string> args) {
  std::lock_guard lock(impl_->restart_mutex);
  impl_->restart_args = std::move(args);
}

void Shell::Impl::deliver(const RunEvent& event) {
  if (!on_run_event) return;
  try {
    on_run_event(event);
  } catch (const std::exception& e) {
    base::log("[shell] run-event handler failed: {}", e.what());
  }
}

void Shell::Impl::begin_exit(int code, bool restart_after) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  restart = restart_after;
  deliver({RunEventKind::exit_requested, code});
  std::vector<std::shared_ptr<Window>> open;
  for (const auto& [label, entry] : windows) open.push_back(entry->window);
  for (const auto& window : open) window->destroy();
  deliver({RunEventKind::exit, code});
  if (running) gtk_main_quit();
}

void Shell::request_exit(int code) {
  post_to_main([impl = impl_.get(), code] { impl->begin_exit(code, false); });
}

void Shell::request_restart() {
  post_to_main([impl = impl_.get()] { impl->begin_exit(0, true); });
}

void Shell::Impl::window_destroyed(WindowEntry* entry) {
  const std::string label = entry->window->label();
  if (WebKitWebView* view = entry->window->web_view()) g_signal_handlers_disconnect_by_data(view, entry);
  entry->window->forget();
  windows.erase(label);
  if (exiting || !windows.empty()) return;
  // The last window closed: the application ends, unless a new window appears meanwhile (a
  // window being re-created).
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Shell::Impl*>(data);
        if (impl->windows.empty() && !impl->exiting) {
          base::log("[shell] last window closed; exiting");
          impl->begin_exit(0, false);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

int Shell::run(std::function<void()> on_ready, std::function<void(const RunEvent&)> on_run_event) {
  expect_main_thread();
  impl_->on_run_event = std::move(on_run_event);
  auto* ready = new std::function<void()>(std::move(on_ready));
  impl_->running = true;
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto& fn = *static_cast<std::function<void()>*>(data);
        if (fn) {
          try {
            fn();
          } catch (const std::exception& e) {
            base::log("[shell] ready callback failed: {}", e.what());
          }
        }
        Shell::instance().impl_->deliver({RunEventKind::ready, 0});
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (!impl_->exiting) gtk_main();
  impl_->running = false;
  if (impl_->restart) {
    std::vector<std::string> args;
    {
      std::lock_guard lock(impl_->restart_mutex);
      args = impl_->restart_args;
    }
    const auto error = restart_process(args);
    base::log("[shell] restart failed: {}", error);
    return 1;
  }
  return impl_->exit_code;
}

WindowEntry* Shell::Impl::entry_by_token(std::string_view token) const {
  if (token.empty()) return nullptr;
  for (const auto& [label, entry] : windows) {
    if (entry->token == token) return entry.get();
  }
  return nullptr;
}

WindowEntry* Shell::Impl::entry_by_view(WebKitWebView* view) const {
  for (const auto& [label, entry] : windows) {
    if (entry->window->web_view() == view) return entry.get();
  }
  return nullptr;
}

// ---- window construction and the web view's policies ----

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !entry->options.on_navigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (entry->options.on_navigation(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->options.on_new_window) return nullptr;
  NewWindowRequest request;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  request.url = uri ? uri : "";
  const char* opener = webkit_web_view_get_uri(view);
  request.opener_url = opener ? opener : "";
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  const NewWindowDecision decision = entry->options.on_new_window(request);
  if (!decision.create) return nullptr;
  auto built = entry->impl->build_window(*decision.create, view);
  if (!built) {
    base::log("[shell] popup window {} could not be built: {}", decision.create->label, built.error());
    return nullptr;
  }
  return GTK_WIDGET((*built)->web_view());
}

void on_ready_to_show(WebKitWebView*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (entry->options.visible) entry->window->show();
}

void on_web_view_close(WebKitWebView*, gpointer data) {
  // window.close() from the page of a window that a page opened.
  static_cast<WindowEntry*>(data)->window->destroy();
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->impl->window_destroyed(entry);
}

WindowEntry* download_entry(WebKitDownload* download) {
  auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(download), "td-shell"));
  WebKitWebView* view = webkit_download_get_web_view(download);
  return impl && view ? impl->entry_by_view(view) : nullptr;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  WindowEntry* entry = download_entry(download);
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path folder = dir ? fs::path(dir) : fs::path(g_get_home_dir()) / "Downloads";
  std::string name = suggested && *suggested ? fs::path(suggested).filename().string() : "download";
  if (name.empty() || name == "." || name == "..") name = "download";
  const fs::path destination = folder / name;
  DownloadEvent event{DownloadEvent::Kind::requested, download_url(download), destination.string(), false};
  if (entry && entry->options.on_download && !entry->options.on_download(event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  GCharPtr uri(g_filename_to_uri(destination.c_str(), nullptr, nullptr));
  if (uri) webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), "td-failed", GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer) {
  WindowEntry* entry = download_entry(download);
  if (!entry || !entry->options.on_download) return;
  const bool failed = g_object_get_data(G_OBJECT(download), "td-failed") != nullptr;
  std::string path;
  if (const char* uri = webkit_download_get_destination(download); uri && !failed) {
    GCharPtr file(g_filename_from_uri(uri, nullptr, nullptr));
    if (file) path = file.get();
  }
  entry->options.on_download({DownloadEvent::Kind::finished, download_url(download), path, !failed});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_object_set_data(G_OBJECT(download), "td-shell", data);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace

std::expected<std::shared_ptr<Window>, std::string> Shell::Impl::build_window(const WindowOptions& options,
                                                                            WebKitWebView* related) {
  if (options.label.empty()) return std::unexpected("a window needs a label");
  if (windows.contains(options.label)) {
    return std::unexpected(fmt::format("a window labelled {} already exists", options.label));
  }
  auto entry = std::make_unique<WindowEntry>();
  entry->options = options;
  entry->token = random_token();
  entry->impl = this;
  const std::string webview_label = options.webview_label.empty() ? options.label : options.webview_label;

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  connect_bridge(*this, content.get());

  WebKitWebView* view = nullptr;
  if (related) {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        content.get(), nullptr));
  } else {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                        content.get(), nullptr));
  }
  if (!view) return std::unexpected(std::string(Shell::kWebViewNotCreated));
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(options.inner_size.width),
                              static_cast<int>(options.inner_size.height));
  gtk_window_set_resizable(window, options.resizable);
  gtk_window_set_decorated(window, options.decorations);
  if (options.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_inner_size->width);
    hints.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // In a vertical box, so that the panel layer can wrap the web view in an overlay in its place.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  entry->window = std::make_shared<Window>(options.label, webview_label, window, view);
  WindowEntry* raw = entry.get();
  windows.emplace(options.label, std::move(entry));

  // The bridge script needs the entry's token, so it is added once the entry exists.
  WebKitUserScript* bridge =
      webkit_user_script_new(bridge_script(*this, *raw).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);
  if (!options.init_script.empty()) {
    WebKitUserScript* init =
        webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), init);
    webkit_user_script_unref(init);
  }

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), raw);

  for (const auto& plugin : plugins) {
    if (!plugin.on_webview_created) continue;
    try {
      plugin.on_webview_created(*raw->window);
    } catch (const std::exception& e) {
      base::log("[shell] plugin {} failed on {}: {}", plugin.name, options.label, e.what());
    }
  }

  if (related) {
    // The opener's request loads the page; the window appears when the engine says it is ready.
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), raw);
    gtk_widget_show(GTK_WIDGET(view));
  } else {
    if (!options.url.empty()) load_in_view(view, options.url);
    if (options.visible) {
      gtk_widget_show_all(GTK_WIDGET(window));
    } else {
      gtk_widget_show(GTK_WIDGET(view));
    }
  }
  if (options.maximized) gtk_window_maximize(window);
  return raw->window;
}

}  // namespace td::shell
