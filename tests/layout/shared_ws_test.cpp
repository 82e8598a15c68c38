// Shared workspaces: the manifest's checks with their messages in order, the local-address rule,
// the builder and apply with injected ids and clock, the panel catalog's bytes, the tab-path keys,
// and the capture-busy refusal with its marker file.

#include <chrono>
#include <filesystem>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "layout/api/capture_busy.h"
#include "layout/api/page_bridge.h"
#include "core/layout/shared_ws/builder.h"
#include "core/layout/shared_ws/catalog.h"
#include "core/layout/shared_ws/manifest.h"

namespace td::layout::shared_ws {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Follows a shared workspace from its manifest to the layout built from it. validate gives either
// a refusal with its messages or the trimmed name and the root; apply joins such a root with the
// live layout, and Builder makes the single tabs and nodes. Paths such as root.second.tabs[0] tie
// messages, overrides and built tabs to their place in the manifest. Ids come from a counter in
// Fixed, so the expected ids depend on the order in which things are built. The last tests cover
// the catalog's text and the recording marker with its refusal body.
const std::string kVs(kVscodePanelType);
const std::string kWeb(kWebviewPanelType);
const std::string kWiki = "https://wiki.example/";

// activeTabIndex is written only when a value is given, so a leaf without the key can be tested as
// well.
json leaf(json tabs, std::optional<json> active = std::nullopt) {
  json node = {{"type", "leaf"}, {"tabs", std::move(tabs)}};
  if (active) node["activeTabIndex"] = *active;
  return node;
}
json split(json first, json second) {
  return {{"type", "split"}, {"direction", "vertical"}, {"ratio", 0.3}, {"first", std::move(first)},
          {"second", std::move(second)}};
}
json editor() { return {{"panel", "editor"}}; }
json web(const std::string& url) { return {{"panel", "webview"}, {"url", url}}; }
// The spaces around the name are there to make the trimming visible in the validated result.
json manifest(json root) { return {{"workspace_manifest", "1.0"}, {"name", " Demo "}, {"root", std::move(root)}}; }

// Checks the refusal's code here and returns only its messages. An accepted document gives
// "<passed>", which matches none of the expected message lists and so shows up in the failure
// text.
std::vector<std::string> refusal(const json& doc, const std::string& code = std::string(kWorkspaceInvalid)) {
  auto result = validate(doc);
  // The pointer looks into result, so result has to stay a named local until the errors have been
  // copied out.
  const auto* refused = std::get_if<ManifestRefusal>(&result);
  if (!refused) return {"<passed>"};
  EXPECT_EQ(refused->code, code) << doc.dump();
  return refused->errors;
}

TEST(ManifestValidation, ReportsEveryProblemInDocumentOrder) {
  EXPECT_THAT(refusal(json::array()), ElementsAre("workspace must be an object"));
  EXPECT_THAT(refusal(nullptr), ElementsAre("workspace must be an object"));
  // A missing root is reported once, without the count of editor tabs. A root that is present but
  // null, as in the next check, gets both its own message and the count.
  EXPECT_THAT(refusal(json::object()),
              ElementsAre("workspace_manifest: missing (expected \"1.0\")", "name: missing", "root: missing"));
  // The number 1.0 is not the text "1.0" and counts as missing, and a name of spaces counts as no
  // name.
  EXPECT_THAT(refusal({{"workspace_manifest", 1.0}, {"name", "   "}, {"root", nullptr}}),
              ElementsAre("workspace_manifest: missing (expected \"1.0\")", "name: missing",
                          "root: node must be an object", "root: exactly one editor tab is required, found 0"));
  EXPECT_THAT(refusal({{"workspace_manifest", "1.1"}, {"name", "x"}, {"root", leaf({editor()})}}),
              ElementsAre("workspace_manifest: \"1.1\" is not supported (expected \"1.0\")"));

  const json tree = {{"type", "split"}, {"direction", "diagonal"}, {"ratio", "0.5"},
                     {"first", {{"type", "split"}, {"direction", "horizontal"}, {"ratio", 1}}},
                     {"second", leaf({json{{"panel", 3}}, "tab", json{{"panel", "app"}, {"app", "a/b/c"}},
                                      json{{"panel", "wiki"}, {"page", ""}}, json{{"panel", "webview"}, {"url", "HTTP://x"}},
                                      editor(), editor(), json{{"panel", "app"}, {"app", "/b"}}})}};
  // A node's own fields come first, then its first child, then its second, and the editor count
  // closes the list. Tabs 5 and 6 have no message of their own because they are the two editors
  // that the count complains about.
  EXPECT_THAT(refusal(manifest(tree)),
              ElementsAre("root.direction: must be \"horizontal\" or \"vertical\"",
                          "root.ratio: must be a number between 0 and 1", "root.first.ratio: must be a number between 0 and 1",
                          "root.first.first: missing", "root.first.second: missing",
                          "root.second.tabs[0].panel: \"\" is not one of editor, terminal, 3d-viewer, webview, app, wiki",
                          "root.second.tabs[1]: tab must be an object",
                          "root.second.tabs[2].app: an app tab needs a wiki reference \"owner/slug\"",
                          "root.second.tabs[3].page: a wiki tab needs a page",
                          "root.second.tabs[4].url: a webview tab needs an http(s) url",
                          "root.second.tabs[7].app: an app tab needs a wiki reference \"owner/slug\"",
                          "root: exactly one editor tab is required, found 2"));
  // The editor in the first pane satisfies the count, so the problem with the second pane stands
  // alone. An empty tab list and a missing one get different messages.
  EXPECT_THAT(refusal(manifest(split(leaf({editor()}), leaf(json::array())))),
              ElementsAre("root.second.tabs: a leaf needs at least one tab"));
  EXPECT_THAT(refusal(manifest(split(leaf({editor()}), {{"type", "leaf"}}))),
              ElementsAre("root.second.tabs: must be an array"));
  // Neither child can be walked for tabs, so the editor count is 0 and is reported after both node
  // messages.
  EXPECT_THAT(refusal(manifest(split(nullptr, {{"type", "box"}}))),
              ElementsAre("root.first: node must be an object", "root.second.type: must be \"split\" or \"leaf\"",
                          "root: exactly one editor tab is required, found 0"));
}

TEST(ManifestValidation, ASoundManifestPassesTrimmedAndLocalUrlsAreRefusedOnlyWhenTheFormatIsSound) {
  const json tree = split(leaf({editor(), json{{"panel", "app"}, {"app", "maker/demo"}}, json{{"panel", "wiki"}, {"page", " "}}}),
                          leaf({web("https://example.com/"), web("http://"), json{{"panel", "terminal"}}}));
  for (double ratio : {0.5, 0.999}) {
    json doc = manifest(tree);
    doc["root"]["ratio"] = ratio;
    auto result = validate(doc);
    ASSERT_TRUE(std::holds_alternative<Validated>(result)) << ratio;
    EXPECT_EQ(std::get<Validated>(result).name, "Demo");
    // The root comes back unchanged; only the name is trimmed.
    EXPECT_EQ(std::get<Validated>(result).root, doc["root"]);
  }
  // Local addresses are refused under a code of their own. The message quotes the address as
  // written, capitals included, though the host is matched without regard to case.
  const json local = manifest(split(leaf({editor()}), leaf({web("http://LocalHost:3000/x"), web("https://10.1.2.3/")})));
  EXPECT_THAT(refusal(local, std::string(kWorkspaceUrlLocal)),
              ElementsAre("root.second.tabs[0].url: http://LocalHost:3000/x points at a local address that cannot travel",
                          "root.second.tabs[1].url: https://10.1.2.3/ points at a local address that cannot travel"));
  // The same local addresses with an empty name bring only the name's message, under the general
  // code: the address check adds nothing while the format has errors.
  json broken = local;
  broken["name"] = "";
  EXPECT_THAT(refusal(broken), ElementsAre("name: missing"));
}

TEST(ManifestValidation, LocalAddresses) {
  // The host is judged without user name, port or IPv6 brackets. In the 172 block the second
  // number must lie from 16 to 31, both included, and it is read as a number, so "+16" matches
  // too.
  for (const char* url : {"http://localhost", "http://LOCALHOST:8080/x", "https://box.local/", "http://a.localhost",
                          "http://0.0.0.0:1", "http://[::1]:80/", "http://user:pw@127.0.0.1/", "http://10.1.2.3",
                          "http://192.168.1.10", "http://172.16.0.1", "http://172.31.255.1", "http://172.+16.0.1"}) {
    EXPECT_TRUE(is_local_url(url)) << url;
  }
  // 15 and 32 lie just outside the 172 range. The word localhost counts neither in the query nor
  // as the first label of a longer name.
  for (const char* url : {"http://172.15.0.1", "http://172.32.0.1", "http://11.0.0.1", "http://192.169.0.1", "http://",
                          "https://example.com/?h=localhost", "http://localhost.example.com", "http://172.256.0.1"}) {
    EXPECT_FALSE(is_local_url(url)) << url;
  }
}

// Ids "id-1", "id-2", ... in the order they are drawn; the clock at 2026-03-04T05:06:07.089Z.
struct Fixed {
  int next = 0;
  // The id lambda holds a pointer to this object, so a copy of Fixed would still draw from the
  // original's counter. The counter is raised before use, which makes the first id "id-1".
  BuildInputs inputs{[this] { return "id-" + std::to_string(++next); },
                     [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1772600767089)); },
                     kWiki};
};

// The "extra" key and the index 1 are there to show that a reused pane keeps its own fields.
json vs_pane(json tabs) {
  return {{"type", "leaf"}, {"id", "vs"}, {"tabs", std::move(tabs)}, {"activeTabIndex", 1}, {"extra", 7}};
}
json vs_tab(const std::string& id) { return {{"id", id}, {"panelType", kVs}}; }

TEST(SharedWorkspaceApply, TheVsCodePaneTakesTheEditorPanesPlaceWithItsIdAndTabs) {
  Fixed fixed;
  // Two panes hold a VS Code tab. The expected tabs below contain "code" and not "other", so the
  // pane reached first is the one that is reused.
  const json live = {{"root", {{"type", "split"}, {"id", "s"}, {"first", {{"type", "leaf"}, {"id", "old"}}},
                               {"second", {{"type", "split"}, {"first", vs_pane({json{{"id", "t0"}}, vs_tab("code")})},
                                           {"second", vs_pane({vs_tab("other")})}}}}},
                     {"focusedPanelId", "old"},
                     {"meta", {{"name", "Mine"}, {"updatedAt", "then"}}},
                     {"keep", true}};
  // The editor stands between two web tabs, and the second pane has its one web tab between two
  // terminals, so manifest positions and built positions differ.
  const json root = split(leaf({web("https://a.example/x"), editor(), web("https://b.example")}),
                          leaf({json{{"panel", "terminal"}}, web("http://127.0.0.1:8080/p"), json{{"panel", "terminal"}}}, 0));
  const ApplyOutput out = apply(root, live, nullptr, nullptr, fixed.inputs);
  EXPECT_EQ(out.editor_panel_id, "vs");
  EXPECT_TRUE(out.warnings.empty());
  const json& doc = out.layout;
  EXPECT_EQ(doc["focusedPanelId"], "vs");
  EXPECT_EQ(doc["keep"], true);
  EXPECT_EQ(doc["meta"], (json{{"name", "Mine"}, {"updatedAt", "2026-03-04T05:06:07.089Z"}}));
  const json& first = doc["root"]["first"];
  EXPECT_EQ(first["id"], "vs");
  // The pane's own active index stays at 1, which still points at "code" because the manifest's
  // tabs are added behind the existing ones.
  EXPECT_EQ(first["activeTabIndex"], 1);
  EXPECT_EQ(first["extra"], 7);
  // The four tabs are t0 and code from the live pane, then id-1 and id-2 from the manifest. The
  // editor entry adds no tab; it stands for the existing one.
  ASSERT_EQ(first["tabs"].size(), 4u);
  EXPECT_EQ(first["tabs"][2], (json{{"id", "id-1"}, {"panelType", kWeb},
                                    {"panelState", {{"url", "https://a.example/x"}, {"displayName", "a.example"}}}}));
  EXPECT_EQ(first["tabs"][3]["panelState"]["displayName"], "b.example");
  // Terminals are left out; the active tab is the first built one after index 0.
  const json& second = doc["root"]["second"];
  // The tab draws id-3 before its pane draws id-4. With no name given, the display name is the
  // host with its port. The loopback address is built as it stands, since refusing it is the work
  // of validate.
  EXPECT_EQ(second, (json{{"type", "leaf"}, {"id", "id-4"}, {"activeTabIndex", 0},
                          {"tabs", {{{"id", "id-3"}, {"panelType", kWeb},
                                     {"panelState", {{"url", "http://127.0.0.1:8080/p"}, {"displayName", "127.0.0.1:8080"}}}}}}}));
  // The split draws its id after both children: id-1 and id-2 went to the web tabs of the first
  // pane, id-3 and id-4 to the second pane.
  EXPECT_EQ(doc["root"]["id"], "id-5");
  EXPECT_EQ(doc["root"]["direction"], "vertical");
  // Keys are positions in the manifest, terminals included. The web tab is therefore listed under
  // tabs[1], though it sits at index 0 of the built pane, and the editor's key leads to the live
  // tab "code".
  EXPECT_EQ(out.tabs, (json{{"root.first.tabs[0]", {{"panelId", "vs"}, {"tabId", "id-1"}}},
                            {"root.first.tabs[1]", {{"panelId", "vs"}, {"tabId", "code"}}},
                            {"root.first.tabs[2]", {{"panelId", "vs"}, {"tabId", "id-2"}}},
                            {"root.second.tabs[1]", {{"panelId", "id-4"}, {"tabId", "id-3"}}}}));
}

TEST(SharedWorkspaceApply, WithoutAVsCodePaneAFreshOneIsMadeAndEmptyPanesCollapse) {
  Fixed fixed;
  // A panel type that only ends with the VS Code id is not VS Code's.
  const json live = {{"root", {{"type", "leaf"}, {"id", "p"}, {"tabs", {{{"id", "t"}, {"panelType", "xxxx/" + kVs.substr(5)}}}}}},
                     {"meta", "not an object"}};
  // The first pane holds only a terminal, which is not built, so the pane is dropped and the split
  // is left with one child.
  const json root = split(leaf({json{{"panel", "terminal"}}}), leaf({editor()}));
  const ApplyOutput out = apply(root, live, nullptr, nullptr, fixed.inputs);
  EXPECT_THAT(out.warnings, ElementsAre("The live layout had no Visual Studio Code pane; a fresh one was created.",
                                        "root.first: leaf had no tabs the desktop can open; it was dropped."));
  // The surviving pane takes the split's place as root, and the split draws no id. A fresh VS Code
  // pane draws its own id before its tab's, the reverse of a pane built from the manifest.
  EXPECT_EQ(out.layout["root"],
            (json{{"type", "leaf"}, {"id", "id-1"}, {"activeTabIndex", 0},
                  {"tabs", {{{"id", "id-2"}, {"panelType", kVs},
                             {"panelState", {{"displayName", "VS Code"}, {"displayIcon", "mdi:microsoft-visual-studio-code"}}}}}}}));
  // A meta that is not an object cannot be kept and is replaced by one with the default name.
  EXPECT_EQ(out.layout["meta"], (json{{"name", "Desktop Default"}, {"updatedAt", "2026-03-04T05:06:07.089Z"}}));
  // The key still says root.second, the place in the manifest, although the pane has become the
  // root.
  EXPECT_EQ(out.tabs, (json{{"root.second.tabs[0]", {{"panelId", "id-1"}, {"tabId", "id-2"}}}}));
  // A pane without a text id, and no tabs: both ids empty.
  const ApplyOutput bare = apply(leaf({editor()}), json{{"root", {{"type", "leaf"}, {"tabs", {vs_tab("c")}}}}}, nullptr,
                                 nullptr, fixed.inputs);
  EXPECT_EQ(bare.editor_panel_id, "");
  EXPECT_EQ(bare.layout["focusedPanelId"], "");
  // A live layout that is not an object contributes no keys of its own.
  EXPECT_EQ(apply(root, 5, nullptr, nullptr, fixed.inputs).layout.size(), 3u);  // root, focusedPanelId, meta
}

TEST(SharedWorkspaceBuilder, TabKindsPlaceholdersAndOverrides) {
  Fixed fixed;
  Builder builder;
  // The builder holds plain pointers to the inputs and to both override tables, so those locals
  // must live as long as it is used.
  builder.inputs = &fixed.inputs;
  const json overrides = {{"root.tabs[1]", {{"url", "https://run.example/"}, {"port", 9}}}, {"root.tabs[2]", "not an object"}};
  const json placeholders = {{"root.tabs[3]", {{"url", "https://p.example"}}}, {"root.tabs[4]", {{"reason", "r"}, {"displayName", ""}}}};
  builder.tab_overrides = &overrides;
  builder.placeholder_overrides = &placeholders;
  // A tab that is not built becomes null here, so an unexpected refusal ends in a failed
  // comparison.
  auto built = [&](const json& tab, const std::string& path) { return builder.build_tab(tab, path).value_or(json()); };

  const json app = {{"panel", "app"}, {"app", "maker/demo"}};
  // An app without an override turns into a placeholder. Its name is the part after the slash,
  // "demo", with a note that it is not started.
  const json placeholder = built(app, "root.tabs[0]");
  EXPECT_EQ(placeholder["panelState"],
            (json{{"url", kWiki + "maker/demo"}, {"displayName", "demo (not started)"}, {"displayIcon", "mdi:progress-question"},
                  {"placeholder", true}, {"app", "maker/demo"},
                  {"placeholderReason", "run velk-cli tessaren workspace apply tessaren/workspace.json in the container to "
                                        "install and start maker/demo"}}));
  // With an override the app counts as running: the override's fields, such as port 9, are copied
  // in, and the name has no suffix and the state no placeholder marks.
  EXPECT_EQ(built(app, "root.tabs[1]")["panelState"],
            (json{{"url", "https://run.example/"}, {"port", 9}, {"displayName", "demo"},
                  {"displayIcon", "mdi:application-outline"}, {"headerHidden", true}}));
  // Extra args are merged, but the tab's own url wins over the "x" in args. The page's leading
  // slash is dropped because the wiki address already ends in one. The override that is not an
  // object has no effect.
  EXPECT_EQ(built({{"panel", "wiki"}, {"page", "/docs/intro"}, {"args", {{"url", "x"}, {"k", 1}}}}, "root.tabs[2]")["panelState"],
            (json{{"k", 1}, {"page", "/docs/intro"}, {"url", kWiki + "docs/intro"}, {"displayName", "/docs/intro"}}));
  // A placeholder override gets even a terminal built. The blank display name gives way to the
  // default, and without a reason the key placeholderReason is left out.
  EXPECT_EQ(built({{"panel", "terminal"}, {"displayName", "   "}}, "root.tabs[3]")["panelState"],
            (json{{"url", "https://p.example"}, {"displayName", "Terminal (not available)"},
                  {"displayIcon", "mdi:progress-question"}, {"placeholder", true}}));
  // The empty name in the override replaces " Scene ", so a name that is present wins even when it
  // is empty. No url was given, which leaves null.
  EXPECT_EQ(built({{"panel", "3d-viewer"}, {"displayName", " Scene "}}, "root.tabs[4]")["panelState"],
            (json{{"url", nullptr}, {"displayName", ""}, {"displayIcon", "mdi:progress-question"}, {"placeholder", true},
                  {"placeholderReason", "r"}}));
  EXPECT_EQ(built({{"panel", "wiki"}, {"page", "https://w.example/p"}}, "root.tabs[9]")["panelState"]["url"], "https://w.example/p");
  // The address has no host to take a name from, so the general title is used.
  EXPECT_EQ(built({{"panel", "webview"}, {"url", "about:blank"}}, "root.tabs[9]")["panelState"]["displayName"], "Web View");
  // Seven tabs were built before this one, five at tabs[0] to tabs[4] and two at tabs[9], hence
  // id-8. The given name keeps its spaces.
  EXPECT_EQ(built({{"panel", "3d-viewer"}, {"displayName", " Scene "}, {"args", {{"m", 1}}}}, "root.tabs[9]"),
            (json{{"id", "id-8"}, {"panelType", std::string(kViewer3dPanelType)}, {"panelState", {{"m", 1}, {"displayName", " Scene "}}}}));
  EXPECT_FALSE(builder.build_tab({{"panel", "terminal"}}, "root.tabs[9]"));
  // Placeholders are recorded in the order they were built. A missing reason is listed as null
  // here, although the tab's own state has no such key.
  EXPECT_EQ(builder.placeholders,
            (std::vector<json>{{{"path", "root.tabs[0]"}, {"displayName", "demo (not started)"},
                                {"reason", placeholder["panelState"]["placeholderReason"]}},
                               {{"path", "root.tabs[3]"}, {"displayName", "Terminal (not available)"}, {"reason", nullptr}},
                               {{"path", "root.tabs[4]"}, {"displayName", ""}, {"reason", "r"}}}));

  // Two 3D viewers: both built, one warning for the second; a split without direction or ratio.
  Builder panes;
  panes.inputs = &fixed.inputs;
  // The active index 2 lies past the end of the second pane's two tabs. No built tab follows it,
  // so the result falls back to 0.
  const json node = {{"type", "split"}, {"first", leaf({json{{"panel", "3d-viewer"}}})},
                     {"second", leaf({json{{"panel", "terminal"}}, json{{"panel", "3d-viewer"}}}, 2)}};
  const json made = panes.build_node(node, "root").value_or(json());
  EXPECT_EQ(made["direction"], "horizontal");
  EXPECT_EQ(made["ratio"], 0.5);
  EXPECT_EQ(made["second"]["activeTabIndex"], 0);
  // The index in the path counts the terminal that was left out, so the viewer is at tabs[1].
  EXPECT_THAT(panes.warnings, ElementsAre("root.second.tabs[1]: only one 3D editor can be open at a time; the first is kept."));
}

TEST(SharedWorkspaceBuilder, TimeTextsAndTabPaths) {
  using std::chrono::system_clock;
  EXPECT_EQ(iso_millis(system_clock::time_point(std::chrono::milliseconds(1772600767089))), "2026-03-04T05:06:07.089Z");
  // Times before 1970 are clamped to the epoch.
  EXPECT_EQ(iso_millis(system_clock::time_point(-5s)), "1970-01-01T00:00:00.000Z");
  // Microseconds are cut off, not rounded: .999999 stays .999 instead of moving on to the next
  // second.
  EXPECT_EQ(iso_millis(system_clock::time_point(std::chrono::microseconds(951782400999999))), "2000-02-29T00:00:00.999Z");
  // An index may have one leading plus and may go up to the largest unsigned 64-bit value.
  for (const char* path : {"root.tabs[0]", "root.second.tabs[0]", "root.first.first.tabs[+3]", "root.tabs[18446744073709551615]"}) {
    EXPECT_TRUE(is_tab_path(path)) << path;
  }
  // The long index is one above that largest value and no longer fits. A minus, a second plus or
  // anything after the closing bracket is refused as well.
  for (const char* path : {"root", "root.tabs[]", "root.tabs[-1]", "root.third.tabs[0]", "root.tabs[0].x", "tabs[0]",
                           "root.tabs[18446744073709551616]", "root.tabs[++1]"}) {
    EXPECT_FALSE(is_tab_path(path)) << path;
  }
}

TEST(PanelCatalog, IsTheSameDocumentByteForByte) {
  const std::string text = catalog().dump();
  EXPECT_EQ(text, catalog().dump());
  // The JSON library writes object keys in alphabetical order, while the arrays keep the catalog's
  // own order. The app entry shares the web view's id, and names without a panel have a null id
  // and a note.
  EXPECT_EQ(text,
            R"({"all":[{"categories":["editor"],"icon":"mdi:microsoft-visual-studio-code","id":"velk/a1b2c3d4-eeee-4000-a000-00000000000e","title":"Visual Studio Code"},)"
            R"({"categories":["web"],"icon":"mdi:web","id":"velk/a1b2c3d4-0031-4000-a000-000000000031","title":"Web View"},)"
            R"({"categories":["web"],"icon":"mdi:open-in-new","id":"velk/a1b2c3d4-0032-4000-a000-000000000032","title":"External Web View"},)"
            R"({"categories":["ai"],"icon":"mdi:robot-outline","id":"velk/a1b2c3d4-0033-4000-a000-000000000033","title":"AI Threads"}],)"
            R"("capabilities":["catalog","apply","shared-workspaces"],"desktop":true,"panels":[)"
            R"({"id":"velk/a1b2c3d4-eeee-4000-a000-00000000000e","name":"editor","title":"Visual Studio Code"},)"
            R"({"id":"velk/a1b2c3d4-0031-4000-a000-000000000031","name":"webview","title":"Web View"},)"
            R"({"id":"velk/a1b2c3d4-0031-4000-a000-000000000031","name":"app","title":"Web View"},)"
            R"({"id":null,"name":"3d-viewer","note":"no 3D panel on Tessaren Desktop; a 3d-viewer tab opens as a placeholder","title":"3D Editor V2"},)"
            R"({"id":null,"name":"wiki","note":"no wiki panel on Tessaren Desktop; a wiki tab opens as a Web View placeholder","title":"Wiki"},)"
            R"({"id":null,"name":"terminal","note":"no standalone panel; the VS Code panel hosts the terminal","title":"Terminal"}]})");
}

TEST(CaptureBusy, TheMarkerSaysWhetherARecordingIsActive) {
  const auto dir = test::make_temp_dir();
  std::filesystem::create_directories(dir / "tessaren-desktop");
  const auto file = dir / "tessaren-desktop" / "recording-active.json";
  // 1000 seconds after the epoch, so the expiry values below can be read directly as seconds
  // before or after now.
  const auto now = std::chrono::system_clock::time_point(1000s);
  {
    test::ScopedEnv unset("APPDATA", std::nullopt);
    test::spit(file, R"({"source": "obs"})");
    // The marker file exists, but without APPDATA it is not found.
    EXPECT_EQ(active_recording_marker(now), std::nullopt);
  }
  test::ScopedEnv appdata("APPDATA", dir.string());
  const struct {
    const char* marker;
    // nullopt means no active recording. An expiry equal to now has already passed, while 1001 is
    // still ahead. Zero, negative, fractional or text expiries do not end a recording. A source
    // that is missing or not text gives the default wording, but an empty text is kept. Valid JSON
    // that is not an object counts as active; broken JSON does not.
    std::optional<std::string> source;
  } cases[] = {
      {R"({"source": "obs"})", "obs"},
      {R"({"source": "", "expires_at": 1001})", ""},
      {R"({"expires_at": 1000, "source": "obs"})", std::nullopt},
      {R"({"expires_at": 999})", std::nullopt},
      {R"({"expires_at": 0})", "a native recording"},
      {R"({"expires_at": -5, "source": 3})", "a native recording"},
      {R"({"expires_at": 10.5})", "a native recording"},
      {R"({"expires_at": "10"})", "a native recording"},
      {R"([1, 2])", "a native recording"},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    test::spit(file, c.marker);
    EXPECT_EQ(active_recording_marker(now), c.source) << c.marker;
  }
  test::spit(file, R"({"expires_at": 1})");
  // With the clock ten seconds before the epoch, an expiry of 1 still lies ahead.
  EXPECT_EQ(active_recording_marker(std::chrono::system_clock::time_point(-10s)), "a native recording");
  std::filesystem::remove(file);
  EXPECT_EQ(active_recording_marker(now), std::nullopt);
}

TEST(CaptureBusy, TheRefusalNamesTheSourceTheScopeAndTheCoexistingMethods) {
  const ApiAnswer answer = capture_busy_body("obs", "panel");
  EXPECT_EQ(answer.kind, ApiAnswer::Kind::json);
  // The refusal travels with status 200, so a caller has to look at "ok" and "error" in the body.
  EXPECT_EQ(answer.status, 200u);
  const json& body = answer.body;
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "capture_busy");
  EXPECT_EQ(body["retry_after_ms"], 1500);
  // The first argument appears in the reason, the second, "panel", in the hint below.
  EXPECT_EQ(body["reason"], "a native recording is active (source: obs); the velk-cli SSE capture path is unreliable under it");
  EXPECT_EQ(body["_hint"],
            "'panel' via the velk-cli SSE bridge is unreliable while a recording runs — DON'T retry it. Use a coexisting "
            "method: (1) POST /screenshot for the TD webview (best), (2) velk-bridge-cli desktop_screenshot_window/{hwnd} "
            "or desktop_screenshot_screen for OS-level shots, (3) velk-bridge-cli browser_screenshot for vrix content. GET "
            "/capture/availability lists them all.");
  // The list has one entry more than the three numbered methods in the hint, so the two have to be
  // kept in step by hand.
  ASSERT_EQ(body["alternatives"].size(), 4u);
  EXPECT_EQ(body["alternatives"][0]["endpoint"], "POST /screenshot");
  EXPECT_EQ(body["alternatives"][1]["via"], "velk-bridge-cli desktop_screenshot_window {hwnd}");
  EXPECT_EQ(body["alternatives"][2]["reliability"], "medium");
  EXPECT_EQ(body["alternatives"][3]["via"], "velk-bridge-cli browser_screenshot {sessionId}");
  EXPECT_EQ(body["alternatives"][3]["method"], "vrix");
}

}  // namespace
}  // namespace td::layout::shared_ws
