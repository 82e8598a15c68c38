// The .wslconfig ledger: previous values recorded once, the flags beside them, the NAT rule, the
// warning's answer and the restore script, in a private local data folder.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/editor_coordination.h"
#include "cloud/wslconfig_ledger.h"

namespace td::cloud {
namespace {

namespace fs = std::filesystem;

// The fixture gives each test its own ledger state twice over: the folder under root_ holds the
// file, and the destructor clears the one value that lives in the process instead of in a file.
class WslconfigLedger : public td::test::AppDataTest {
 protected:
  fs::path folder() const { return root_ / "local" / "Velk" / "TessarenDesktop"; }
  fs::path ledger_file() const { return folder() / "wslconfig-ledger.json"; }
  std::string ledger_text() const { return td::test::slurp(ledger_file()); }
  void put_ledger(const std::string& text) const {
    // Nothing creates the ledger's folder before the code under test first writes, so a test that
    // plants a ledger has to make it.
    fs::create_directories(folder());
    td::test::spit(ledger_file(), text);
  }
  // The live network mode is process state that outlives the fixture, so a mode set by one test
  // would decide workspace_on_nat() in the next one.
  ~WslconfigLedger() override { base::set_live_wsl_net_mode(""); }

  // root_ comes from the base class, so it is already built when this initializer reads it; the
  // override ends when the fixture is destroyed.
  td::test::ScopedEnv local_{"LOCALAPPDATA", (root_ / "local").string()};
  // With USERPROFILE unset there is no .wslconfig to find, which is why the recorded originals are
  // null and file_existed is false.
  td::test::ScopedEnv profile_{"USERPROFILE", std::nullopt};
};

TEST_F(WslconfigLedger, RecordsTheFirstPreviousValueOnceWithoutAProfileFolder) {
  EXPECT_EQ(td_local_dir(), folder());
  EXPECT_EQ(read_wslconfig_ledger(), nlohmann::json::parse(R"({"entries": []})"));

  // The second call differs from the first only in letter case and value. Names are compared
  // without case, so it finds the existing entry and changes nothing: "set" stays "nat", and a
  // later restore still knows the value from before the first change.
  wslconfig_note_original("wsl2", "networkingMode", "nat");
  wslconfig_note_original("WSL2", "NETWORKINGMODE", "mirrored");
  wslconfig_note_original("wsl2", "guiApplications", "true");

  EXPECT_EQ(ledger_text(), R"({
  "entries": [
    {
      "key": "networkingMode",
      "original": null,
      "section": "wsl2",
      "set": "nat"
    },
    {
      "key": "guiApplications",
      "original": null,
      "section": "wsl2",
      "set": "true"
    }
  ],
  "file_existed": false
})");
  // A value that was absent is logged as None, while the ledger file stores it as null.
  EXPECT_NE(log_text().find("[wslconfig] recorded original wsl2.networkingMode=None before setting nat"),
            std::string::npos);
  EXPECT_EQ(log_text().find("before setting mirrored"), std::string::npos);
}

TEST_F(WslconfigLedger, KeepsFileExistedAndOddEntriesAsTheyWere) {
  put_ledger(R"({"file_existed": true, "entries": [{"section": "wsl2", "key": "x", "original": "1", "set": "2"}]})");
  wslconfig_note_original("wsl2", "networkingMode", "nat");
  const auto ledger = read_wslconfig_ledger();
  EXPECT_EQ(ledger["file_existed"], true);
  ASSERT_EQ(ledger["entries"].size(), 2u);
  EXPECT_EQ(ledger["entries"][0]["original"], "1");

  // Without an entries member the member is added as null and nothing is recorded; any other
  // value stays as it is.
  put_ledger(R"({"mirrored_kept_off": true})");
  wslconfig_note_original("wsl2", "networkingMode", "nat");
  EXPECT_TRUE(read_wslconfig_ledger()["entries"].is_null());
  EXPECT_TRUE(wslconfig_mirrored_kept_off());
  put_ledger(R"({"entries": "odd"})");
  wslconfig_note_original("wsl2", "networkingMode", "nat");
  EXPECT_EQ(read_wslconfig_ledger()["entries"], "odd");
}

TEST_F(WslconfigLedger, BadLedgersReadAsTheDefault) {
  const nlohmann::json fresh = nlohmann::json::parse(R"({"entries": []})");
  for (const char* text : {"[1, 2]", "not json", "", "\"text\""}) {
    put_ledger(text);
    EXPECT_EQ(read_wslconfig_ledger(), fresh) << text;
    EXPECT_FALSE(wslconfig_mirrored_kept_off()) << text;
  }
  // A ledger that is not an object is replaced on the next write: the array is dropped, and the
  // default with the new flag takes its place.
  put_ledger("[1, 2]");
  wslconfig_set_mirrored_kept_off(true);
  EXPECT_EQ(ledger_text(), "{\n  \"entries\": [],\n  \"mirrored_kept_off\": true\n}");
}

TEST_F(WslconfigLedger, FlagsAndTheNatRule) {
  EXPECT_FALSE(wslconfig_mirrored_kept_off());
  note_editor_loaded_on_mirrored();
  note_editor_loaded_on_mirrored();
  EXPECT_EQ(read_wslconfig_ledger()["editor_loaded_on_mirrored"], true);

  // The kept-off flag outranks the live mode: with it set, even "mirrored" counts as NAT. Without
  // it, only the exact mode "nat" does, and an unknown mode (empty) counts as not NAT.
  struct Case {
    bool kept_off;
    std::string live;
    bool on_nat;
  };
  for (const Case& c : {Case{false, "nat", true}, Case{false, "", false}, Case{false, "mirrored", false},
                        Case{true, "mirrored", true}, Case{true, "", true}}) {
    wslconfig_set_mirrored_kept_off(c.kept_off);
    base::set_live_wsl_net_mode(c.live);
    EXPECT_EQ(wslconfig_mirrored_kept_off(), c.kept_off);
    EXPECT_EQ(workspace_on_nat(), c.on_nat) << c.kept_off << " '" << c.live << "'";
  }
  // The flag noted before the loop is still there after five writes of the other one, so a write
  // keeps the members it does not concern.
  EXPECT_EQ(read_wslconfig_ledger()["editor_loaded_on_mirrored"], true);
}

TEST_F(WslconfigLedger, TheRestoreScriptIsWrittenWithEveryLedgerWrite) {
  wslconfig_set_mirrored_kept_off(false);
  const std::string script = td::test::slurp(folder() / "wslconfig-restore.ps1");
  EXPECT_EQ(script, wslconfig_restore_script());
  EXPECT_TRUE(script.starts_with("# Written by Tessaren. Puts back the .wslconfig values Tessaren changed"));
  EXPECT_TRUE(script.ends_with("Remove-Item $led\r\n"));
  // The script must end its lines in CRLF throughout, so each LF is checked for a CR right before
  // it; the check stops at the first bare one.
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\n') {
      ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  EXPECT_NE(script.find(R"($led = Join-Path $env:LOCALAPPDATA 'Velk\TessarenDesktop\wslconfig-ledger.json')"),
            std::string::npos);
}

TEST_F(WslconfigLedger, WithoutALocalDataFolderNothingIsWritten) {
  td::test::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  EXPECT_FALSE(td_local_dir());
  wslconfig_note_original("wsl2", "networkingMode", "nat");
  wslconfig_set_mirrored_kept_off(true);
  EXPECT_FALSE(wslconfig_mirrored_kept_off());
  EXPECT_FALSE(fs::exists(root_ / "local"));
}

TEST_F(WslconfigLedger, ALocalDataFolderThatIsNotTextIsNone) {
  // The bytes FF and FE never occur in UTF-8, so this path cannot be carried as text and is
  // treated like a missing folder.
  td::test::ScopedEnv not_text("LOCALAPPDATA", std::string("/tmp/\xff\xfe"));
  EXPECT_FALSE(td_local_dir());
}

TEST_F(WslconfigLedger, TheWarningsAnswer) {
  EXPECT_FALSE(wslconfig_asking().load());
  wslconfig_answer(true);
  // The answer is kept as a number: 1 for Allow and 2 for Not now.
  EXPECT_EQ(wslconfig_answer_value().load(), 1);
  wslconfig_answer(false);
  EXPECT_EQ(wslconfig_answer_value().load(), 2);
  const std::string log = log_text();
  EXPECT_LT(log.find("[wslconfig] user answered: Allow"), log.find("[wslconfig] user answered: Not now"));
}

}  // namespace
}  // namespace td::cloud
