#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace td::base {
namespace {

struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

class RedactSecrets : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactSecrets, MasksTheSecretPart) {
  EXPECT_EQ(redact_secrets(GetParam().input), GetParam().expected);
}

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N";

INSTANTIATE_TEST_SUITE_P(
    Table, RedactSecrets,
    testing::Values(
        RedactCase{"plain_text_unchanged", "[ports] control :48080 ok",
                   "[ports] control :48080 ok"},
        RedactCase{"empty", "", ""},
        // Rule 4 masks the credential; rule 5 then finds only asterisks after "Bearer".
        RedactCase{"authorization_bearer", "Authorization: Bearer abc.def.ghi123.jkl",
                   "Authorization: Bearer ***"},
        RedactCase{"proxy_authorization_basic", "Proxy-Authorization: Basic dXNlcjpwYXNz",
                   "Proxy-Authorization: Basic ***"},
        // Rule 4 keeps the scheme word; rule 8 then masks the whole JSON value.
        RedactCase{"authorization_json", R"({"authorization": "token abcdef"})",
                   R"({"authorization": "***"})"},
        RedactCase{"authorization_key_value", "authorization=Basic dXNlcjpwYXNz,next",
                   "authorization=Basic ***,next"},
        RedactCase{"bearer_anywhere", "sent bearer abcdefgh12345 ok", "sent bearer *** ok"},
        RedactCase{"bearer_too_short", "bearer abc1234", "bearer abc1234"},
        RedactCase{"cookie", "Cookie: sid=abc123; theme=dark", "Cookie: ***"},
        RedactCase{"set_cookie", "Set-Cookie: sid=xyz; Path=/\r\nnext", "Set-Cookie: ***\r\nnext"},
        // Rule 7 and the short-code exception.
        RedactCase{"query_code_long", "GET /callback?code=abcdefgh123&state=1",
                   "GET /callback?code=***&state=1"},
        RedactCase{"code_one_digit_kept", "exit code=0 done", "exit code=0 done"},
        RedactCase{"sign_in_code_six_digits", "/auth?code=123456&x=1", "/auth?code=***&x=1"},
        RedactCase{"session_eight_bytes", "session=abcdefgh", "session=***"},
        RedactCase{"session_seven_bytes", "session=abcdefg", "session=***"},
        RedactCase{"session_four_chars", "session=abcd", "session=***"},
        RedactCase{"session_three_chars_kept", "session=abc", "session=abc"},
        RedactCase{"sig_upper_case_key_kept", "a&SIG=x9z", "a&SIG=x9z"},
        RedactCase{"short_code_counts_characters", "code=äöü", "code=äöü"},
        RedactCase{"short_token_not_kept", "token=ab", "token=***"},
        RedactCase{"api_key_in_query", "x?api_key=XYZ12345&x=1", "x?api_key=***&x=1"},
        RedactCase{"access_token_at_start", "access_token=abc", "access_token=***"},
        RedactCase{"key_without_delimiter", "xcode=12345678", "xcode=12345678"},
        RedactCase{"value_stops_at_delimiters", "(password=hunter22) next",
                   "(password=***) next"},
        // Rule 8.
        RedactCase{"json_password", R"({"user":"ann","password":"hunter2"})",
                   R"({"user":"ann","password":"***"})"},
        // A quoted value with an escaped quote inside is masked whole.
        RedactCase{"json_value_with_backslash", R"({"password":"a\"b"})",
                   R"({"password":"***"})"},
        RedactCase{"json_access_token_spaced", R"({"access_token" : "abc.def"})",
                   R"({"access_token" : "***"})"},
        // A page address whose fragment carries the token, as the main window logs navigations.
        RedactCase{"fragment_access_token",
                   "[app] navigated to https://ferrin.example/cb#access_token=abcdefgh123&token_type=bearer",
                   "[app] navigated to https://ferrin.example/cb#access_token=***&token_type=bearer"},
        RedactCase{"fragment_id_token", "/done#state=1&id_token=abc.def.ghi", "/done#state=1&id_token=***"},
        // Script text as /eval and /iframe-eval log it: quoted values after = or :.
        RedactCase{"script_token_single_quotes", "[eval] 40 chars: const token='abcd1234'; go(token)",
                   "[eval] 40 chars: const token='***'; go(token)"},
        RedactCase{"script_password_spaced_double_quotes", R"(login(); password = "hunter22"; submit())",
                   R"(login(); password = "***"; submit())"},
        RedactCase{"script_object_password_single_quotes", "send({user: 'ann', password: 'hunter22'})",
                   "send({user: 'ann', password: '***'})"},
        RedactCase{"script_camel_case_key_backticks", "const githubToken = `abc123def`;",
                   "const githubToken = `***`;"},
        RedactCase{"script_api_key_member", "cfg.apiKey = 'k-123456';", "cfg.apiKey = '***';"},
        RedactCase{"script_secret_with_escaped_quote", R"(secret = 'it\'s mine')", R"(secret = '***')"},
        // A script cut off in the middle of the value (the log keeps its first characters).
        RedactCase{"script_value_cut_off", R"(password = "hunter2)", R"(password = "***)"},
        RedactCase{"script_names_alone_kept", "const tokens = 'abc'; label = 'token'; {type: 'password'}",
                   "const tokens = 'abc'; label = 'token'; {type: 'password'}"},
        RedactCase{"script_quoted_already_masked", "token = '***'", "token = '***'"},
        // Values masked before are not masked again.
        RedactCase{"token_already_masked", "token=***", "token=***"},
        RedactCase{"json_already_masked", R"({"token":"***"})", R"({"token":"***"})"},
        // Rules 1 to 3 keep only the prefix.
        RedactCase{"jwt_in_text", "jwt " + kJwt + " here", "jwt eyJ*** here"},
        RedactCase{"jwt_after_bearer_header", "Authorization: Bearer " + kJwt,
                   "Authorization: Bearer ***"},
        RedactCase{"own_service_key", "key v_abcdefghij0123456789 ok", "key v_*** ok"},
        RedactCase{"own_service_key_too_short", "v_abcdefghij01234", "v_abcdefghij01234"},
        RedactCase{"own_service_key_inside_word", "xv_abcdefghij0123456789",
                   "xv_abcdefghij0123456789"},
        RedactCase{"anthropic_key", "sk-ant-api03-abcdefghijklmnop", "sk-ant-***"},
        RedactCase{"openai_project_key", "sk-proj-abcdefghijklmnopqrst", "sk-***"},
        RedactCase{"openai_key", "use sk-abcdefghijklmnopqrstuv now", "use sk-*** now"},
        RedactCase{"openai_key_too_short", "sk-abcdefghij", "sk-abcdefghij"},
        RedactCase{"github_personal", "ghp_abcdefghijklmnopqrstuvwxyz0123", "ghp_***"},
        RedactCase{"github_refresh", "ghr_abcdefghijklmnopqrstuvwxyz0123", "ghr_***"},
        RedactCase{"github_fine_grained", "github_pat_11ABCDEFG0123456789_abcdef",
                   "github_pat_***"},
        RedactCase{"slack", "xoxb-1234567890-abcdefghij", "xoxb-***"},
        RedactCase{"vendor_prefix_inside_word", "mysk-abcdefghijklmnopqrstu",
                   "mysk-abcdefghijklmnopqrstu"},
        // Unicode white space and word boundaries; bytes that are not UTF-8.
        RedactCase{"unicode_space_delimits", "a\u00a0token=secret99", "a\u00a0token=***"},
        RedactCase{"unicode_letter_is_word", "\u00e9bearer abcdefgh12", "\u00e9bearer abcdefgh12"},
        RedactCase{"invalid_utf8_around", "\xff token=secretvalue \xfe", "\xff token=*** \xfe"}),
    [](const testing::TestParamInfo<RedactCase>& info) { return std::string(info.param.name); });

TEST(RedactSecretsThreads, FirstUseFromManyThreadsAgrees) {
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = redact_secrets("a token=abcdefgh b"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "a token=*** b");
}

struct MaskCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskUrlSecrets : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskUrlSecrets, MasksSecretQueryValues) {
  EXPECT_EQ(mask_url_secrets(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskUrlSecrets,
    testing::Values(
        MaskCase{"key_case_kept_fragment_kept", "https://h.example/p?a=1&Token=abc#frag",
                 "https://h.example/p?a=1&Token=***#frag"},
        MaskCase{"no_query", "https://h.example/p#x", "https://h.example/p#x"},
        MaskCase{"part_without_equals", "https://h/p?flag&code=123", "https://h/p?flag&code=***"},
        MaskCase{"empty_value", "/x?key=", "/x?key=***"},
        MaskCase{"value_with_equals", "/x?id_token=a=b&z=2", "/x?id_token=***&z=2"},
        MaskCase{"all_keys",
                 "/x?key=1&sso=2&sig=3&code=4&token=5&ticket=6&api_key=7&session=8&id_token=9"
                 "&access_token=10&other=11",
                 "/x?key=***&sso=***&sig=***&code=***&token=***&ticket=***&api_key=***"
                 "&session=***&id_token=***&access_token=***&other=11"},
        MaskCase{"only_first_question_mark_splits", "/a?b=1#x?token=2", "/a?b=1#x?token=2"},
        MaskCase{"second_question_mark_in_query", "/a?b=1?token=2&token=3",
                 "/a?b=1?token=2&token=***"},
        MaskCase{"empty_parts_kept", "/a?&&token=x&", "/a?&&token=***&"}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace td::base
