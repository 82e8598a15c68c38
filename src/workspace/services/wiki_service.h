#pragma once

// Where the maker's wiki service is reached: its https base URL (a setting, "base_url" in
// "wiki-service.json" of the configuration directory, else this build's default) and, for tests
// only, a certificate authority to trust in place of the system's (TD_TEST_CA_BUNDLE). Peers are
// always verified.

#include <functional>
#include <string>

#include "base/slot.h"

namespace td::workspace {

struct WikiService {
  std::string base_url;  // "https://host[:port]", no trailing slash
  std::string ca_file;   // empty: the system's authorities
};

// Read afresh at each call; a setting that is not an https URL without quotes, backslashes or
// white space is logged and the default used.
WikiService wiki_service();

// The default of this build.
std::string default_wiki_base();

// Whether the wiki site gives any HTTP answer to a HEAD of the URL from this computer (8 s): how
// the internet probe tells a workspace without internet from a computer without it. Tests put
// stand-ins here.
struct WikiReach {
  std::function<bool(const std::string& url)> host_reaches;
};
base::Slot<WikiReach>& wiki_reach();

}  // namespace td::workspace
