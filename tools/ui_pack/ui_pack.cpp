// Build-time packer of the built-in UI files.
//
//   brindle_ui_pack table <ui-folder> <out-folder> <symbol> <gperf>
//     writes <symbol>_data.cpp (Brotli streams, file and page tables, script
//     hashes) and <symbol>_lookup.cpp (gperf perfect-hash lookups), and
//     defines `const brindle::ui_table::RawTable& <symbol>()`.
//   brindle_ui_pack icon <in.png> <out.cpp>
//     writes the default window icon from the PNG the build rendered from the
//     application's SVG: its RGBA pixels and the PNG itself.
//
// Output is deterministic: the same folder gives the same sources, so an
// unchanged UI does not rebuild the program.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <zlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "brindle_ui_pack: " << msg << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) die("cannot read " + p.string());
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  // Leave an identical file untouched so that its dependants do not rebuild.
  std::error_code ec;
  if (fs::exists(p, ec)) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str() == data) return;
  }
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) die("cannot rename " + tmp.string() + ": " + ec.message());
}

// A C++ string literal body with every byte that is not plain printable ASCII
// written as a three-digit octal escape (fixed width, so the next character
// can never extend it). Also valid as a gperf keyword.
std::string c_escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out;
}

std::string literal_lines(std::string_view bytes) {
  // Adjacent literals of bounded length keep the generated file readable by
  // tools and cheap for the compiler.
  constexpr std::size_t kChunk = 4096;
  std::string out;
  if (bytes.empty()) return "\"\"";
  for (std::size_t i = 0; i < bytes.size(); i += kChunk) {
    out += "\n    \"";
    out += c_escape(bytes.substr(i, kChunk));
    out += "\"";
  }
  return out;
}

std::string csp_hash(std::string_view text) {
  unsigned char md[32];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) || len != 32)
    die("SHA-256 failed");
  unsigned char b64[4 * ((32 + 2) / 3) + 1];
  EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Script files: every CR LF pair becomes LF before hashing.
std::string crlf_to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// Inline scripts are hashed as the browser sees them after the HTML input
// stream's newline normalisation: CR LF and lone CR both become LF.
std::string html_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_attr_break(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

// Hashes of the page's inline scripts (<script> elements without a src
// attribute), in document order.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t after = pos + 7;
    if (after >= low.size() || !is_attr_break(low[after])) {
      pos = after;
      continue;
    }
    std::size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    std::string_view attrs(low.data() + after, tag_end - after);
    bool has_src = false;
    for (std::size_t a = attrs.find("src"); a != std::string_view::npos; a = attrs.find("src", a + 1)) {
      bool start_ok = a > 0 && is_attr_break(attrs[a - 1]);
      std::size_t e = a + 3;
      while (e < attrs.size() && (attrs[e] == ' ' || attrs[e] == '\t' || attrs[e] == '\n')) ++e;
      if (start_ok && (e >= attrs.size() || attrs[e] == '=' || is_attr_break(attrs[e]))) has_src = true;
    }
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src) out.push_back(csp_hash(html_newlines(html.substr(tag_end + 1, close - tag_end - 1))));
    pos = close + 8;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string brotli(const std::string& raw) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
  if (cap == 0) cap = raw.size() + 1024;
  std::string out(cap, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("Brotli compression failed");
  out.resize(size);
  return out;
}

void run_gperf(const std::string& gperf, const fs::path& in, const fs::path& out) {
  std::string out_arg = "--output-file=" + out.string();
  std::string in_arg = in.string();
  std::vector<char*> argv = {const_cast<char*>(gperf.c_str()), const_cast<char*>(out_arg.c_str()),
                             const_cast<char*>(in_arg.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, gperf.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    die("cannot run " + gperf);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("gperf failed on " + in.string());
}

struct Packed {
  std::string path;
  std::size_t stream;
};

// One perfect-hash lookup over `keys` (path -> index), or a lookup that finds
// nothing when there are no keys (gperf refuses an empty key set).
std::string lookup_source(const std::string& gperf, const fs::path& out_dir, const std::string& name,
                          const std::vector<std::string>& keys) {
  const std::string cls = name + "_hash";
  if (keys.empty()) {
    return "struct " + cls + " {\n  static const Key* in_word_set(const char*, std::size_t) { return nullptr; }\n};\n";
  }
  std::string g;
  g += "%language=C++\n%struct-type\n%compare-lengths\n%readonly-tables\n";
  g += "%define class-name " + cls + "\n%define word-array-name " + name + "_words\n";
  g += "struct Key;\n%%\n";  // defined in the including source
  for (std::size_t i = 0; i < keys.size(); ++i) {
    g += '"';
    g += c_escape(keys[i]);
    g += "\", ";
    g += std::to_string(i);
    g += '\n';
  }
  fs::path in = out_dir / (name + ".gperf");
  fs::path out = out_dir / (name + ".gperf.out");
  write_file(in, g);
  run_gperf(gperf, in, out);
  std::string code = read_file(out);
  fs::remove(out);
  return code +
         "\n#undef TOTAL_KEYWORDS\n#undef MIN_WORD_LENGTH\n#undef MAX_WORD_LENGTH\n"
         "#undef MIN_HASH_VALUE\n#undef MAX_HASH_VALUE\n";
}

void pack_table(const fs::path& dir, const fs::path& out_dir, const std::string& sym, const std::string& gperf) {
  std::map<std::string, fs::path> files;  // key -> file, sorted by key bytes
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string rel = it->path().lexically_relative(dir).generic_string();
      files.emplace("/" + rel, it->path());
    }
    if (ec) die("cannot list " + dir.string() + ": " + ec.message());
  }

  // Equal contents share one stream; streams are numbered in table order.
  std::vector<std::string> contents;
  std::map<std::string, std::size_t> by_content;
  std::vector<Packed> entries;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const auto& [key, path] : files) {
    std::string data = read_file(path);
    if (data.size() > UINT32_MAX) die(key + " is too large");
    if (key.ends_with(".js")) script_hashes.push_back(csp_hash(crlf_to_lf(data)));
    if (key.ends_with(".html")) pages.emplace_back(key, inline_script_hashes(data));
    auto [it, fresh] = by_content.emplace(data, contents.size());
    if (fresh) contents.push_back(std::move(data));
    entries.push_back({key, it->second});
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  std::vector<std::string> streams(contents.size());
  std::atomic<std::size_t> next{0};
  unsigned n_threads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < n_threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < contents.size();) streams[i] = brotli(contents[i]);
    });
  for (auto& th : pool) th.join();

  std::string d;
  d += "// Generated by brindle_ui_pack. Do not edit.\n";
  d += "#include <cstddef>\n#include <cstring>\n\n#include \"shell/config/builtin_table_data.h\"\n\n";
  d += "namespace {\nusing namespace brindle::ui_table;\n\n";
  for (std::size_t i = 0; i < streams.size(); ++i)
    d += "const unsigned char s" + std::to_string(i) + "[] =" + literal_lines(streams[i]) + ";\n";
  d += "\nconst Stream kStreams[] = {\n";
  for (std::size_t i = 0; i < streams.size(); ++i)
    d += "    {s" + std::to_string(i) + ", " + std::to_string(streams[i].size()) + "u, " +
         std::to_string(contents[i].size()) + "u},\n";
  if (streams.empty()) d += "    {nullptr, 0u, 0u},\n";
  d += "};\n\nconst FileEntry kFiles[] = {\n";
  for (const auto& e : entries)
    d += "    {\"" + c_escape(e.path) + "\", " + std::to_string(e.path.size()) + "u, " + std::to_string(e.stream) + "u},\n";
  if (entries.empty()) d += "    {\"\", 0u, 0u},\n";
  d += "};\n\nconst char* const kHashes[] = {\n";
  for (const auto& h : script_hashes) d += "    \"" + c_escape(h) + "\",\n";
  if (script_hashes.empty()) d += "    nullptr,\n";
  d += "};\n\nconst char* const kPageHashes[] = {\n";
  std::size_t page_hash_count = 0;
  for (const auto& p : pages)
    for (const auto& h : p.second) {
      d += "    \"" + c_escape(h) + "\",\n";
      ++page_hash_count;
    }
  if (page_hash_count == 0) d += "    nullptr,\n";
  d += "};\n\nconst PageEntry kPages[] = {\n";
  std::size_t first = 0;
  for (const auto& p : pages) {
    d += "    {\"" + c_escape(p.first) + "\", " + std::to_string(p.first.size()) + "u, " + std::to_string(first) +
         "u, " + std::to_string(p.second.size()) + "u},\n";
    first += p.second.size();
  }
  if (pages.empty()) d += "    {\"\", 0u, 0u, 0u},\n";
  d += "};\n\nstruct Key {\n  const char* name;\n  unsigned index;\n};\n\n";

  std::vector<std::string> file_keys, page_keys;
  for (const auto& e : entries) file_keys.push_back(e.path);
  for (const auto& p : pages) page_keys.push_back(p.first);
  d += lookup_source(gperf, out_dir, sym + "_files", file_keys);
  d += lookup_source(gperf, out_dir, sym + "_pages", page_keys);

  d += "\nnamespace {\n";
  d += "const FileEntry* find_file(const char* path, std::size_t len) {\n";
  d += "  const Key* k = " + sym + "_files_hash::in_word_set(path, len);\n";
  d += "  return k ? &kFiles[k->index] : nullptr;\n}\n";
  d += "const PageEntry* find_page(const char* path, std::size_t len) {\n";
  d += "  const Key* k = " + sym + "_pages_hash::in_word_set(path, len);\n";
  d += "  return k ? &kPages[k->index] : nullptr;\n}\n";
  d += "constexpr RawTable kTable = {\n";
  d += "    kFiles, " + std::to_string(entries.size()) + "u,\n";
  d += "    kStreams, " + std::to_string(streams.size()) + "u,\n";
  d += "    kHashes, " + std::to_string(script_hashes.size()) + "u,\n";
  d += "    kPages, " + std::to_string(pages.size()) + "u,\n";
  d += "    kPageHashes,\n    find_file,\n    find_page,\n};\n}  // namespace\n}  // namespace\n\n";
  d += "const brindle::ui_table::RawTable& " + sym + "() { return kTable; }\n";
  write_file(out_dir / (sym + "_data.cpp"), d);
}

// ---- default window icon ----------------------------------------------------

std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The pixels of a PNG as 8-bit RGBA rows, top-down. Only what the icon
// renderer writes is read: 8-bit RGBA without interlacing.
std::vector<std::uint8_t> decode_png(const std::string& png, const std::string& what, std::uint32_t& w,
                                     std::uint32_t& h) {
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) die(what + ": not a PNG file");
  std::string idat;
  bool header_seen = false;
  for (std::size_t at = 8;;) {
    if (at + 12 > png.size()) die(what + ": cut short");
    const std::uint32_t len = get32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (len > png.size() - at - 12) die(what + ": cut short");
    const std::string body = png.substr(at + 8, len);
    const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    if (crc != get32(png, at + 8 + len)) die(what + ": bad checksum in " + type);
    at += 12 + len;
    if (type == "IHDR") {
      if (len != 13) die(what + ": bad header");
      w = get32(body, 0);
      h = get32(body, 4);
      if (body.compare(8, 5, "\x08\x06\x00\x00\x00", 5) != 0 || w == 0 || h == 0 || w > 4096 || h > 4096)
        die(what + ": not 8-bit RGBA without interlacing");
      header_seen = true;
    } else if (type == "IDAT") {
      idat += body;
    } else if (type == "IEND") {
      break;
    }
  }
  if (!header_seen) die(what + ": no header");
  const std::size_t stride = std::size_t{w} * 4;
  std::vector<std::uint8_t> raw((stride + 1) * h);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size())
    die(what + ": damaged image data");
  // Undo each row's filter; `a` is the byte one pixel left, `b` the one above.
  std::vector<std::uint8_t> px(stride * h);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &px[y * stride];
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= 4 ? out[x - 4] : 0, b = y > 0 ? out[x - stride] : 0;
      const int c = x >= 4 && y > 0 ? out[x - 4 - stride] : 0;
      int pred = 0;
      if (filter == 1) {
        pred = a;
      } else if (filter == 2) {
        pred = b;
      } else if (filter == 3) {
        pred = (a + b) / 2;
      } else if (filter == 4) {  // Paeth
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter != 0) {
        die(what + ": unknown row filter");
      }
      out[x] = static_cast<std::uint8_t>(in[x] + pred);
    }
  }
  return px;
}

// The icon as the build rendered it from the application's SVG: its PNG as
// is, and its pixels for the window icon.
void write_icon(const fs::path& png_path, const fs::path& out) {
  const std::string png = read_file(png_path);
  std::uint32_t w = 0, h = 0;
  const auto rgba = decode_png(png, png_path.string(), w, h);
  std::string d = "// Generated by brindle_ui_pack. Do not edit.\n#include \"shell/config/default_icon_data.h\"\n\n";
  d += "namespace brindle::icon_data {\n";
  d += "const std::uint32_t kWidth = " + std::to_string(w) + ";\n";
  d += "const std::uint32_t kHeight = " + std::to_string(h) + ";\n";
  d += "const unsigned char kRgba[] =" + literal_lines(std::string(rgba.begin(), rgba.end())) + ";\n";
  d += "const std::size_t kRgbaSize = " + std::to_string(rgba.size()) + ";\n";
  d += "const unsigned char kPng[] =" + literal_lines(png) + ";\n";
  d += "const std::size_t kPngSize = " + std::to_string(png.size()) + ";\n";
  d += "}  // namespace brindle::icon_data\n";
  write_file(out, d);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "table") {
    fs::create_directories(args[2]);
    pack_table(args[1], args[2], args[3], args[4]);
    return 0;
  }
  if (args.size() == 3 && args[0] == "icon") {
    write_icon(args[1], args[2]);
    return 0;
  }
  std::cerr << "usage: brindle_ui_pack table <ui-folder> <out-folder> <symbol> <gperf>\n"
               "       brindle_ui_pack icon <in.png> <out.cpp>\n";
  return 2;
}
