#pragma once
// Layout of a compiled-in UI file table as the build-time packer emits it.
// Everything here is static, read-only data of the program image; nothing is
// built or allocated at start-up. Code outside the packer's output uses the
// operations of builtin_files.h instead of these members.
#include <cstddef>
#include <cstdint>

namespace brindle::ui_table {

// One complete Brotli stream. Files with equal content share a stream.
struct Stream {
  const unsigned char* data;
  std::uint32_t size;      // stored bytes
  std::uint32_t raw_size;  // bytes of the file it decodes to
};

// Entries are in table order: sorted by path bytes.
struct FileEntry {
  const char* path;  // "/" + path relative to the UI folder, NUL-terminated
  std::uint32_t path_len;
  std::uint32_t stream;  // index into RawTable::streams
};

// A page (a path ending in ".html") with the hashes of its inline scripts.
struct PageEntry {
  const char* path;
  std::uint32_t path_len;
  std::uint32_t first_hash;  // index into RawTable::page_hashes
  std::uint32_t hash_count;
};

// Exact-path lookups: one hash of the path, one probe, one comparison; no
// allocation. They return nullptr when no entry has exactly these bytes.
using FindFile = const FileEntry* (*)(const char* path, std::size_t len);
using FindPage = const PageEntry* (*)(const char* path, std::size_t len);

struct RawTable {
  const FileEntry* files;
  std::size_t file_count;
  const Stream* streams;
  std::size_t stream_count;
  // Global script hashes ("'sha256-<base64>'"), sorted, duplicates kept.
  const char* const* csp_hashes;
  std::size_t csp_hash_count;
  const PageEntry* pages;  // sorted by path
  std::size_t page_count;
  const char* const* page_hashes;
  FindFile find_file;
  FindPage find_page;
};

// The table packed from the program's UI build (library brindle_ui_table).
const RawTable& program_table();

}  // namespace brindle::ui_table
