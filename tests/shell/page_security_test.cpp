/*
 * Checks how a page is made ready to serve: nonce placeholders in its body are filled, and the
 * matching nonces and script hashes go into its Content-Security-Policy. The tests decompress a
 * fixture page, pass it to prepare_page with a nonce source of their own, and read single
 * directives back out of the resulting policy. The helpers add_policy_sources and mime_type_for
 * are checked directly with small tables.
 */
#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "shell/fixture_assets.h"
#include "shell/page_security.h"

namespace td::shell {
namespace {

using testing::fixture_assets;

// Returns the named directive with its sources, leading blanks removed, or an empty string if the
// policy has none. The blank after the name keeps "script-src" from matching "script-src-elem".
// The name is compared with its case, and a directive without sources is not found.
std::string directive(std::string_view policy, std::string_view name) {
  size_t start = 0;
  while (start < policy.size()) {
    size_t end = policy.find(';', start);
    // The last directive may lack a semicolon; it then runs to the end of the text, and the next
    // start lies past the end and stops the loop.
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.starts_with(std::string(name) + " ")) return std::string(part);
    start = end + 1;
  }
  return {};
}

TEST(PageSecurity, ConfiguredPolicyIsTheFixedText) {
  // Pins the length, so an edit of the policy that changes it shows up here.
  EXPECT_EQ(app_config().content_security_policy.size(), 446u);
  EXPECT_EQ(app_config().identifier, "dev.velk.tessaren");
}

TEST(PageSecurity, PageWithStyleNonceGetsAFreshNonceAndAllHashes) {
  const auto& table = fixture_assets();
  const EmbeddedAsset& welcome = *table.find("/welcome.html");
  const std::string body = *decompress(welcome);
  // A counter stands in for the random source: the first nonce drawn is 42, and the checks can
  // name it.
  std::uint64_t next = 41;
  const PreparedPage page =
      prepare_page(body, welcome, table, app_config().content_security_policy, [&] { return ++next; });

  EXPECT_EQ(page.body.find(kStyleNoncePlaceholder), std::string::npos);
  // Body and header must carry the same nonce, or the engine would refuse the page's styles.
  EXPECT_NE(page.body.find("nonce=\"42\""), std::string::npos);
  EXPECT_EQ(directive(page.content_security_policy, "style-src"),
            "style-src 'self' 'unsafe-inline' https: http: 'nonce-42'");
  const std::string scripts = directive(page.content_security_policy, "script-src");
  // The configured sources stay in front and the hashes follow. Browsers ignore 'unsafe-inline'
  // once a hash is listed, so an inline script whose hash is missing would not run.
  EXPECT_TRUE(scripts.starts_with("script-src 'self' 'unsafe-inline' 'unsafe-eval' http: https: blob: "));
  for (auto hash : table.script_hashes) EXPECT_NE(scripts.find(hash), std::string::npos) << hash;
  ASSERT_EQ(welcome.inline_script_hashes.size(), 1u);
  EXPECT_NE(scripts.find(welcome.inline_script_hashes[0]), std::string::npos);
  // Everything else of the policy is as configured.
  EXPECT_EQ(directive(page.content_security_policy, "object-src"), "object-src 'none'");
  EXPECT_EQ(directive(page.content_security_policy, "connect-src"), "connect-src *");
}

TEST(PageSecurity, OnlyOurOwnPagesMayFrameAPage) {
  const auto& table = fixture_assets();
  const EmbeddedAsset& index = *table.find("/index.html");
  const auto page = prepare_page(*decompress(index), index, table, app_config().content_security_policy, [] { return 7u; });
  // frame-ancestors does not fall back to default-src. Without a directive of its own, pages of
  // any origin could frame this one.
  EXPECT_EQ(directive(page.content_security_policy, "frame-ancestors"), "frame-ancestors 'self'");
  // A policy that names its own framers keeps them.
  const auto own = prepare_page(*decompress(index), index, table, "default-src 'self'; frame-ancestors 'none'",
                                [] { return 7u; });
  EXPECT_EQ(directive(own.content_security_policy, "frame-ancestors"), "frame-ancestors 'none'");
}

TEST(PageSecurity, TwoServingsOfOnePageGetDifferentNonces) {
  const auto& table = fixture_assets();
  const EmbeddedAsset& welcome = *table.find("/welcome.html");
  const auto policy = app_config().content_security_policy;
  // The real random source is used here, since a fixed one would give two equal pages.
  const auto a = prepare_page(*decompress(welcome), welcome, table, policy, random_nonce);
  const auto b = prepare_page(*decompress(welcome), welcome, table, policy, random_nonce);
  EXPECT_NE(directive(a.content_security_policy, "style-src"), directive(b.content_security_policy, "style-src"));
  EXPECT_NE(a.body, b.body);
}

TEST(PageSecurity, PageWithoutPlaceholdersKeepsStyleSourcesAndBody) {
  const auto& table = fixture_assets();
  const EmbeddedAsset& index = *table.find("/index.html");
  const std::string body = *decompress(index);
  const auto page = prepare_page(body, index, table, app_config().content_security_policy, [] { return 7u; });
  EXPECT_EQ(page.body, body);
  // No nonce may appear here: it would switch off 'unsafe-inline' and with it the page's inline
  // styles.
  EXPECT_EQ(directive(page.content_security_policy, "style-src"), "style-src 'self' 'unsafe-inline' https: http:");
  // The second of the page's two inline scripts is looked up, which shows that not just the first
  // hash is added.
  EXPECT_NE(directive(page.content_security_policy, "script-src").find(index.inline_script_hashes[1]),
            std::string::npos);
}

TEST(PageSecurity, SourcesGoToTheirDirectiveOrANewOne) {
  const std::vector<std::string> sources = {"'nonce-1'", "'sha256-x'"};
  EXPECT_EQ(add_policy_sources("default-src 'self'; style-src 'self'", "style-src", sources),
            "default-src 'self'; style-src 'self' 'nonce-1' 'sha256-x'");
  // A new directive takes nothing over from default-src; it holds just the given sources.
  EXPECT_EQ(add_policy_sources("default-src 'self'", "script-src", sources),
            "default-src 'self'; script-src 'nonce-1' 'sha256-x'");
  // A trailing semicolon must not lead to an empty directive in between.
  EXPECT_EQ(add_policy_sources("default-src 'self'; ", "script-src", sources),
            "default-src 'self'; script-src 'nonce-1' 'sha256-x'");
  // Directive names match whatever their case, and the policy keeps its own spelling.
  EXPECT_EQ(add_policy_sources("STYLE-SRC a", "style-src", sources), "STYLE-SRC a 'nonce-1' 'sha256-x'");
  EXPECT_EQ(add_policy_sources("style-src a", "style-src", {}), "style-src a");
}

TEST(PageSecurity, MimeTypesByExtensionThenContent) {
  // The extension decides, and the content is looked at when there is none. The dot in
  // "/dir.v2/noext" belongs to the folder and is no extension. Unknown bytes end as
  // application/octet-stream.
  const struct {
    const char* path;
    const char* content;
    const char* mime;
  } cases[] = {
      {"/index.html", "", "text/html"},
      {"/_app/immutable/entry/app.abc.js", "", "text/javascript"},
      {"/_app/immutable/assets/x.css", "", "text/css"},
      {"/fonts/a.woff2", "", "font/woff2"},
      {"/favicon.svg", "", "image/svg+xml"},
      {"/demo/apply.mp3", "", "audio/mpeg"},
      {"/_app/version.json", "", "application/json"},
      {"/scripts/testScript.ts", "", "text/plain"},
      {"/noext", "<!DOCTYPE html><html>", "text/html"},
      {"/noext", "\x89PNG\r\n", "image/png"},
      {"/dir.v2/noext", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path, c.content), c.mime) << c.path;
}

}  // namespace
}  // namespace td::shell
