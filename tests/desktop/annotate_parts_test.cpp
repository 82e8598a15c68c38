// The annotate tool's pure parts: the frozen frame's crop, the opening choices and the tool bar's
// saved file, the portal's request names and the display discovery.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/dirs.h"
#include "desktop/tools/annotate.h"
#include "desktop/tools/clipboard.h"
#include "desktop/tools/picture.h"
#include "desktop/tools/portal.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

// A w x h frame whose pixel (x, y) is (x, y, 7, 255).
std::string frame_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) rgba.insert(rgba.end(), {std::uint8_t(x), std::uint8_t(y), 7, 255});
  }
  return png_from_rgba(rgba, w, h).value();
}

TEST(FrozenFrame, CropsKeepTheRequestedSizeAndLeaveTheOutsideTransparent) {
  ASSERT_TRUE(freeze_frame(frame_png(100, 100)));
  EXPECT_EQ(frozen_monitor().width, 100u);
  EXPECT_EQ(frozen_json().value()["w"], 100);
  EXPECT_TRUE(frozen_json().value()["dataUrl"].get<std::string>().starts_with("data:image/png;base64,iVBOR"));

  struct Case {
    int x, y, w, h;
    std::string error;
  };
  const std::vector<Case> cases = {
      {-10, -10, 20, 20, ""},  // partly outside: only the lower-right 10 x 10 is picture
      {90, 95, 20, 20, ""},
      {100, 0, 10, 10, "the area is outside the screen"},
      {-20, 0, 10, 10, "the area is outside the screen"},
      {0, 0, 0, 5, "the area is outside the screen"},
  };
  for (const Case& c : cases) {
    auto cut = crop_frozen(c.x, c.y, c.w, c.h);
    if (!c.error.empty()) {
      ASSERT_FALSE(cut) << c.x << "," << c.y;
      EXPECT_EQ(cut.error(), c.error) << c.x << "," << c.y;
      continue;
    }
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_EQ(cut->size(), std::size_t(c.w * c.h * 4));
    for (int r = 0; r < c.h; ++r) {
      for (int col = 0; col < c.w; ++col) {
        const int fx = c.x + col, fy = c.y + r;
        const std::uint8_t* px = cut->data() + (r * c.w + col) * 4;
        const bool inside = fx >= 0 && fy >= 0 && fx < 100 && fy < 100;
        if (inside) {
          EXPECT_EQ(px[0], fx);
          EXPECT_EQ(px[1], fy);
          EXPECT_EQ(px[3], 255);
        } else {
          EXPECT_EQ(px[0] | px[1] | px[2] | px[3], 0) << "output " << col << "," << r;
        }
      }
    }
  }
}

TEST(AnnotateCommands, CaptureSizesAndTheLastAnnotationBeforeAnyFinish) {
  test::TestClock clock;
  EXPECT_EQ(answer_annotate_command("annotate_desktop_last", json::object(), nullptr, clock).value(), json({{"ok", false}}));
  EXPECT_EQ(answer_annotate_command("annotate_desktop_copy_again", json::object(), nullptr, clock),
            std::unexpected(std::string("nothing captured yet")));
  EXPECT_EQ(answer_annotate_command("annotate_desktop_reveal", json::object(), nullptr, clock).value(), json(nullptr));
  EXPECT_FALSE(answer_annotate_command("annotate_desktop_finish", {{"png", "not base64!"}}, nullptr, clock));
  EXPECT_EQ(answer_annotate_command("annotate_desktop_last", json::object(), nullptr, clock).value(), json({{"ok", false}}));

  ASSERT_TRUE(freeze_frame(frame_png(100, 100)));
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {-4, 10}, {10, 16385}}) {
    EXPECT_EQ(answer_annotate_command("annotate_desktop_capture", {{"x", 0}, {"y", 0}, {"w", w}, {"h", h}}, nullptr, clock),
              std::unexpected(std::string("bad capture size")))
        << w << "x" << h;
  }
  auto capture = answer_annotate_command("annotate_desktop_capture", {{"x", 90}, {"y", 90}, {"w", 20}, {"h", 20}}, nullptr, clock);
  ASSERT_TRUE(capture) << capture.error();
  auto png = base::base64_decode(capture->get<std::string>());
  ASSERT_TRUE(png);
  auto picture = decode_picture(*png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 20u);
  EXPECT_EQ(picture->rgba[0], 90);                     // (90, 90) of the frame
  EXPECT_EQ(picture->rgba[(19 * 20 + 19) * 4 + 3], 0);  // off the frame: transparent
  EXPECT_EQ(answer_annotate_command("annotate_desktop_capture", {{"x", 200}, {"y", 0}, {"w", 5}, {"h", 5}}, nullptr, clock),
            std::unexpected(std::string("the area is outside the screen")));
}

TEST(FrozenFrame, NoPictureIsRefusedWithTheDecodersText) {
  EXPECT_FALSE(freeze_frame("not a picture"));
}

TEST(Picture, ShortBuffersAreABadSizeAndLongerOnesEncodeTheirStart) {
  std::vector<std::uint8_t> rgba(2 * 2 * 4 - 1, 200);
  EXPECT_EQ(png_from_rgba(rgba, 2, 2), std::unexpected(std::string("bad image size")));
  rgba.resize(2 * 2 * 4 + 9, 200);
  auto png = png_from_rgba(rgba, 2, 2);
  ASSERT_TRUE(png);
  auto back = decode_picture(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 2u);
  EXPECT_EQ(back->rgba, std::vector<std::uint8_t>(16, 200));
  EXPECT_EQ(png_from_rgba(rgba, 0xFFFF'FFFFu, 0xFFFF'FFFFu), std::unexpected(std::string("bad image size")));
}

TEST(Opening, ResolvesModeToolAndColourFromTheArgumentsAndTheSavedBar) {
  struct Case {
    std::optional<std::string> mode, tool;
    json saved;
    Opening want;
  };
  const std::vector<Case> cases = {
      {{}, {}, json::object(), {"multi", "pen", "#f85149"}},
      {"Auto", "circle", json::object(), {"multi", "pen", "#f85149"}},
      {"auto", "snip", json::object(), {"auto", "snip", "#f85149"}},
      {{}, {}, {{"mode", "auto"}, {"tool", "box"}, {"color", "#00ff00"}}, {"auto", "box", "#00ff00"}},
      {{}, "laser", {{"tool", "box"}}, {"multi", "pen", "#f85149"}},
      {{}, {}, {{"color", "red"}}, {"multi", "pen", "#f85149"}},
      {{}, {}, {{"color", "#12345"}}, {"multi", "pen", "#f85149"}},
      {{}, {}, {{"mode", 3}, {"tool", true}}, {"multi", "pen", "#f85149"}},
  };
  for (const Case& c : cases) {
    const Opening got = opening(c.mode, c.tool, c.saved);
    EXPECT_EQ(got.mode, c.want.mode) << c.saved.dump();
    EXPECT_EQ(got.tool, c.want.tool) << c.saved.dump();
    EXPECT_EQ(got.color, c.want.color) << c.saved.dump();
  }
  EXPECT_TRUE(is_hex_color("#aBc123"));
  EXPECT_FALSE(is_hex_color("#abc12g"));
  EXPECT_FALSE(is_hex_color("abc1234"));
}

class BarFile : public ::testing::Test {
 protected:
  std::string read() {
    std::ifstream in(base::dirs_path_pub("annotate-bar.json"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(std::string_view text) {
    std::filesystem::create_directories(base::dirs_path_pub("annotate-bar.json").parent_path());
    std::ofstream(base::dirs_path_pub("annotate-bar.json")) << text;
  }
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
  ScopedEnv appdata_{"APPDATA", dir_.path().string()};
};

TEST_F(BarFile, RememberKeepsOtherKeysAndIgnoresInvalidChoices) {
  write(R"({"dx":-4,"dy":12,"tool":"box","zoom":2})");
  save_bar_choices("laser", "red", "Auto");
  EXPECT_EQ(read(), R"({"dx":-4,"dy":12,"tool":"box","zoom":2})");
  save_bar_choices("arrow", "#00FF00", "auto");
  EXPECT_EQ(read(), R"({"color":"#00FF00","dx":-4,"dy":12,"mode":"auto","tool":"arrow","zoom":2})");
  EXPECT_EQ(bar_saved()["zoom"], 2);
}

TEST_F(BarFile, AnArrayOrBrokenFileCountsAsEmpty) {
  for (const char* text : {"[1,2]", "{broken", ""}) {
    write(text);
    EXPECT_EQ(bar_saved(), json::object()) << text;
  }
  write("[false]");
  save_bar_choices(std::nullopt, std::nullopt, "multi");
  EXPECT_EQ(read(), R"({"mode":"multi"})");
}

TEST(AnnotatePage, AddressCarriesTheRoleAndTheQuery) {
  auto url = page_url("canvas", "&mode=multi&tool=pen&color=00ff00&ox=0&oy=0&freeze=1");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->ends_with("/annotate-desktop?role=canvas&mode=multi&tool=pen&color=00ff00&ox=0&oy=0&freeze=1"))
      << *url;
}

TEST(PortalRequest, TokenAndPathFollowTheBusName) {
  EXPECT_EQ(portal_handle_token(4711, 0), "tessaren_annotate_4711_0");
  EXPECT_EQ(portal_request_path(":1.42", portal_handle_token(4711, 0)),
            "/org/freedesktop/portal/desktop/request/1_42/tessaren_annotate_4711_0");
  EXPECT_EQ(portal_request_path("::2.7.1", "t"), "/org/freedesktop/portal/desktop/request/2_7_1/t");
}

TEST(XDisplay, DisplayVariableFirstElseTheSmallestSocket) {
  struct Case {
    std::optional<std::string> display;
    std::vector<std::string> sockets;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {" ", {"X1", "X0", "X1024", "foo"}, ":0"},
      {":5", {"X0"}, ":5"},
      {std::nullopt, {"X+3", "X12"}, ":3"},
      {std::nullopt, {"X+", "X-", "X", "Xa1", "foo", "X99999999999"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = x_display_from(c.display ? std::optional<std::string_view>(*c.display) : std::nullopt, c.sockets);
    EXPECT_EQ(got, c.want) << (c.display ? *c.display : "(unset)");
  }
}

TEST(XDisplay, TheXWaylandAuthorityFileOfTheRuntimeFolderIsFound) {
  TempDir run;
  std::ofstream(run.path() / "other");
  std::ofstream(run.path() / ".mutter-Xwaylandauth.Q1W2E3");
  ScopedEnv display("DISPLAY", ":7");
  ScopedEnv auth("XAUTHORITY", "");
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.path().string());
  auto env = x_env();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->display, ":7");
  EXPECT_EQ(env->authority, (run.path() / ".mutter-Xwaylandauth.Q1W2E3").string());
  ScopedEnv named("XAUTHORITY", "/x/auth");
  EXPECT_EQ(x_env()->authority, "/x/auth");
}

TEST(FileAddress, EscapesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(file_uri("/tmp/a b/Ü~x_-.png"), "file:///tmp/a%20b/%C3%9C~x_-.png");
}

TEST(SelfExe, AnEmptyAppImageFallsBackToTheRunningProgram) {
  ScopedEnv image("APPIMAGE", "");
  EXPECT_EQ(self_exe(), std::filesystem::read_symlink("/proc/self/exe").string());
  ScopedEnv set("APPIMAGE", "/opt/x.AppImage");
  EXPECT_EQ(self_exe(), "/opt/x.AppImage");
}

}  // namespace
}  // namespace td::desktop::parts
