#pragma once

// Web views of the application's own beside a window's web view: a standalone window's tabs below
// its bar, the panels laid over the main window's page, the stacking probe. Each shares the web
// context (cookies, storage) of the window it is made beside, and gets the set-up every web view
// of the application gets; none has the page bridge, since they show pages of any origin.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/window.h"
#include "webview/window/panel_layer.h"

namespace td::webview {

struct ChildViewOptions {
  // Colour behind the page until it paints.
  shell::Color background{18.0 / 255, 24.0 / 255, 31.0 / 255, 1};
  // Page scripts run at document start: in the top frame only, or in every frame.
  struct Script {
    std::string source;
    bool all_frames = false;
  };
  std::vector<Script> scripts{};
  // Handlers of the page's window.webkit.messageHandlers.<name>.postMessage(value), with the value
  // as JSON.
  std::vector<std::pair<std::string, std::function<void(const nlohmann::json& value)>>> messages{};
  // The page's title changed (not called while it has none), with the view's address.
  std::function<void(std::string_view title, std::string_view uri)> on_title{};
  // The view's address changed (not called while it has none).
  std::function<void(std::string_view uri)> on_uri{};
  // A load finished.
  std::function<void()> on_load_finished{};
  // False: a bare view, with neither the frame bus nor the permission rule nor the background.
  // True: it rides on the frame bus of the window it sits beside (when that one has one).
  bool application_setup = true;
};

class ChildView {
 public:
  // A view beside the window's web view; none when the window has no web view or the engine
  // makes none.
  static std::unique_ptr<ChildView> create(const shell::Window& beside, ChildViewOptions options);
  // Destroys the view, unless its window took it along already.
  ~ChildView();
  ChildView(const ChildView&) = delete;
  ChildView& operator=(const ChildView&) = delete;

  // Whether the view is still there (a closed window destroys the views in it).
  bool alive() const { return view_ != nullptr; }

  void load(std::string_view url);
  // Runs the script in the top frame, answer unread.
  void run_script(std::string_view script);
  std::string uri() const;
  std::string title() const;
  void show();
  void hide();

  // Packs the view below a bar window's bar, taking the height left; it is then shown and hidden
  // by show() and hide() alone, whatever shows its window.
  void add_to_bar_window(shell::Window& window);
  // Puts the view over the main window's page at the rectangle (logical pixels), once the page
  // has the panel overlay (wrap_main).
  void place_over_page(const shell::Window& main_window, double x, double y, double width, double height);
  // The rectangle place_over_page() last gave it.
  std::optional<PanelRect> placed_rect() const;

  // The engine's view, for tests.
  WebKitWebView* web_view() const { return view_; }

  struct Handlers;
  // Internal: the window destroyed the view.
  void forget_view();

 private:
  ChildView() = default;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Handlers> handlers_;
};

// A window whose own web view is a bar of a fixed height at the top, over the tab views added to
// it; the bar keeps its height however the window is sized, and is shown and hidden by
// set_bar_shown() alone.
void make_bar_window(shell::Window& window, int bar_height, shell::Color bar_background);
// Shows the window and the box that holds the bar and the tabs, the bar as asked.
void show_bar_window(shell::Window& window, bool bar_shown);
void set_bar_shown(shell::Window& window, bool shown);

// Whether the panel overlay is in place over the main window's page.
bool has_panel_overlay(const shell::Window& main_window);

}  // namespace td::webview
