// An extension query through the control API's gallery proxy beside the same query sent straight
// to the registry stand-in (HTTPS on loopback, both in the same run): the ratio is the cost of the
// proxy's hop, the held-back filter and the re-serialised answer. The held-back list is fetched
// once (from a closed loopback port: empty) and then read from the cache.
// Run: bench_gallery (python3 and openssl on PATH).

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "cloud/gallery.h"
#include "cloud/gallery_standin.h"
#include "control/dispatch_harness.h"
#include "control/gallery_proxy.h"
#include "workspace/wiki_standin.h"

namespace {

using nlohmann::json;

// A query answer of 20 extensions with 30 versions each, as the editor's search gets them.
std::string query_answer() {
  json extensions = json::array();
  for (int e = 0; e < 20; ++e) {
    json versions = json::array();
    for (int v = 0; v < 30; ++v) versions.push_back({{"version", "1." + std::to_string(v) + ".0"}, {"files", json::array()}});
    extensions.push_back({{"publisher", {{"publisherName", "pub" + std::to_string(e)}}},
                          {"extensionName", "ext" + std::to_string(e)},
                          {"versions", versions}});
  }
  return json{{"results", {{{"extensions", extensions}, {"resultMetadata", json::array()}}}}}.dump();
}

struct Setup {
  td::workspace::testing::WikiStandIn wiki{td::test::test_dir() / "wiki"};
  td::cloud::testing::GalleryStandIn gallery{td::test::test_dir() / "gallery", wiki.ca_file().parent_path()};
  std::optional<td::test::DispatchHarness> server;
  Setup() {
    ::setenv("TD_TEST_CA_BUNDLE", wiki.ca_file().c_str(), 1);
    std::filesystem::create_directories(td::base::config_dir());
    std::ofstream(td::base::config_dir() / "wiki.json")
        << json{{"base", "https://127.0.0.1:" + std::to_string(td::test::free_port())}}.dump();
    std::ofstream(td::base::config_dir() / "extension-registry.json") << json{{"base_url", gallery.base_url()}}.dump();
    gallery.answer("/vscode/gallery/extensionquery",
                   {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", query_answer()}});
    td::cloud::gallery::install_gallery_proxy(proxy);
    server.emplace();
  }
  td::cloud::gallery::Gallery proxy{{.clock = td::base::system_clock()}};
};

Setup& setup() {
  static Setup s;
  return s;
}

void post(benchmark::State& state, const std::string& url) {
  for (auto _ : state) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.ca_file = setup().wiki.ca_file();
    request.headers.add("Content-Type", "application/json");
    request.body = R"({"filters":[{"criteria":[{"filterType":10,"value":"ext"}]}]})";
    auto answer = td::net::fetch(request);
    if (!answer || answer->status != 200) state.SkipWithError("no answer");
  }
}

void QueryThroughTheGalleryProxy(benchmark::State& state) { post(state, setup().server->url("/gallery/extensionquery")); }
BENCHMARK(QueryThroughTheGalleryProxy)->Unit(benchmark::kMicrosecond);

void QueryStraightToTheRegistry(benchmark::State& state) {
  post(state, setup().gallery.base_url() + "/vscode/gallery/extensionquery");
}
BENCHMARK(QueryStraightToTheRegistry)->Unit(benchmark::kMicrosecond);

}  // namespace
