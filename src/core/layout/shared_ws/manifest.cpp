#include "core/layout/shared_ws/manifest.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "core/layout/tree/layout_tree.h"

namespace td::layout::shared_ws {
namespace {

constexpr std::array<std::string_view, 6> kPanels = {"editor", "terminal", "3d-viewer", "webview", "app", "wiki"};

bool is_app_reference(const json* app) {
  if (!app || !app->is_string()) return false;
  const std::string& text = app->get_ref<const std::string&>();
  return std::count(text.begin(), text.end(), '/') == 1 && !text.starts_with('/') && !text.ends_with('/');
}

// A decimal 0..255, digits with one optional leading "+".
std::optional<unsigned> octet(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

void check_tab(const json& tab, const std::string& at, std::size_t& editors, std::vector<std::string>& errors,
               std::vector<std::string>& local_urls) {
  if (!tab.is_object()) {
    errors.push_back(at + ": tab must be an object");
    return;
  }
  const std::string panel = text_of(tab, "panel");
  if (std::find(kPanels.begin(), kPanels.end(), panel) == kPanels.end()) {
    errors.push_back(fmt::format("{}.panel: \"{}\" is not one of {}", at, panel, fmt::join(kPanels, ", ")));
    return;
  }
  if (panel == "app") {
    if (!is_app_reference(member_of(tab, "app"))) {
      errors.push_back(at + ".app: an app tab needs a wiki reference \"owner/slug\"");
    }
  } else if (panel == "wiki") {
    const json* page = member_of(tab, "page");
    if (!page || !page->is_string() || page->get_ref<const std::string&>().empty()) {
      errors.push_back(at + ".page: a wiki tab needs a page");
    }
  } else if (panel == "editor") {
    ++editors;
  } else if (panel == "webview") {
    const json* url = member_of(tab, "url");
    const std::string text = url && url->is_string() ? url->get<std::string>() : std::string();
    if (!url || !url->is_string() || !(text.starts_with("http://") || text.starts_with("https://"))) {
      errors.push_back(at + ".url: a webview tab needs an http(s) url");
    } else if (is_local_url(text)) {
      local_urls.push_back(fmt::format("{}.url: {} points at a local address that cannot travel", at, text));
    }
  }
}

}  // namespace

void walk_validate(const json& node, const std::string& path, std::size_t& editors, std::vector<std::string>& errors,
                   std::vector<std::string>& local_urls) {
  if (!node.is_object()) {
    errors.push_back(path + ": node must be an object");
    return;
  }
  const std::string type = text_of(node, "type");
  if (type == "leaf") {
    const json* tabs = member_of(node, "tabs");
    if (!tabs || !tabs->is_array()) {
      errors.push_back(path + ".tabs: must be an array");
      return;
    }
    if (tabs->empty()) {
      errors.push_back(path + ".tabs: a leaf needs at least one tab");
      return;
    }
    for (std::size_t i = 0; i < tabs->size(); ++i) {
      check_tab((*tabs)[i], fmt::format("{}.tabs[{}]", path, i), editors, errors, local_urls);
    }
    return;
  }
  if (type == "split") {
    const std::string direction = text_of(node, "direction");
    if (direction != "horizontal" && direction != "vertical") {
      errors.push_back(path + ".direction: must be \"horizontal\" or \"vertical\"");
    }
    const json* ratio = member_of(node, "ratio");
    const bool ratio_ok = ratio && ratio->is_number() && ratio->get<double>() > 0.0 && ratio->get<double>() < 1.0;
    if (!ratio_ok) errors.push_back(path + ".ratio: must be a number between 0 and 1");
    for (const char* side : {"first", "second"}) {
      const std::string child = path + "." + side;
      if (const json* found = member_of(node, side)) {
        walk_validate(*found, child, editors, errors, local_urls);
      } else {
        errors.push_back(child + ": missing");
      }
    }
    return;
  }
  errors.push_back(path + ".type: must be \"split\" or \"leaf\"");
}

std::variant<Validated, ManifestRefusal> validate(const json& manifest) {
  if (!manifest.is_object()) return ManifestRefusal{std::string(kWorkspaceInvalid), {"workspace must be an object"}};
  std::vector<std::string> errors;
  std::vector<std::string> local_urls;
  std::size_t editors = 0;

  const json* version = member_of(manifest, "workspace_manifest");
  if (!version || !version->is_string()) {
    errors.push_back("workspace_manifest: missing (expected \"1.0\")");
  } else if (version->get_ref<const std::string&>() != "1.0") {
    errors.push_back(
        fmt::format("workspace_manifest: \"{}\" is not supported (expected \"1.0\")", version->get<std::string>()));
  }
  const std::string name(base::trim_white_space(text_of(manifest, "name")));
  if (name.empty()) errors.push_back("name: missing");
  const json* root = member_of(manifest, "root");
  if (root) {
    walk_validate(*root, "root", editors, errors, local_urls);
    if (editors != 1) errors.push_back(fmt::format("root: exactly one editor tab is required, found {}", editors));
  } else {
    errors.push_back("root: missing");
  }
  if (!errors.empty()) return ManifestRefusal{std::string(kWorkspaceInvalid), std::move(errors)};
  if (!local_urls.empty()) return ManifestRefusal{std::string(kWorkspaceUrlLocal), std::move(local_urls)};
  return Validated{name, *root};
}

bool is_local_url(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host_part;
  if (authority.starts_with('[')) {
    while (authority.starts_with('[')) authority.remove_prefix(1);
    host_part = authority.substr(0, authority.find(']'));
  } else {
    host_part = authority.substr(0, authority.find(':'));
  }
  const std::string host = base::to_lower(host_part);
  if (host == "localhost" || host == "0.0.0.0" || host == "::1") return true;
  if (host.ends_with(".localhost") || host.ends_with(".local")) return true;
  if (host.starts_with("127.") || host.starts_with("10.") || host.starts_with("192.168.")) return true;
  if (host.starts_with("172.")) {
    const std::string_view rest = std::string_view(host).substr(4);
    const auto second = octet(rest.substr(0, rest.find('.')));
    return second && *second >= 16 && *second <= 31;
  }
  return false;
}

}  // namespace td::layout::shared_ws
