#include "entry/browser_args.h"

#include <fmt/format.h>

#include "base/guarded.h"

namespace td::entry {
namespace {

constinit base::Locked<std::string> browser_args;

}  // namespace

std::string browser_args_for(std::uint16_t cdp_port) {
  return fmt::format(
      "--remote-debugging-port={0} --remote-allow-origins=http://127.0.0.1:{0} "
      "--autoplay-policy=no-user-gesture-required "
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,LocalNetworkAccessChecks,"
      "PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults",
      cdp_port);
}

void set_webview_browser_args(std::string args) { browser_args.set(std::move(args)); }

std::string webview_browser_args() { return browser_args.get(); }

}  // namespace td::entry
