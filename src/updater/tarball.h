#pragma once
// Unpacking of an update tarball (.tar.gz, ustar with pax or GNU long names).
//
// Guarantees of unpack_tarball:
// - Nothing is written outside `dest_dir_fd`: every path is resolved one name
//   at a time relative to the folder opened before it, never following a
//   link; absolute names, ".." and empty names are refused.
// - Only folders, regular files and symbolic links whose target stays inside
//   the tree are created; hard links, devices, FIFOs and anything else refuse
//   the whole archive. An entry never replaces an earlier one.
// - Every entry must lie inside one top folder, which is dropped: the
//   archive's top folder becomes `dest_dir_fd` itself.
// - Every file and folder written is synced before success is returned.
// On failure the destination holds a partial tree that the caller removes;
// the caller unpacks into a fresh folder, never into the running program's.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace brindle::updater {

struct UnpackLimits {
  uint64_t max_total_bytes = uint64_t{2} << 30;
  uint64_t max_entries = 100000;
};

// `archive_fd` is read from its current offset; `dest_dir_fd` is an empty
// folder. Errors name the offending entry.
Status unpack_tarball(int archive_fd, int dest_dir_fd, const UnpackLimits& limits = {});

}  // namespace brindle::updater
