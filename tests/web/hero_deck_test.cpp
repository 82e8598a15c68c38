// The hero deck's preview page of the page build in a real WebKitGTK web view, its pictures from a
// loopback stand-in for the wiki service: every app listed and made ready, an exit held and
// released, and the static billboard where the page has no WebGL (needs a display). Whether the
// display gives WebGL is the display's business: the checks follow what the deck reports.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "web/built_pages_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// A small PNG in one colour: the hero picture the stand-in serves for every app.
std::string hero_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 160, 100);
  gdk_pixbuf_fill(pixbuf, 0x3a8fd8ff);
  gchar* data = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::string png = saved ? std::string(data, size) : std::string();
  g_free(data);
  return png;
}

constexpr const char* kDeckState =
    "JSON.stringify((() => { const d = document.querySelector('hero-deck'); return d && d.deckState ? "
    "{...d.deckState(), apps: window.__heroDeckApps(), errors: window.__heroPreviewErrors || [], "
    "bill: (() => { const b = d.shadowRoot.querySelector('.bill'); return {shown: !b.classList.contains('hidden'), "
    "src: b.getAttribute('src') || ''}; })(), "
    "canvasOff: d.shadowRoot.querySelector('canvas').classList.contains('off')} : null; })())";

class HeroDeckTest : public BuiltPagesTest {
 protected:
  void SetUp() override {
    BuiltPagesTest::SetUp();
    png = hero_png();
    ASSERT_FALSE(png.empty());
    server.set_answer("GET /api/v1/pages/", R"({"url":"/img/hero.png"})");
    server.set_answer("GET /img/hero.png", png);
  }

  std::string wiki() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  json deck(Window& window) {
    auto text = eval(window, kDeckState);
    if (!text || !text->is_string()) return nullptr;
    return json::parse(text->get<std::string>(), nullptr, false);
  }

  // Waits until the deck's state satisfies `ok`; the last state seen, for the failure message.
  json wait_deck(Window& window, const std::function<bool(const json&)>& ok, const std::string& what) {
    json state;
    const bool seen = pump_until([&] {
      state = deck(window);
      return state.is_object() && ok(state);
    });
    EXPECT_TRUE(seen) << what << "; last state: " << state.dump();
    return state;
  }

  static bool all_ready(const json& s) {
    if (!s["apps"].is_array() || s["apps"].size() != 11) return false;
    for (const auto& app : s["apps"]) {
      if (!app.contains("slug") || app["ready"] != true) return false;
    }
    return true;
  }

  std::string png;
};

TEST_F(HeroDeckTest, ThePreviewListsEveryAppReadyAndHoldsAnExitUntilReleased) {
  auto window = open("/herodeck-preview.html?wiki=" + wiki());
  ASSERT_TRUE(window);

  // Before the pictures arrive every app is listed, none ready.
  json s = wait_deck(*window, [](const json& st) { return st["apps"].is_array(); }, "the deck never appeared");
  ASSERT_EQ(s["apps"].size(), 11u);
  EXPECT_EQ(s["apps"][0]["slug"], "dock");

  s = wait_deck(*window, all_ready, "not every app became ready");
  // The stage decides (it paints, or it falls back to the billboard); either is a working deck.
  s = wait_deck(
      *window, [](const json& st) { return st["fallback"] == true || st["watchdog"] != "pending"; },
      "the deck never settled on the stage or the billboard");
  const bool billboard = s["fallback"] == true;
  std::printf("hero deck on this display: %s\n", billboard ? ("billboard: " + s["reason"].get<std::string>()).c_str()
                                                              : ("stage, watchdog " + s["watchdog"].dump()).c_str());
  if (billboard) {
    EXPECT_TRUE(s["bill"]["shown"] == true && s["canvasOff"] == true) << s.dump();
  } else {
    EXPECT_EQ(s["canvasOff"], false);
    EXPECT_TRUE(s["stage"].is_object()) << s.dump();
  }

  // Held: frozen at that progress, and the deck's rest time stands still.
  ASSERT_TRUE(eval(*window, "document.querySelector('hero-deck').fxHold('burn', 0.5), 1"));
  s = deck(*window);
  EXPECT_EQ(s["frozen"], true);
  EXPECT_EQ(s["held"], (json{{"kind", "burn"}, {"progress", 0.5}}));
  if (!billboard) {
    EXPECT_EQ(s["stage"]["effect"], (json{{"kind", "burn"}, {"held", 0.5}})) << s.dump();
    EXPECT_EQ(s["stage"]["slabVisible"], false);
  }
  const json rested = s["rested"];
  const json index = s["i"];
  page_clock(*window, 700);
  s = deck(*window);
  EXPECT_EQ(s["rested"], rested);
  EXPECT_EQ(s["i"], index);
  EXPECT_EQ(s["transitioning"], false);

  ASSERT_TRUE(eval(*window, "document.querySelector('hero-deck').fxRelease(), 1"));
  s = deck(*window);
  EXPECT_EQ(s["frozen"], false);
  EXPECT_TRUE(s["held"].is_null());
  if (!billboard) {
    EXPECT_TRUE(s["stage"]["effect"].is_null()) << s.dump();
    EXPECT_EQ(s["stage"]["slabVisible"], true);
  }
  EXPECT_EQ(s["errors"], json::array());

  // The pictures came from the wiki stand-in, each with a cache breaker.
  bool asked_hero = false, asked_image = false;
  for (const auto& r : server.requests()) {
    asked_hero |= r.line.starts_with("GET /api/v1/pages/velk/dock/hero ");
    asked_image |= r.line.starts_with("GET /img/hero.png?cb=");
  }
  EXPECT_TRUE(asked_hero);
  EXPECT_TRUE(asked_image);
}

TEST_F(HeroDeckTest, WithoutWebGLADeckShowsTheBillboardAndCyclesThroughTheReadyApps) {
  auto window = open("/herodeck-preview.html?wiki=" + wiki());
  ASSERT_TRUE(window);
  wait_deck(*window, [](const json& st) { return st["apps"].is_array(); }, "the deck never appeared");

  // From now on the page has no WebGL: the deck made afresh finds none.
  ASSERT_TRUE(eval(*window, R"JS((() => {
    const get = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return /webgl/i.test(String(kind)) ? null : get.call(this, kind, ...rest);
    };
    document.querySelector('hero-deck').remove();
    const d = document.createElement('hero-deck');
    d.setAttribute('start', '2');
    d.setAttribute('dwell', '400');
    document.getElementById('frame').appendChild(d);
    d.dispatchEvent(new PointerEvent('pointerleave'));
    return 1;
  })())JS"));

  json s = wait_deck(*window, all_ready, "not every app became ready");
  s = wait_deck(
      *window, [](const json& st) { return st["bill"]["src"].get<std::string>().starts_with("blob:"); },
      "the billboard never showed a picture");
  EXPECT_EQ(s["fallback"], true);
  EXPECT_EQ(s["reason"], "no WebGL");
  EXPECT_TRUE(s["stage"].is_null());
  EXPECT_EQ(s["canvasOff"], true);
  EXPECT_EQ(s["bill"]["shown"], true);
  EXPECT_NE(s["caption"], ". ");

  // It moves on to the next ready app by itself. The display's pointer is shared with other tests
  // and may rest over this window, which pauses the deck as a hover does: it is sent away each time.
  const json first = s["i"];
  wait_deck(
      *window,
      [&](const json& st) {
        if (st["paused"] == true) {
          (void)eval(*window, "document.querySelector('hero-deck').dispatchEvent(new PointerEvent('pointerleave')), 1");
        }
        return st["i"] != first;
      },
      "the billboard never moved on");
  EXPECT_EQ(deck(*window)["errors"], json::array());
}

}  // namespace
}  // namespace td::shell
