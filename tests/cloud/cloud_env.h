#pragma once

// A private configuration folder and log, the cloud stand-in (tests/standins/cloud/fake_cloud.py)
// on a free loopback port with the program pointed at it, and a stand-in workspace machine: the
// fake root helper (tests/fixtures/fake-workspace-helper) and machinectl
// (tests/fixtures/fake-machinectl), so that what a sign-in or sign-out does in the workspace
// reaches no machine of this host.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_cloud.h"
#include "cloud/auth_proxy.h"
#include "cloud/cloud_service.h"
#include "cloud/sign_in_intents.h"
#include "net/http_client.h"

namespace td::cloud::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ScopedVar {
 public:
  ScopedVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using FakeCloud = td::test::FakeCloud;

// The stand-in machine's root helper: a call that writes the API key stores the key it reads on
// standard input in the machine's two key files under machine/, the sign-out's clean-up removes
// them, and other calls print nothing. Whether the machine runs is machinectl's answer.
inline constexpr std::string_view kKeyWritingMachine = R"(all="$*"
if [[ $all =~ echo\ ([A-Za-z0-9+/=]+)\ \|\ base64\ -d ]]; then
  all+=$'\n'$(printf '%s' "${BASH_REMATCH[1]}" | base64 -d)
fi
if [[ $all == *"/home/velk/.velk/api-key"* && $all == *"WITH_KEY='1'"* ]]; then
  mkdir -p "$dir/machine/home/velk/.velk" "$dir/machine/run/velk"
  cp "$dir/stdin.$n" "$dir/machine/home/velk/.velk/api-key"
  cp "$dir/stdin.$n" "$dir/machine/run/velk/api-key"
  echo PERSIST_OK
fi
if [[ $all == *"rm -f /run/velk/api-key /home/velk/.velk/api-key"* ]]; then
  rm -f "$dir/machine/run/velk/api-key" "$dir/machine/home/velk/.velk/api-key"
  echo CLEARED
fi
)";

class CloudEnv : public ::testing::Test {
 protected:
  CloudEnv()
      : root_(make_root()),
        appdata_("APPDATA", (root_ / "appdata").string()),
        log_("TD_LOG_PATH", (root_ / "td.log").string()),
        helper_("TESSAREN_WSL_HELPER", (root_ / "helper" / "tessaren-workspace").string()),
        path_("PATH", (root_ / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")),
        machine_image_("FAKE_MACHINE_IMAGE", ""),
        machine_state_("FAKE_MACHINE_STATE", ""),
        cloud_(root_) {
    fs::create_directories(root_ / "appdata");
    fs::create_directories(root_ / "helper");
    fs::create_directories(root_ / "bin");
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-workspace-helper", root_ / "helper" / "tessaren-workspace");
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-machinectl", root_ / "bin" / "machinectl");
    write_file(root_ / "helper" / "capture-stdin", "");
    write_file(root_ / "helper" / "response", std::string(kKeyWritingMachine));
    set_cloud_settings(CloudSettings{cloud_.base_url(), cloud_.base_url(), true});
  }
  ~CloudEnv() override {
    set_cloud_settings(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static fs::path make_root() {
    char tmpl[] = "/tmp/td-cloud-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }

  fs::path config(const std::string& name) const { return root_ / "appdata" / "tessaren-desktop" / name; }
  void save(const std::string& name, const std::string& text) const {
    fs::create_directories(config("").parent_path());
    write_file(config(name), text);
  }
  // The stand-in machine runs from now on.
  void machine_running() {
    ::setenv("FAKE_MACHINE_IMAGE", "Velk-Workspace", 1);
    ::setenv("FAKE_MACHINE_STATE", "running", 1);
  }
  // One of the machine's key files ("home" or "run"); none while it does not exist.
  std::optional<std::string> machine_key(const std::string& layer) const {
    const fs::path file = root_ / "helper" / "machine" /
                          (layer == "home" ? "home/velk/.velk/api-key" : "run/velk/api-key");
    if (!fs::exists(file)) return std::nullopt;
    return read_file(file);
  }
  std::string log_text() const { return read_file(root_ / "td.log"); }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  fs::path root_;
  ScopedVar appdata_;
  ScopedVar log_;
  ScopedVar helper_;
  ScopedVar path_;
  ScopedVar machine_image_;
  ScopedVar machine_state_;
  FakeCloud cloud_;
  // The sign-ins of the tests poll every 20 ms and raise the window without a pause between
  // raises, on the program's clock (the fake cloud answers in real time).
  base::Clock& clock_ = base::system_clock();
  const SignInPauses pauses_{.early_pause = std::chrono::milliseconds(20),
                             .late_pause = std::chrono::milliseconds(20),
                             .early_phase = std::chrono::seconds(120),
                             .foreground_pause = std::chrono::milliseconds(0)};
};

}  // namespace td::cloud::testing
