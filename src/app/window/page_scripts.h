#pragma once

// The main window's page scripts, embedded from src/app/scripts/. Each is one function expression
// taking one JSON argument; callers run it through shell::script_call.

#include <string_view>

namespace td::app {

// {name, detail}: a CustomEvent named `name` on the page's window.
std::string_view page_event_script();
// {zoom}: the page's zoom level, unless the page already has one.
std::string_view zoom_init_script();
// {zoom}: a new zoom level in window.__tdZoom and a "td-zoom" event with it.
std::string_view zoom_change_script();

}  // namespace td::app
