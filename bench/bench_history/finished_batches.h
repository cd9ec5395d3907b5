#pragma once
// The journals the history benchmarks list and import: finished batches of
// photos as a rename run writes them (BatchBegin; then Begin, Renamed and
// ItemDone per file; then BatchDone), so that their lines take the reader's
// and the import's common path.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/store/journal_file.h"
#include "engine/store/journal_record.h"

namespace brindle::bench {

// Item i of a batch is "IMG_<source_base + i>.jpg" renamed to
// "<target_prefix><target_base + i>.jpg"; its fingerprint counts up from the
// bases, so every line differs from the one before.
struct PhotoBatch {
  std::string root;
  FileIdentity root_id;
  int items = 0;
  uint64_t source_base = 10000;
  std::string target_prefix;
  uint64_t target_base = 0;
  uint64_t file_index_base = 1000000;
  uint64_t size_base = 10'000'000;
  uint64_t mtime_base = 1700000000000;
};

// A batch id of the fixed form "<prefix>-<j as 12 digits>"; prefix is the
// first four groups of a UUID.
inline std::string numbered_batch_id(const char* prefix, int j) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%012d", prefix, j);
  return buf;
}

inline std::string finished_batch_journal(const std::string& id, const PhotoBatch& b) {
  std::string text = serialize_journal_record(journal::BatchBegin{id, b.root, b.root_id}) + "\n";
  for (int i = 0; i < b.items; ++i) {
    const uint64_t n = static_cast<uint64_t>(i);
    const std::string source = "IMG_" + std::to_string(b.source_base + n) + ".jpg";
    const std::string target = b.target_prefix + std::to_string(b.target_base + n) + ".jpg";
    const Fingerprint photo{FileIdentity{b.root_id.volume_serial, b.file_index_base + n},
                            std::string(64, static_cast<char>('a' + i % 6)), b.size_base + n, b.mtime_base + n};
    text += serialize_journal_record(journal::Begin{id, b.root, b.root_id, source, target, photo}) + "\n";
    text += serialize_journal_record(journal::Renamed{id, source, target}) + "\n";
    text += serialize_journal_record(journal::ItemDone{id, source, target}) + "\n";
  }
  text += serialize_journal_record(journal::BatchDone{id, false}) + "\n";
  return text;
}

// A new journal folder under a new temporary data folder, which the
// program's own folder lookup then finds (XDG_DATA_HOME is set to it).
// Aborts on failure: a benchmark without its data measures nothing.
inline std::filesystem::path new_bench_journal_folder() {
  char tmpl[] = "/tmp/brindle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  setenv("XDG_DATA_HOME", (std::filesystem::path(tmpl) / "data").c_str(), 1);
  Result<std::filesystem::path> dir = journal_dir();
  if (!dir) std::abort();
  std::filesystem::create_directories(*dir);
  return *dir;
}

}  // namespace brindle::bench
