#pragma once
// The built-in UI files: every file of the UI build, stored Brotli-compressed
// in the program image under its path ("/index.html", "/tools/ocr.html"), plus
// the content-security-policy hashes of its scripts. The web view is served
// from this table only; nothing here ever reads the disk.
//
// All operations are safe to call from any thread at the same time: the table
// is immutable and every call has its own decoder state and buffers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config/builtin_table_data.h"

namespace brindle {

// A copyable reference to one static table (the record the start-up hands to
// the application context). It owns nothing.
struct BuiltinFileTable {
  const ui_table::RawTable* raw = nullptr;
};

// The table packed from the program's UI build (target brindle_ui_table).
BuiltinFileTable program_builtin_files();

// One entry as stored: its path and its Brotli stream, not decompressed.
struct BuiltinFile {
  std::string_view path;
  std::span<const std::uint8_t> stored;
};

// The decompressed content of the file stored under exactly `path` (byte for
// byte, case-sensitive, no normalisation: "index.html" and "/INDEX.HTML" are
// not "/index.html"). Nothing when no entry has that path, or when its stream
// is damaged, truncated or decodes to a size other than the recorded one; a
// partial result is never returned. Nothing is cached: each call decodes.
std::optional<std::string> get_builtin_file(const BuiltinFileTable& table, std::string_view path);

// True when an entry has exactly this path. Allocates nothing.
bool has_builtin_file(const BuiltinFileTable& table, std::string_view path);

// Every entry in table order (sorted by path).
std::vector<BuiltinFile> list_builtin_files(const BuiltinFileTable& table);

// The global script hashes in table order (sorted, duplicates kept), followed
// by the inline-script hashes of `page_path` when the page table holds it;
// for any other path the global hashes alone. Each entry reads
// "'sha256-<standard base64>'".
std::vector<std::string_view> builtin_csp_hashes(const BuiltinFileTable& table,
                                                 std::string_view page_path);

// True when `path` is in the page table (the paths ending in ".html").
bool is_builtin_page(const BuiltinFileTable& table, std::string_view path);

// The page table's paths in table order.
std::vector<std::string_view> list_builtin_pages(const BuiltinFileTable& table);

// The Content-Type to serve a path with, chosen by its extension (case
// insensitive); text types carry ";charset=utf-8". Unknown extensions give
// "application/octet-stream".
std::string_view mime_type_for_path(std::string_view path);

}  // namespace brindle
