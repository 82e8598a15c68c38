#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The native objects, for the web view layer (webview/) and the shell itself; every other folder
// goes through the calls below.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace td::shell {

struct Size {
  double width = 0;
  double height = 0;
};

struct Position {
  double x = 0;
  double y = 0;
};

// A web view's request to open a new window (window.open, target=_blank).
struct NewWindowRequest {
  std::string url{};
  // WebKitGTK tells the requested size and position only once a new view exists, so the shell
  // cannot report them when it is asked; they stay empty.
  std::optional<Size> size{};
  std::optional<Position> position{};
  std::string opener_url{};
  bool user_gesture = false;
};

struct WindowOptions;

// What the new-window handler decides: nothing opens, or a window built from these options
// (its web view becomes the one the page's request opened).
struct NewWindowDecision {
  std::shared_ptr<WindowOptions> create{};  // empty: deny
};

struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url{};
  std::string destination{};  // requested: the proposed path; finished: the saved path, or empty
  bool success = false;     // finished only
};

// A key pressed in the native window: the key's name as the toolkit spells it ("plus", "F11",
// "Escape"; empty when it has none) and the Ctrl, Shift and Alt modifiers.
struct PressedKey {
  std::string key{};
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
};

// The native window's place and size as the window system reports a change of them.
struct WindowFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A colour, each part from 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

using EvalResult = std::expected<nlohmann::json, std::string>;
using EvalCallback = std::function<void(EvalResult)>;

struct WindowOptions {
  std::string label{};
  std::string webview_label{};  // empty: the window's label
  std::string url{};          // an embedded page (app_url("/...")) or any address
  std::string title{};
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size{};
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool center = true;
  bool maximized = false;
  // Page script injected at document start into the top frame only.
  std::string init_script{};
  // Answers whether the web view may navigate to a URL; unset: everything is allowed.
  std::function<bool(std::string_view url)> on_navigation{};
  // Decides window.open and links with a target; unset: nothing opens.
  std::function<NewWindowDecision(const NewWindowRequest&)> on_new_window{};
  // Sees downloads; for `requested` it answers whether the download goes ahead.
  std::function<bool(const DownloadEvent&)> on_download{};
};

// A window of the shell with its one web view, registered under its label. Main thread only.
// A handle outlives its window safely: once the window is gone every call does nothing and
// queries answer their empty value.
class Window {
 public:
  const std::string& label() const { return label_; }
  const std::string& webview_label() const { return webview_label_; }
  bool alive() const { return window_ != nullptr; }
  bool has_web_view() const { return web_view_ != nullptr; }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

  void show();
  void hide();
  // Un-minimises, shows and gives the window the input focus.
  void focus();
  // Brings the window in front of every other program's: un-minimises, shows, keeps it above the
  // others for a moment, gives it the focus and lets it stack normally again.
  void force_foreground();
  void unminimize();
  // Un-minimises and shows the window and, unless it already has the focus, marks it as asking
  // for the user's attention (the task bar's blinking), without taking the focus from another
  // program; the mark goes when the window gains the focus.
  void request_attention();
  bool wants_attention() const;
  void minimize();
  void maximize();
  void unmaximize();
  void set_fullscreen(bool on);
  // Asks the window to close, as its close button does (handlers may keep it).
  void close();
  // Closes without asking.
  void destroy();

  bool is_visible() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_fullscreen() const;
  bool is_focused() const;

  void set_title(std::string_view title);
  std::string title() const;
  void set_position(Position position);
  std::optional<Position> position() const;
  void set_inner_size(Size size);
  std::optional<Size> inner_size() const;
  std::expected<void, std::string> set_icon_png(std::string_view png_bytes);
  void set_zoom(double factor);
  double zoom() const;
  // Starts moving the window with the pointer (for pages that draw their own title bar).
  void start_dragging();
  // Device pixels per logical pixel of the window's monitor (1 once the window is gone).
  int scale_factor() const;
  // The colour of the window and of its web view behind the page.
  void set_background(Color color);
  // Lets the page's scripts open windows without a user gesture (they still reach on_new_window).
  void allow_scripted_windows();
  void stop_loading();
  // Opens the web inspector of the window's web view.
  void show_inspector();
  // Closes the web inspector when one is open on the web view; whether one was.
  bool close_inspector();

  // Handlers of what the native window and its web view report, kept for the window's life and
  // called on the main thread in the order they were added.
  // A key press; true consumes the key.
  void on_key_press(std::function<bool(const PressedKey&)> handler);
  // A change of the window's place or size.
  void on_frame_change(std::function<void(const WindowFrame&)> handler);
  // A close request (the close button, the window manager); true keeps the window open.
  void on_close_request(std::function<bool()> handler);
  // The native window is being destroyed.
  void on_destroy(std::function<void()> handler);
  // The window gained (true) or lost (false) the input focus.
  void on_focus_change(std::function<void(bool focused)> handler);
  // The page's title changed (not called while the page has none).
  void on_page_title(std::function<void(std::string_view title)> handler);
  // The page asked to close its window (window.close()).
  void on_page_close(std::function<void()> handler);
  // A top-frame load started for the address; true stops it, and the page it would have replaced
  // stays (no error page either, when the load failed before the stop reached it).
  void on_load_start(std::function<bool(std::string_view uri)> handler);

  void load_url(std::string_view url);
  std::string url() const;
  // Evaluates script in the top frame's page world; the result is the completion value as JSON
  // (undefined becomes null).
  void eval(std::string_view script, EvalCallback done);

  // Internal: created by the shell.
  Window(std::string label, std::string webview_label, GtkWindow* window, WebKitWebView* web_view);
  void forget();  // the native window is gone

 private:
  std::string label_;
  std::string webview_label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  bool clears_attention_ = false;
};

}  // namespace td::shell
