#pragma once
// What the program records of a file: which file it is (its identity) and
// what it held when it was looked at (its fingerprint). The same two types
// serve the file layer, plans, journal records, the analysis and the history.
#include <cstdint>
#include <string>

namespace brindle {

// Identity of a file or folder from its open handle. Two open handles name
// the same file exactly when both fields are equal; only equality is ever
// compared. On Linux file_index is the inode number and volume_serial the
// inode generation (high 32 bits) with the encoded device number (low 32
// bits), so a folder deleted and re-created under a reused inode number
// still compares different.
struct FileIdentity {
  uint64_t volume_serial = 0;
  uint64_t file_index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file as it was seen: equal fingerprints mean the same file with the same
// content, size and last write.
struct Fingerprint {
  FileIdentity identity;
  std::string sha256;  // 64 lower-case hex digits of the whole content
  uint64_t size = 0;
  uint64_t modified_ms = 0;  // ms since the Unix epoch, 0 before 1970
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

}  // namespace brindle
