#pragma once

// Where the maker's wiki service is reached: its https base URL (a setting, "base" in "wiki.json"
// of the configuration directory, else this build's default) and, for tests only, a certificate
// authority to trust in place of the system's (TD_TEST_CA_BUNDLE). Peers are always verified.

#include <functional>
#include <string>

#include "base/json_file.h"

namespace td::workspace {

struct WikiService {
  std::string base_url;  // "https://host[:port]", no trailing slash
  std::string ca_file;   // empty: the system's authorities
};

// "wiki.json" of the configuration directory: the one settings file of the wiki service, read by
// every reader of those settings. Earlier builds kept the base in "wiki-service.json" ("base_url");
// the first read after an update carries that value into "wiki.json" (where "wiki.json" names no
// base of its own) and then renames the old file to "wiki-service.json.migrated", so it is read
// once and kept as the record of what was carried. An old file that is not JSON is set aside as
// "wiki-service.json.bad"; a "wiki.json" that is not JSON is never written over.
base::JsonFile wiki_settings_file();

// Read afresh at each call; a setting that is not an https URL without quotes, backslashes or
// white space is logged and the default used.
WikiService wiki_service();

// The default of this build.
std::string default_wiki_base();

// Whether the wiki site gives any HTTP answer to a HEAD of the URL from this computer (8 s): how
// the internet probe tells a workspace without internet from a computer without it.
bool host_reaches_wiki(const std::string& url);

}  // namespace td::workspace
