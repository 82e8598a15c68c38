/*
 * Checks the table of embedded web assets against the folder it was built from: how request paths
 * resolve, whether entries decompress to the original bytes, and which script hashes and nonce
 * flags are noted. Expected bytes and hashes are computed here from the files on disk, so folder
 * and table must come from the same build. The last test turns to the program's own table instead,
 * which may be empty.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/asset_table.h"
#include "shell/fixture_assets.h"
#include "shell/temp_dir.h"

namespace td::shell {
namespace {

using testing::fixture_assets;
using testing::fixture_dir;

using testing_support::read_text;

// Builds a CSP hash source from the exact bytes of the text: SHA-256, then base64, in single
// quotes. The 32 digest bytes become 44 characters plus the zero that EVP_EncodeBlock appends, so
// 64 bytes are enough and the result can be read as a C string.
std::string csp_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// The rows fix the rules: a path without extension finds its .html page or its folder's index,
// percent escapes are decoded first (%2D is "-"), and what matches nothing gets /index.html, so
// that the client router can deal with it. That holds even for a missing .js file.
TEST(AssetTable, ResolvesRequestPathsAsTheClientRouterExpects) {
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"/first-run", "/first-run.html"},
      {"/first-run/", "/first-run.html"},
      {"/first-run.html", "/first-run.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/sub", "/sub/index.html"},
      {"/sub/", "/sub/index.html"},
      {"/_app/env.js", "/_app/env.js"},
      {"/first%2Drun", "/first-run.html"},
      {"/auth/login", "/index.html"},
      {"/nothing.js", "/index.html"},
      {"/welcome", "/welcome.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* asset = fixture_assets().resolve(c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.served) << c.request;
  }
}

TEST(AssetTable, WithoutIndexAnUnknownPathIsNotFound) {
  const AssetTable empty{};
  EXPECT_EQ(empty.resolve("/"), nullptr);
  EXPECT_EQ(empty.resolve("/first-run"), nullptr);
  // A table that has pages but no index.html.
  const auto& full = fixture_assets();
  std::vector<EmbeddedAsset> without_index;
  for (const auto& a : full.assets) {
    if (a.path != "/index.html") without_index.push_back(a);
  }
  const AssetTable partial{without_index, full.script_hashes};
  // The fallback page itself is missing here, so an unknown path gives null, while pages that
  // exist still resolve.
  EXPECT_EQ(partial.resolve("/nowhere"), nullptr);
  ASSERT_NE(partial.resolve("/first-run"), nullptr);
}

TEST(AssetTable, EveryEntryDecompressesToTheFileOfTheBuild) {
  const auto& table = fixture_assets();
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture_dir())) {
    // The iterator also yields folders, which have no entry in the table.
    if (entry.is_regular_file()) ++files;
  }
  ASSERT_EQ(table.assets.size(), files);
  for (const auto& asset : table.assets) {
    auto bytes = decompress(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    // Asset paths start with "/". Joined as they are, such an absolute path would replace
    // fixture_dir() instead of extending it, hence substr(1).
    EXPECT_EQ(*bytes, read_text(fixture_dir() / std::string(asset.path.substr(1)))) << asset.path;
  }
}

TEST(AssetTable, DamagedEntryIsAnErrorNotGarbage) {
  const auto* index = fixture_assets().find("/index.html");
  ASSERT_NE(index, nullptr);
  EmbeddedAsset damaged = *index;
  // Half the size cuts the compressed stream short. The change is made on a copy, so the shared
  // table stays whole for the other tests.
  damaged.compressed_size /= 2;
  EXPECT_FALSE(decompress(damaged));
}

TEST(AssetTable, ScriptHashesCoverEveryScriptFileAndEachPagesInlineScripts) {
  const auto& table = fixture_assets();
  std::vector<std::string> expected;
  for (const char* script : {"_app/env.js", "_app/immutable/entry/start.js", "_app/immutable/entry/bridge-test.js"}) {
    expected.push_back(csp_hash(read_text(fixture_dir() / script)));
  }
  std::vector<std::string> actual(table.script_hashes.begin(), table.script_hashes.end());
  // The order of the table's script hashes is left open, so both sides are sorted. A missing,
  // extra or repeated hash still fails the comparison.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);

  const auto* index = table.find("/index.html");
  ASSERT_NE(index, nullptr);
  // Not sorted here: a page's inline hashes are expected in the order of its scripts.
  std::vector<std::string> page(index->inline_script_hashes.begin(), index->inline_script_hashes.end());
  // Two inline scripts; the module script with src is not inline.
  EXPECT_EQ(page, (std::vector<std::string>{csp_hash("window.__fixtureBoot = 'boot';"),
                                            csp_hash("window.__fixtureStart = 'start';")}));
  // The same boot script in another page gives the same hash.
  const auto* first_run = table.find("/first-run.html");
  ASSERT_NE(first_run, nullptr);
  ASSERT_EQ(first_run->inline_script_hashes.size(), 1u);
  EXPECT_EQ(first_run->inline_script_hashes[0], page[0]);
}

TEST(AssetTable, NoncePlaceholdersAreNotedPerPage) {
  const auto& table = fixture_assets();
  EXPECT_TRUE(table.find("/welcome.html")->style_nonce_placeholder);
  EXPECT_FALSE(table.find("/welcome.html")->script_nonce_placeholder);
  EXPECT_FALSE(table.find("/index.html")->style_nonce_placeholder);
}

TEST(AssetTable, TheProgramsTableIsSortedAndComplete) {
  const auto& table = embedded_assets();
  // Strictly less, so a path that occurs twice fails as well as a wrong order.
  for (size_t i = 1; i < table.assets.size(); ++i) EXPECT_LT(table.assets[i - 1].path, table.assets[i].path);
  if (!table.assets.empty()) {
    EXPECT_NE(table.resolve("/"), nullptr);
  }
}

}  // namespace
}  // namespace td::shell
