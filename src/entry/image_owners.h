#pragma once

#include "health/recovery/disk_reclaim.h"
#include "syscare/host_paths.h"
#include "workspace/image/image_download.h"

namespace td::entry {

// The workspace image's and the host care's objects of the program (the image download, the
// disk-reclaim job, ...), each made once and handed the program's real boundaries and clock.
struct ImageOwners {
  workspace::ImageDownloader& downloader;
  health::DiskReclaim& disk_reclaim;
  // The programs, files and waits of system care on this computer.
  const syscare::CareHost& care_host;
};
// Made on the first call: the updater, made elsewhere in the entry, is handed some of them.
ImageOwners& image_owners();

}  // namespace td::entry
