#pragma once

// The scripts the workspace services run inside the machine, embedded from scripts/ at build time.

#include <string_view>

namespace td::workspace::scripts {

std::string_view api_key_files();
std::string_view code_server_unit();
std::string_view host_alias();
std::string_view install_code_server();
std::string_view lean_settings();
std::string_view port_holder();
std::string_view refresh_env();
std::string_view td_oom_reset();
std::string_view update_code_server();
std::string_view velk_unit();
std::string_view vscode_settings_merge();
std::string_view write_probe();
std::string_view wsl_conf();

}  // namespace td::workspace::scripts
