// The small functions every layout API request goes through, and the state a fresh process has.

#include <gtest/gtest.h>

#include "base/appdata_fixture.h"
#include "core/layout/state/event_stream.h"
#include "core/layout/state/live_state.h"

namespace td::layout {
namespace {

// Checks the values a fresh process starts with and the helpers that take owner, repository,
// sub-path, session and query text out of a request. The tests on this fixture read process-wide
// state and the log, so they depend on each test starting clean, while the request tests compare
// inputs with results.
class LiveState : public test::AppDataTest {};

TEST_F(LiveState, AFreshProcessStartsAtRevisionOneWithNoLayout) {
  EXPECT_EQ(workspace_rev(), 1u);
  EXPECT_EQ(get_window_mode(), "webview");
  EXPECT_EQ(owner_repo().owner, "");
  EXPECT_TRUE(workspace_state().layout.is_null());
  EXPECT_EQ(event_clients(), 0u);
  broadcast_event({{"type", "nobody listens"}});  // no subscriber is no error
  EXPECT_EQ(log_text(), "");
}

TEST_F(LiveState, OwnerAndRepositoryAreTakenOnceFromTheFirstPathThatNamesBoth) {
  // Neither of the first two paths counts: one stops before the repository, the other lies outside
  // /api/workspaces/editor.
  extract_owner_repo("/api/workspaces/editor/acme");
  extract_owner_repo("/api/other/acme/site/current");
  EXPECT_EQ(owner_repo().owner, "");
  extract_owner_repo("/api/workspaces/editor/acme/site/current/tabs");
  extract_owner_repo("/api/workspaces/editor/other/x/current");
  EXPECT_EQ(owner_repo().owner, "acme");
  EXPECT_EQ(owner_repo().repo, "site");
  // Equal first and last positions mean the line was logged at most once; the next check rules out
  // that both are npos.
  EXPECT_EQ(log_text().find("Owner/repo set"), log_text().rfind("Owner/repo set"));
  EXPECT_NE(log_text().find("[proxy] Owner/repo set: acme/site"), std::string::npos);
}

TEST(LayoutRequest, SubPathsSessionsAndQueryValues) {
  const struct {
    const char* path;
    const char* sub;
  } paths[] = {
      {"/api/workspaces/editor/o/r/current", ""},
      {"/api/workspaces/editor/o/r/current/events", "/events"},
      {"/api/workspaces/editor/o/r/current/", "/"},
      {"/api/workspaces/editor/o/r/elsewhere", ""},
  };
  for (const auto& p : paths) EXPECT_EQ(workspace_subpath(p.path), p.sub) << p.path;

  const struct {
    std::string header;
    // Surrounding spaces and tabs are trimmed first. 80 characters still pass and 81 do not, and a
    // dot, an inner space or a non-ASCII letter refuses the whole value.
    std::optional<std::string> session;
  } sessions[] = {
      {"  abc-1_2  ", "abc-1_2"},
      {"\tabc\t", "abc"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
      {"a.b", std::nullopt},
      {"a b", std::nullopt},
      {"   ", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& s : sessions) {
    EXPECT_EQ(caller_session(net::Headers{{"X-Velk-Caller-Session", s.header}}), s.session) << s.header;
  }
  EXPECT_EQ(caller_session(net::Headers{}), std::nullopt);

  const struct {
    const char* raw;
    // Broken escapes stay as written, so the final "%2" survives. The byte FF is not valid UTF-8
    // and becomes the replacement character.
    const char* decoded;
  } values[] = {
      {"a+b%20c%2", "a b c%2"}, {"%zz", "%zz"}, {"%C3%A9", "\xc3\xa9"},
      {"%FF", "\xef\xbf\xbd"},  {"My+Tab", "My Tab"}, {"%2B", "+"},
  };
  for (const auto& v : values) EXPECT_EQ(query_decode(v.raw), v.decoded) << v.raw;
  // A clock value in seconds would be about a thousand times too small to pass.
  EXPECT_GT(now_epoch_ms(base::system_clock()), 1'600'000'000'000u);
}

}  // namespace
}  // namespace td::layout
