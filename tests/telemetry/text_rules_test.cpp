// The pure rules of telemetry and problem reports: failure classes, platform codes, message
// scrubbing, value cutting, panic codes and report masking.

#include <string>

#include <gtest/gtest.h>

#include "telemetry/report/report.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

struct ClassCase {
  const char* step;
  std::string text;
  std::string expected;
};

TEST(ClassifyError, FamiliesAndTails) {
  const std::string long_step(150, 'x');
  const std::vector<ClassCase> cases = {
      {"ensure-workspace", "sha256 mismatch; sha256 mismatch 0x80070005", "ensure_workspace_failed_image_checksum_0x80070005"},
      {"ensure-workspace", "[wsl-tarball] download failed: HTTP 404 Not Found", "ensure_workspace_failed_image_download_http_404"},
      {"ensure-workspace", "[wsl-tarball] download failed dns error", "ensure_workspace_failed_image_download_dns"},
      {"ensure-workspace", "[wsl-tarball] download failed, timed out", "ensure_workspace_failed_image_download_timeout"},
      {"ensure-workspace", "[wsl-tarball] download failed", "ensure_workspace_failed_image_download"},
      {"ensure-workspace", "wsl --install exited Some(1) at Wsl/Service/E_UNEXPECTED",
       "ensure_workspace_failed_wsl_install_exit_1_E_UNEXPECTED"},
      {"ensure-workspace", "wsl --install exited some(x)", "ensure_workspace_failed_wsl_install_exit_unknown"},
      {"ensure-workspace", "wsl --import failed E_FAIL then 0X8007ABCD", "ensure_workspace_failed_import_0x8007abcd"},
      // The rule reads "become exec-ready"; the boot's own "never became exec-ready" does not match it.
      {"ensure-workspace", "did not become exec-ready: error", "ensure_workspace_failed_first_boot"},
      {"ensure-workspace", "distro never became exec-ready: error", "ensure_workspace_failed"},
      {"ensure-workspace", "network unreachable; never became reachable on host (NAT tried) 0x80070005",
       "ensure_workspace_failed_network_host_unreachable_nat_tried"},
      {"ensure-workspace", "disk-almost-full timed out", "ensure_workspace_failed_disk_almost_full"},
      {"ensure-workspace", "request timed out", "ensure_workspace_failed_timeout"},
      {"ensure-workspace", "", "ensure_workspace_failed"},
      {"test-relay", "relay probe: mode=nat rtt=12.5ms ok=yes!\nnext", "test_relay_failed_mode_nat_rtt_125ms_ok_yes"},
      {"test-relay", "timed out", "test_relay_failed_timeout"},
      {"verify-setup", "x FAILED: code-server, workspace-env. more\nprobe: net=Mirrored ctl=OK wslconfig=Yes-please other=1",
       "verify_setup_failed_cs_env_net_mirrored_ctl_ok_cfg_yesplease"},
      {"verify-setup", "FAILED: ", "verify_setup_failed_"},
      {"verify-setup", "it timed out", "verify_setup_failed"},
      {long_step.c_str(), "", std::string(120, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.step, c.text), c.expected) << c.step << " / " << c.text;
}

TEST(HresultIn, PathsAndHexCodes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"failed: Wsl/Service/E_UNEXPECTED here", "Wsl/Service/E_UNEXPECTED"},
      {"error 0X8007ABCD and Wsl/", "0x8007abcd"},
      {"code 0x1234 only", std::nullopt},
      {"no code", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(hresult_in(text), expected) << text;
}

TEST(ScrubMsg, PicksOneLineAndRedactsWords) {
  const std::string long_line = "Error " + std::string(200, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n  \nabc\n50% done\n", ""},
      {"Downloading image\nINSTALLING parts\ndownload failed badly", "download failed badly"},
      {"error: cannot open /home/alice/file.txt: permission denied", "error: cannot open <redacted> permission denied"},
      {"Failed at C:\\x mail bob@example.org see https://x.org USERS here", "Failed at <redacted> mail <redacted> see <redacted> <redacted> here"},
      {"Import failed Wsl/Service/E_FAIL wsl/x/y Wsl/Users/x", "Import failed Wsl/Service/E_FAIL <redacted> <redacted>"},
      {std::string("\0\0Import failed\0 now\0", 21), "Import failed now"},
      {"Import\t\tfailed   twice", "Import failed twice"},
      {long_line, long_line.substr(0, 120)},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(scrub_msg(message), expected) << message;
}

TEST(S120, CutsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += "é";
  const std::string cut = s120(text).get<std::string>();
  EXPECT_EQ(cut.size(), 240u);
  EXPECT_EQ(s120(std::uint64_t{0}), "0");
  EXPECT_EQ(s120(std::string(200, 'z')).get<std::string>().size(), 120u);
}

TEST(PanicRecord, SiteAndOsCode) {
  EXPECT_EQ(panic_site("src\\app\\main.cpp", 12, 3), "main.cpp:12:3");
  EXPECT_EQ(panic_site("/a/b/c.cpp", 1, 2), "c.cpp:1:2");
  EXPECT_EQ(panic_site("plain.cpp", 1, 2), "plain.cpp:1:2");
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> codes = {
      {"Os { code: 28, kind: StorageFull }", 28u},
      {"no code here", std::nullopt},
      {"code: x", std::nullopt},
      {"code: 99999999999", std::nullopt},
  };
  for (const auto& [message, expected] : codes) EXPECT_EQ(panic_os_code(message), expected) << message;
}

TEST(RedactReportText, HidesSecretsKeepsTheRest) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer abcdefghijklmnop1234", "Authorization: Bearer [redacted]"},
      {R"({"api_key": "abcdefgh"})", R"({"api_key": "[redacted]"})"},
      {"token=abcdefg", "token=abcdefg"},
      {"the token is nice", "the token is nice"},
      {"password:\tsecretvalue", "password:\tsecretvalue"},
      {"https://x/cb?code=abcdefghij12&state=klmnopqrst9 done", "https://x/cb?code=[redacted]&state=[redacted] done"},
      {"GET /auth/intents/abcd1234 ok", "GET /auth/intents/[redacted] ok"},
      {"key sk-abcdefghijklmnopqrstu end", "key [redacted] end"},
      {"xsk-abcdefghijklmnopqrstu", "xsk-abcdefghijklmnopqrstu"},
      {"mail bob.smith@example.org now", "mail [redacted] now"},
      {"mail bob@example.org.", "mail bob@example.org."},
      {"@example.org and a@localhost", "@example.org and a@localhost"},
      {"password=alice.smith@example.org", "password=[redacted][redacted]"},
      {"SESSION: ABCDEFGHIJ", "SESSION: [redacted]"},
      {R"("{\"api_key\": \"abcdefgh12\"}")", R"("{\"api_key\": \"[redacted]\"}")"},
      {"jwt " + jwt, "jwt [redacted]"},
      {"plain text é", "plain text é"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(report::redact_report_text(text), expected) << text;
}

TEST(ReportTarget, KeysFoldCaseAndBlanks) {
  EXPECT_EQ(report::report_target(" KiCad ").label, "KiCad");
  EXPECT_EQ(report::report_target("KICAD").bridge_id, "kicad");
  EXPECT_EQ(report::report_target("Fusion 360").label, "Fusion 360");
  EXPECT_EQ(report::report_target("FUSION360").bridge_id, "fusion360");
  EXPECT_EQ(report::report_target("fusion-360").label, "");
  EXPECT_EQ(report::report_target("tessaren").label, "Tessaren");
  EXPECT_FALSE(report::report_target("tessaren").bridge_id);
  EXPECT_EQ(report::report_target("").page, "velk/tessaren");
}

}  // namespace
}  // namespace td::telemetry
