/*
 * Finds files and pages in a compiled-in table and turns their stored Brotli streams back into
 * file content. A file entry names its stream by index and a page entry names a run of hashes, so
 * the public functions locate the entry through find or find_page and then follow those numbers
 * into the table's arrays. No state is kept between calls. The listing and hash functions return
 * views into the table, which must therefore outlive them. A null table behaves like an empty one.
 */
#include "shell/config/builtin_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace brindle {
namespace {

// A null table or an empty path is answered here, so the table's own lookup is not called for
// either.
const ui_table::FileEntry* find(const BuiltinFileTable& t, std::string_view path) {
  if (t.raw == nullptr || path.empty()) return nullptr;
  return t.raw->find_file(path.data(), path.size());
}

const ui_table::PageEntry* find_page(const BuiltinFileTable& t, std::string_view path) {
  if (t.raw == nullptr || path.empty()) return nullptr;
  return t.raw->find_page(path.data(), path.size());
}

// Lets unique_ptr release the decoder on each of the many return paths of decode.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes one complete stream. The recorded size bounds the output, so a
// damaged stream can neither return a shortened or lengthened file nor make
// the decoder produce unbounded output.
std::optional<std::string> decode(const ui_table::Stream& s) {
  // Null allocator arguments select Brotli's default memory functions; a null result means the
  // instance could not be created.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return std::nullopt;
  std::string out;
  // Sized once to the full recorded length and not resized afterwards, because next_out points
  // into this buffer.
  out.resize(s.raw_size);
  const uint8_t* next_in = s.data;
  size_t avail_in = s.size;
  uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data());
  size_t avail_out = out.size();
  // The first call already gets the complete input and the complete output buffer, so each outcome
  // below ends the function.
  for (;;) {
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    switch (r) {
      // Space left over means the file came out short: with raw_size 100 and 90 bytes decoded,
      // avail_out is 10 and the entry is refused.
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after the stream's end mean the entry is not what
        // the packer wrote.
        if (avail_out != 0 || avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: {
        // More output than recorded: accept only a zero-length tail that the
        // decoder reports before it has seen the stream's last bits.
        if (avail_out != 0) return std::nullopt;
        // Gives the decoder one spare byte outside the result. If it writes there, probe_avail
        // drops to 0, which shows the stream is longer than recorded; if it finishes without
        // writing, out was already complete.
        uint8_t probe;
        uint8_t* probe_out = &probe;
        size_t probe_avail = 1;
        BrotliDecoderResult r2 =
            BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &probe_avail, &probe_out, nullptr);
        if (r2 == BROTLI_DECODER_RESULT_SUCCESS && probe_avail == 1 && avail_in == 0) return out;
        return std::nullopt;
      }
      // The whole stream was passed in, so there is no further input to offer.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// The dot has to come after the last slash: "/a.b/c" has no extension, "/x/y.tar.gz" gives "gz",
// and a trailing dot gives an empty one.
std::string_view ext_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// Sizes are compared first because std::equal gets no end for b. Folding covers A to Z only, so
// the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lo(x) == lo(y);
         });
}

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

// The first match wins. No entry has an empty extension, so a path without one falls through to
// the default type. A new text type needs its charset written out here, as nothing adds it later.
constexpr std::array kMime = {
    MimeEntry{"html", "text/html;charset=utf-8"},
    MimeEntry{"htm", "text/html;charset=utf-8"},
    MimeEntry{"js", "text/javascript;charset=utf-8"},
    MimeEntry{"mjs", "text/javascript;charset=utf-8"},
    MimeEntry{"css", "text/css;charset=utf-8"},
    MimeEntry{"json", "application/json;charset=utf-8"},
    MimeEntry{"map", "application/json;charset=utf-8"},
    MimeEntry{"txt", "text/plain;charset=utf-8"},
    MimeEntry{"xml", "application/xml;charset=utf-8"},
    MimeEntry{"svg", "image/svg+xml;charset=utf-8"},
    MimeEntry{"wasm", "application/wasm"},
    MimeEntry{"png", "image/png"},
    MimeEntry{"jpg", "image/jpeg"},
    MimeEntry{"jpeg", "image/jpeg"},
    MimeEntry{"gif", "image/gif"},
    MimeEntry{"webp", "image/webp"},
    MimeEntry{"avif", "image/avif"},
    MimeEntry{"ico", "image/x-icon"},
    MimeEntry{"bmp", "image/bmp"},
    MimeEntry{"woff", "font/woff"},
    MimeEntry{"woff2", "font/woff2"},
    MimeEntry{"ttf", "font/ttf"},
    MimeEntry{"otf", "font/otf"},
    MimeEntry{"pfb", "application/x-font-type1"},
    MimeEntry{"icc", "application/vnd.iccprofile"},
    MimeEntry{"pdf", "application/pdf"},
    MimeEntry{"mp3", "audio/mpeg"},
    MimeEntry{"wav", "audio/wav"},
    MimeEntry{"mp4", "video/mp4"},
    MimeEntry{"webm", "video/webm"},
};

}  // namespace

BuiltinFileTable program_builtin_files() { return BuiltinFileTable{&ui_table::program_table()}; }

std::optional<std::string> get_builtin_file(const BuiltinFileTable& table, std::string_view path) {
  const ui_table::FileEntry* e = find(table, path);
  if (e == nullptr) return std::nullopt;
  // stream is an index, not a pointer; files with equal content hold the same index and are
  // decoded from the same bytes.
  return decode(table.raw->streams[e->stream]);
}

bool has_builtin_file(const BuiltinFileTable& table, std::string_view path) { return find(table, path) != nullptr; }

std::vector<BuiltinFile> list_builtin_files(const BuiltinFileTable& table) {
  std::vector<BuiltinFile> out;
  if (table.raw == nullptr) return out;
  out.reserve(table.raw->file_count);
  for (std::size_t i = 0; i < table.raw->file_count; ++i) {
    const auto& f = table.raw->files[i];
    const auto& s = table.raw->streams[f.stream];
    // Built from the recorded length, without scanning for the terminating NUL; neither path nor
    // stream bytes are copied.
    out.push_back({std::string_view(f.path, f.path_len), std::span<const std::uint8_t>(s.data, s.size)});
  }
  return out;
}

// With 3 global hashes and a page whose first_hash is 5 and hash_count 2, the result has 5
// entries, the last two being page_hashes[5] and page_hashes[6]. A path that is not a page gives
// just the first 3.
std::vector<std::string_view> builtin_csp_hashes(const BuiltinFileTable& table, std::string_view page_path) {
  std::vector<std::string_view> out;
  if (table.raw == nullptr) return out;
  const ui_table::PageEntry* page = find_page(table, page_path);
  out.reserve(table.raw->csp_hash_count + (page ? page->hash_count : 0));
  for (std::size_t i = 0; i < table.raw->csp_hash_count; ++i) out.emplace_back(table.raw->csp_hashes[i]);
  if (page)
    for (std::uint32_t i = 0; i < page->hash_count; ++i) out.emplace_back(table.raw->page_hashes[page->first_hash + i]);
  return out;
}

bool is_builtin_page(const BuiltinFileTable& table, std::string_view path) { return find_page(table, path) != nullptr; }

// The views point at the table's own path bytes, so they stay usable after the returned vector is
// gone.
std::vector<std::string_view> list_builtin_pages(const BuiltinFileTable& table) {
  std::vector<std::string_view> out;
  if (table.raw == nullptr) return out;
  for (std::size_t i = 0; i < table.raw->page_count; ++i)
    out.emplace_back(table.raw->pages[i].path, table.raw->pages[i].path_len);
  return out;
}

// "/assets/App.JS" yields "JS", which matches the "js" entry despite its case; "/LICENSE" has no
// extension and gets the default.
std::string_view mime_type_for_path(std::string_view path) {
  std::string_view ext = ext_of(path);
  for (const auto& m : kMime)
    if (iequals(ext, m.ext)) return m.type;
  return "application/octet-stream";
}

}  // namespace brindle
