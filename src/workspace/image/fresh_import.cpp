#include "workspace/image/fresh_import.h"

#include "base/log.h"
#include "workspace/image/boot_readiness.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/image_stamp.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {

std::expected<void, std::string> fresh_import(ManagementRunner& runner, ImageDownloader& downloader, const std::filesystem::path& install_dir,
                                              const FreshImportTiming& timing) {
  if (auto dir = ensure_distro_dir_exists(install_dir); !dir) return std::unexpected(dir.error());
  auto image = downloader.download([](const std::string& l) { base::log("[wsl-import] {}", l); },
                                   [](double, const std::string& l) { base::log("[wsl-import] {}", l); });
  if (!image) return std::unexpected(std::move(image.error().text));
  if (auto ok = verify_tarball_sha256(*image, tarball_sha256()); !ok) return std::unexpected(ok.error());
  // Paths go as their bytes: an empty stand-in for a name that is not UTF-8 would fail a valid import.
  // The runner's default minute is far too short for a multi-gigabyte unpack: it would report a
  // failure while the helper goes on importing, and leave a machine nobody stamped.
  auto imported = runner.run_timeout(
      {"--import", std::string(kMachineName), install_dir.string(), image->string(), "--version", "2"},
      timing.import_limit);
  if (!imported) return std::unexpected(imported.error());
  if (auto stamp = write_installed_version(tarball_version()); !stamp) return std::unexpected(stamp.error());
  // The first answer as the default user; it boots the machine. Its notices are not shown here.
  pin_default_user_velk(runner, [](const std::string&) {});
  seed_dark_editor_settings();
  return {};
}

}  // namespace td::workspace
