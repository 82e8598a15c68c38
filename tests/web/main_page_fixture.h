#pragma once

// The main page of the page build in a real web view, with the layout API of the reverse proxy
// answered by a stand-in and the control API by the loopback server of the built-pages fixture.

#include <string>

#include "web/built_pages_fixture.h"
#include "web/fake_layout_proxy.h"

namespace td::shell::web_test {

// Every tab of the page as the checks read it: pane, name, selection, close control, frame address.
constexpr const char* kTabs = R"JS(JSON.stringify([...document.querySelectorAll('.panel-wrapper')].flatMap((pane) =>
  [...pane.querySelectorAll('[role=tab]')].map((t) => {
    const portal = document.querySelector('[data-portal-tab="' + t.dataset.tabId + '"]');
    const frame = portal && portal.querySelector('iframe');
    return {pane: pane.dataset.panelId, id: t.dataset.tabId, name: t.querySelector('.td-tab-name').textContent,
            selected: t.getAttribute('aria-selected') === 'true', closable: !!t.querySelector('.td-tab-close'),
            frame: frame ? frame.src : null, alert: t.classList.contains('td-tab--alert')};
  }))))JS";

class MainPageTest : public BuiltPagesTest {
 protected:
  void SetUp() override {
    BuiltPagesTest::SetUp();
    scripted["get_ports"] = [this](const json&) -> Scripted {
      return json{{"code_server", server.port()}, {"proxy", proxy.port()}, {"control", server.port()}, {"cdp", 1},
                  {"hostname", "tessaren.localhost"}};
    };
    scripted["get_container_status"] = [](const json&) -> Scripted {
      return json{{"runtime_available", true}, {"workspace_installed", true}, {"container_exists", true},
                  {"container_running", true}};
    };
    scripted["get_editor_last_folder"] = [](const json&) -> Scripted { return nullptr; };
    server.set_answer("GET /workspace/health", R"({"editor_front":true,"editor_will_load":true})");
    server.set_answer("GET /webview/frames", R"({"off_web":[]})");
    server.set_answer("GET /agents/setup-state", R"({"done":true})");
    // This control API has no tab route (the program's adds the tab to the proxy's layout, which
    // the stand-in proxy here does not share): the page puts its tabs in itself.
    server.set_answer("POST /workspace/tabs", R"({"error":"Not found"})", 404);
  }

  // The main page once its panes are drawn.
  std::shared_ptr<Window> main_page() {
    auto window = open("/");
    if (!window) return nullptr;
    page_state(*window);
    EXPECT_TRUE(pump_until([&] { return !tabs(*window).empty(); })) << "no tabs shown";
    return window;
  }

  json tabs(Window& window) {
    auto v = eval(window, kTabs);
    auto list = v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json::array();
    return list.is_array() ? list : json::array();
  }

  json tab_named(Window& window, const std::string& name) {
    for (const auto& t : tabs(window)) {
      if (t["name"] == name) return t;
    }
    return nullptr;
  }

  // Waits until the page's tabs satisfy the condition; the last list.
  json wait_tabs(Window& window, const std::function<bool(const json&)>& cond,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    json list;
    EXPECT_TRUE(pump_until(
        [&] {
          list = tabs(window);
          return cond(list);
        },
        limit))
        << list.dump();
    return list;
  }

  // Bodies of the page's posts to one control route.
  std::vector<json> posts_to(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : server.requests()) {
      if (r.line.starts_with("POST " + path + " ")) out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }

  // Text of a part of the page, or "" when it is not there.
  std::string text(Window& window, const std::string& selector) {
    auto v = eval(window, "(() => { const el = document.querySelector(" + json(selector).dump() +
                              "); return el ? el.innerText : ''; })()");
    return v && v->is_string() ? v->get<std::string>() : "";
  }

  bool wait_text(Window& window, const std::string& selector, const std::string& part) {
    return pump_until([&] { return text(window, selector).find(part) != std::string::npos; });
  }

  bool reported(const std::string& part) const {
    for (const auto& r : reports) {
      if (r.find(part) != std::string::npos) return true;
    }
    return false;
  }

  FakeLayoutProxy proxy;
};

}  // namespace td::shell::web_test
