#pragma once

// The desktop side of what frames hand over through their own reply handlers: mail and phone
// links, downloads and tab-frame addresses (tessarenAppLink), and the clipboard image for a
// paste that carried none (tessarenPaste).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/slot.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace td::webview {

class FrameBusHost;

inline constexpr std::string_view kAppLinkHandler = "tessarenAppLink";
inline constexpr std::string_view kPasteHandler = "tessarenPaste";

// What these handlers need of the desktop; the application fills it at start.
struct FrameLinkDesk {
  // "mailto", "tel", "sms" or "callto" for an address of those schemes, else none.
  std::function<std::optional<std::string>(std::string_view link)> scheme_of = [](std::string_view) {
    return std::optional<std::string>();
  };
  // Opens such an address with the desktop's application for the scheme (main thread).
  std::function<void(std::string_view link, std::string_view scheme)> open_app_link = [](std::string_view,
                                                                                         std::string_view) {};
  // The clipboard's PNG as base64 (blocking; off the main thread).
  std::function<std::optional<std::string>()> clipboard_png_b64;
  // The ports our own services took at run time beside their usual ones (the discovery responder,
  // the direct API): a download on a frame's behalf never reaches them.
  std::function<std::vector<std::uint16_t>()> own_ports = [] { return std::vector<std::uint16_t>(); };
};
base::Slot<FrameLinkDesk>& frame_link_desk();

// One app-link message as it came from a frame (main thread): a mail or phone address, or a JSON
// text for a tab's address ({nav}) or a download ({dl}). Anything else is dropped.
// A download may fetch from the loopback ports in `fixture_ports` (a test's fixture server).
void handle_app_link(std::string_view text, std::vector<std::uint16_t> fixture_ports = {});

// Registers tessarenAppLink and tessarenPaste in the frame-bus world with their page scripts,
// and runs the scripts once in the document already loaded. Main thread. A download message is
// carried out under `bus`'s options, and `bus` outlives the web view.
void attach_frame_links(WebKitWebView* view, WebKitUserContentManager* manager, const FrameBusHost& bus);

}  // namespace td::webview
