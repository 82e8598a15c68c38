// Build-time generator of the embedded page table.
//
//   td_asset_gen assets <build-dir> <out.cpp> <out.blob> <qualified function name>
//     Compresses every file under <build-dir> with Brotli into one blob (linked into the program
//     with .incbin) and writes a source that defines `const td::shell::AssetTable& <function>()`
//     with each entry's path, sizes and content-security hashes. A missing folder gives an empty
//     table.
//
//   td_asset_gen text <file> <out.cpp> <qualified function name> [<header>]
//     Writes a source that defines `std::string_view <function>()` holding the file's text; with a
//     header, the source includes it first, so the definition is checked against its declaration.
//
// Outputs are rewritten only when their content changes, so unchanged pages rebuild nothing.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStyleNonce = "__TD_STYLE_NONCE__";
constexpr std::string_view kScriptNonce = "__TD_SCRIPT_NONCE__";

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

bool write_if_changed(const fs::path& path, std::string_view content) {
  if (auto old = read_file(path); old && *old == content) return true;
  fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(content.data(), static_cast<std::streamsize>(content.size()))) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

std::string sha256_raw(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string csp_hash(std::string_view text) { return "'sha256-" + base64(sha256_raw(text)) + "'"; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The texts of the inline script elements of an HTML page (those without a src attribute).
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  const std::string folded = lower(html);
  size_t pos = 0;
  while ((pos = folded.find("<script", pos)) != std::string::npos) {
    const size_t after_name = pos + 7;
    if (after_name < folded.size() && !std::isspace(static_cast<unsigned char>(folded[after_name])) &&
        folded[after_name] != '>') {
      pos = after_name;
      continue;
    }
    // Find the end of the start tag, skipping quoted attribute values.
    size_t i = after_name;
    char quote = 0;
    for (; i < folded.size(); ++i) {
      const char c = folded[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= folded.size()) break;
    const std::string_view tag = std::string_view(folded).substr(after_name, i - after_name);
    bool has_src = false;
    for (size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 3)) {
      const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(tag[at - 1]));
      size_t k = at + 3;
      while (k < tag.size() && std::isspace(static_cast<unsigned char>(tag[k]))) ++k;
      if (starts && (k >= tag.size() || tag[k] == '=' || std::isspace(static_cast<unsigned char>(tag[k])))) {
        has_src = true;
        break;
      }
    }
    const size_t body = i + 1;
    const size_t end = folded.find("</script", body);
    if (end == std::string::npos) break;
    if (!has_src) scripts.emplace_back(html.substr(body, end - body));
    pos = end + 8;
  }
  return scripts;
}

std::string brotli(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  const int quality = data.size() > (1u << 20) ? 9 : 11;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct QualifiedName {
  std::vector<std::string> namespaces;
  std::string name;
  std::string symbol;  // for assembler labels
};

QualifiedName split_name(std::string_view qualified) {
  QualifiedName out;
  size_t start = 0;
  for (size_t at; (at = qualified.find("::", start)) != std::string_view::npos; start = at + 2) {
    out.namespaces.emplace_back(qualified.substr(start, at - start));
  }
  out.name = std::string(qualified.substr(start));
  for (char c : qualified) out.symbol += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::string open_namespaces(const QualifiedName& name) {
  std::string out;
  for (const auto& ns : name.namespaces) out += "namespace " + ns + " {\n";
  return out;
}

std::string close_namespaces(const QualifiedName& name) {
  std::string out;
  for (size_t i = 0; i < name.namespaces.size(); ++i) out += "}\n";
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

int generate_assets(const fs::path& dir, const fs::path& out_cpp, const fs::path& out_blob,
                    std::string_view qualified) {
  struct Entry {
    std::string path;
    size_t offset = 0, compressed = 0, size = 0;
    std::vector<std::string> page_hashes;
    bool style_nonce = false, script_nonce = false;
  };
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) {
      std::cerr << "td_asset_gen: cannot list " << dir << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::vector<Entry> entries;
  std::vector<std::string> global_hashes;
  std::string blob;
  for (const auto& file : files) {
    auto data = read_file(file);
    if (!data) {
      std::cerr << "td_asset_gen: cannot read " << file << "\n";
      return 1;
    }
    Entry entry;
    entry.path = "/" + fs::relative(file, dir).generic_string();
    entry.size = data->size();
    const std::string name = lower(entry.path);
    if (ends_with(name, ".js") || ends_with(name, ".mjs")) global_hashes.push_back(csp_hash(*data));
    if (ends_with(name, ".html") || ends_with(name, ".htm")) {
      for (const auto& script : inline_scripts(*data)) {
        std::string hash = csp_hash(script);
        if (std::find(entry.page_hashes.begin(), entry.page_hashes.end(), hash) == entry.page_hashes.end()) {
          entry.page_hashes.push_back(std::move(hash));
        }
      }
      entry.style_nonce = data->find(kStyleNonce) != std::string::npos;
      entry.script_nonce = data->find(kScriptNonce) != std::string::npos;
    }
    std::string packed = brotli(*data);
    if (packed.empty() && !data->empty()) {
      std::cerr << "td_asset_gen: compression failed for " << file << "\n";
      return 1;
    }
    while (blob.size() % 16) blob += '\0';
    entry.offset = blob.size();
    entry.compressed = packed.size();
    blob += packed;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::sort(global_hashes.begin(), global_hashes.end());
  global_hashes.erase(std::unique(global_hashes.begin(), global_hashes.end()), global_hashes.end());
  blob += '\0';  // never an empty section

  const QualifiedName name = split_name(qualified);
  const std::string label = "td_blob_" + name.symbol;
  std::string escaped_path;  // as the assembler reads a quoted file name
  for (char c : fs::absolute(out_blob).string()) {
    if (c == '"' || c == '\\') escaped_path += '\\';
    escaped_path += c;
  }
  const std::string asm_text = ".section .rodata\n.balign 16\n.globl " + label + "\n.hidden " + label + "\n" +
                               label + ":\n.incbin \"" + escaped_path + "\"\n.previous\n";

  std::string src;
  src += "// Generated by td_asset_gen from " + dir.generic_string() + "; do not edit.\n";
  src += "// blob sha256 " + hex(sha256_raw(blob)) + "\n";
  src += "#include <span>\n#include <string_view>\n\n#include \"shell/asset_table.h\"\n\n";
  src += "__asm__(" + cpp_string(asm_text) + ");\n";
  src += "extern \"C\" const unsigned char " + label + "[];\n\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].page_hashes.empty()) continue;
    src += "constexpr std::string_view page_hashes_" + std::to_string(i) + "[] = {\n";
    for (const auto& h : entries[i].page_hashes) src += "    " + cpp_string(h) + ",\n";
    src += "};\n";
  }
  src += "\nconst td::shell::EmbeddedAsset assets[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    src += "    {" + cpp_string(e.path) + ", " + label + " + " + std::to_string(e.offset) + ", " +
           std::to_string(e.compressed) + ", " + std::to_string(e.size) + ", " +
           (e.page_hashes.empty() ? std::string("{}") : "page_hashes_" + std::to_string(i)) + ", " +
           (e.style_nonce ? "true" : "false") + ", " + (e.script_nonce ? "true" : "false") + "},\n";
  }
  if (entries.empty()) src += "    {\"\", nullptr, 0, 0, {}, false, false},\n";
  src += "};\n\nconstexpr std::string_view global_hashes[] = {\n";
  for (const auto& h : global_hashes) src += "    " + cpp_string(h) + ",\n";
  if (global_hashes.empty()) src += "    \"\",\n";
  src += "};\n\n}  // namespace\n\n";
  src += open_namespaces(name);
  src += "const td::shell::AssetTable& " + name.name + "() {\n";
  src += "  static const td::shell::AssetTable table{std::span(assets, " + std::to_string(entries.size()) +
         "), std::span(global_hashes, " + std::to_string(global_hashes.size()) + ")};\n  return table;\n}\n";
  src += close_namespaces(name);

  if (!write_if_changed(out_blob, blob) || !write_if_changed(out_cpp, src)) {
    std::cerr << "td_asset_gen: cannot write " << out_cpp << "\n";
    return 1;
  }
  return 0;
}

int generate_text(const fs::path& file, const fs::path& out_cpp, std::string_view qualified, std::string_view header) {
  auto text = read_file(file);
  if (!text) {
    std::cerr << "td_asset_gen: cannot read " << file << "\n";
    return 1;
  }
  const QualifiedName name = split_name(qualified);
  std::string src = "// Generated by td_asset_gen from " + file.filename().string() + "; do not edit.\n";
  if (!header.empty()) src += "#include " + cpp_string(header) + "\n\n";
  src += "#include <string_view>\n\n" + open_namespaces(name);
  src += "std::string_view " + name.name + "() {\n  static constexpr char text[] = " + cpp_string(*text) +
         ";\n  return {text, sizeof text - 1};\n}\n";
  src += close_namespaces(name);
  if (!write_if_changed(out_cpp, src)) {
    std::cerr << "td_asset_gen: cannot write " << out_cpp << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "assets") return generate_assets(args[1], args[2], args[3], args[4]);
  if ((args.size() == 4 || args.size() == 5) && args[0] == "text") {
    return generate_text(args[1], args[2], args[3], args.size() == 5 ? std::string_view(args[4]) : std::string_view());
  }
  std::cerr << "usage: td_asset_gen assets <dir> <out.cpp> <out.blob> <function>\n"
               "       td_asset_gen text <file> <out.cpp> <function> [<header>]\n";
  return 2;
}
