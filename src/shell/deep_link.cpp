#include "shell/deep_link.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "shell/desktop_entry.h"
#include "shell/gobject_ptr.h"

namespace td::shell {

namespace fs = std::filesystem;

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Percent-encodes the bytes of `text` that the URL Standard encodes in one component.
std::string encode(std::string_view text, std::string_view also) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x20 || c >= 0x7f || also.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_dot(std::string_view segment, bool twice) {
  const std::string lower = base::to_lower(segment);
  return twice ? (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e")
               : (lower == "." || lower == "%2e");
}

// "." and ".." segments resolved, as the URL Standard does for a path after a host.
std::string remove_dot_segments(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string> out;
  size_t start = 1;  // after the leading "/"
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (is_dot(segment, true)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_dot(segment, false)) {
      if (last) out.emplace_back();
    } else {
      out.emplace_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  std::string joined;
  for (const auto& s : out) joined += "/" + s;
  return joined.empty() ? "/" : joined;
}

}  // namespace

std::optional<std::string> deep_link_url(std::string_view text, std::span<const std::string_view> schemes) {
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const size_t colon = input.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = base::to_lower(std::string_view(input).substr(0, colon));
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  std::string fragment, query;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = "#" + encode(rest.substr(hash + 1), "\"<>`");
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = "?" + encode(rest.substr(q + 1), "\"#<>");
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string userinfo;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    constexpr std::string_view kUserinfoSet = "\"#<>?`{}/:;=@[\\]^|";
    const std::string_view info = authority.substr(0, at);
    const size_t split = info.find(':');
    userinfo = encode(info.substr(0, split), kUserinfoSet);
    if (split != std::string_view::npos && split + 1 < info.size()) {
      userinfo += ":" + encode(info.substr(split + 1), kUserinfoSet);
    }
    if (!userinfo.empty()) userinfo += "@";
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (const size_t c = authority.rfind(':'); c != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An opaque host: forbidden code points make the URL invalid; others are percent-encoded.
  static constexpr char kForbiddenChars[] = " #/:<>?@[\\]^|\0";
  constexpr std::string_view kForbidden(kForbiddenChars, sizeof kForbiddenChars - 1);
  if (host.find_first_of(kForbidden) != std::string_view::npos) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  if (host.empty() && (!userinfo.empty() || !port.empty())) return std::nullopt;
  std::string normal = scheme + "://" + userinfo + encode(host, "");
  if (!port.empty()) {
    const unsigned long number = port.size() > 5 ? 100000 : std::strtoul(std::string(port).c_str(), nullptr, 10);
    if (number > 65535) return std::nullopt;
    normal += ":" + std::to_string(number);
  }
  normal += encode(remove_dot_segments(path), "\"<>`{}");
  return normal + query + fragment;
}

DeepLinks::DeepLinks(std::span<const std::string_view> schemes) : schemes_(schemes.begin(), schemes.end()) {}

namespace {

std::optional<std::string> first_link(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string_view> views(schemes.begin(), schemes.end());
  for (size_t i = 1; i < args.size(); ++i) {
    if (auto url = deep_link_url(args[i], views)) return url;
  }
  return std::nullopt;
}

}  // namespace

void DeepLinks::set_launch_args(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  launch_.clear();
  if (auto url = first_link(args, schemes_)) {
    launch_.push_back(*url);
    current_ = *url;
  }
}

std::vector<std::string> DeepLinks::launch_urls() const {
  std::lock_guard lock(mutex_);
  return launch_;
}

std::optional<std::string> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool DeepLinks::handle_cli(const std::vector<std::string>& args) {
  std::vector<NewUrlListener> listeners;
  nlohmann::json urls = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    auto url = first_link(args, schemes_);
    if (!url) return false;
    current_ = *url;
    urls.push_back(*url);
    if (listeners_.empty()) {
      pending_.push_back(std::move(urls));
      return true;
    }
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(urls);
  return true;
}

void DeepLinks::on_new_url(NewUrlListener listener) {
  std::vector<nlohmann::json> pending;
  {
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
    pending.swap(pending_);
  }
  for (const auto& urls : pending) listener(urls);
}

namespace {

fs::path xdg_dir(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / fallback_under_home;
}

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

}  // namespace

fs::path DeepLinks::applications_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share") / "applications"; }

fs::path DeepLinks::mimeapps_file() { return xdg_dir("XDG_CONFIG_HOME", ".config") / "mimeapps.list"; }

std::string DeepLinks::desktop_file_name(std::string_view app_id) { return std::string(app_id) + "-handler.desktop"; }

std::expected<void, std::string> DeepLinks::register_for_user(const fs::path& executable, std::string_view app_id,
                                                              std::string_view app_name) const {
  if (executable.empty()) return std::unexpected("the program's path is unknown");
  const std::string desktop_name = desktop_file_name(app_id);
  std::string mime_types;
  for (const auto& scheme : schemes_) mime_types += "x-scheme-handler/" + scheme + ";";

  std::unique_ptr<GKeyFile, KeyFileFree> entry(g_key_file_new());
  constexpr const char* kGroup = "Desktop Entry";
  g_key_file_set_string(entry.get(), kGroup, "Type", "Application");
  g_key_file_set_string(entry.get(), kGroup, "Name", std::string(app_name).c_str());
  g_key_file_set_string(entry.get(), kGroup, "Exec", (exec_quote(executable.string()) + " %u").c_str());
  g_key_file_set_string(entry.get(), kGroup, "Terminal", "false");
  g_key_file_set_string(entry.get(), kGroup, "NoDisplay", "true");
  g_key_file_set_string(entry.get(), kGroup, "MimeType", mime_types.c_str());
  gsize size = 0;
  GCharPtr text(g_key_file_to_data(entry.get(), &size, nullptr));
  const fs::path apps = applications_dir();
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return std::unexpected("cannot create " + apps.string() + ": " + ec.message());
  if (auto written = base::write_file_atomic(apps / desktop_name, std::string_view(text.get(), size), 0644);
      !written) {
    return std::unexpected(written.error());
  }

  // Make it the default handler, keeping everything else in the user's list.
  const fs::path list = mimeapps_file();
  fs::create_directories(list.parent_path(), ec);
  auto lock = base::lock_file(list);
  std::unique_ptr<GKeyFile, KeyFileFree> defaults(g_key_file_new());
  GErrorOut error;
  if (fs::exists(list, ec) &&
      !g_key_file_load_from_file(defaults.get(), list.c_str(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 error.out())) {
    return std::unexpected("cannot read " + list.string() + ": " + error.message());
  }
  for (const auto& scheme : schemes_) {
    const std::string type = "x-scheme-handler/" + scheme;
    g_key_file_set_string(defaults.get(), "Default Applications", type.c_str(), desktop_name.c_str());
    // Also listed as an added association, as desktop tools expect.
    gsize count = 0;
    GErrorOut unused;
    gchar** added = g_key_file_get_string_list(defaults.get(), "Added Associations", type.c_str(), &count,
                                               unused.out());
    std::vector<const gchar*> items{desktop_name.c_str()};
    for (gsize i = 0; added && i < count; ++i) {
      if (desktop_name != added[i]) items.push_back(added[i]);
    }
    g_key_file_set_string_list(defaults.get(), "Added Associations", type.c_str(), items.data(), items.size());
    g_strfreev(added);
  }
  GCharPtr list_text(g_key_file_to_data(defaults.get(), &size, nullptr));
  if (auto written = base::write_file_atomic(list, std::string_view(list_text.get(), size), 0644); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

}  // namespace td::shell
