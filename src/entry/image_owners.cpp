#include "entry/image_owners.h"

#include "base/clock.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"

namespace td::entry {

ImageOwners& image_owners() {
  // Never destroyed: a job's task or a page's command may still be in one of them while the
  // process exits.
  static ImageOwners& owners = []() -> ImageOwners& {
    base::Clock& clock = base::system_clock();
    auto& downloader = workspace::image_downloader();
    const workspace::ServiceWaits& waits = workspace_owners().service_waits;
    workspace::ManagementRunner& runner = workspace_owners().runner;
    auto& disk_reclaim = *new health::DiskReclaim(
        {.clock = clock, .start_workspace = [&waits, &runner] { return health::start_workspace_again(waits, runner); }});
    // The care host unloads the editor's page over the program's frame bus.
    const auto& care_host = *new syscare::CareHost{.clock = clock, .frames = program_frame_bus()};
    return *new ImageOwners{
        .downloader = downloader,
        .disk_reclaim = disk_reclaim,
        .care_host = care_host,
    };
  }();
  return owners;
}

}  // namespace td::entry
