#pragma once
// Unpacking of an update tarball (.tar.gz, ustar with pax or GNU long names).
//
// Guarantees of unpack_tarball:
// - Nothing is written outside `dest_dir_fd`: every entry's folder is opened
//   below it with open_beneath(), which follows no link at any step; the
//   leaf is created relative to that folder, never through a link. Absolute
//   names, ".." and empty names are refused.
// - Names and link targets hold no NUL, wherever they come from (ustar
//   fields, GNU long-name records, pax records); only the NULs that end a
//   field or record are dropped. An entry with one refuses the whole archive.
// - Only folders, regular files and symbolic links are created; hard links,
//   devices, FIFOs and anything else refuse the whole archive. An entry never
//   replaces an earlier one. An entry that is no regular file and carries
//   data (a size other than 0) refuses the archive too (readers differ on
//   whether such data follows the header).
// - The limits (UnpackLimits) hold whatever sizes the headers declare; the
//   work per entry grows with its depth, which is bounded, not with the
//   number of entries before it.
// - A symbolic link is created only when its target is relative and, resolved
//   one component at a time from the link's folder through the tree as
//   unpacked so far (the links in it followed, at most 40 of them, so a loop
//   is refused), never climbs above the tree's root nor passes through a
//   file. Where that resolution meets a name not unpacked yet, no ".." may
//   follow it, so a link unpacked later cannot turn an accepted link upward.
//   Otherwise the whole archive is refused. A link may dangle, and may point
//   at the root itself.
// - Every entry must lie inside one top folder, which is dropped: the
//   archive's top folder becomes `dest_dir_fd` itself.
// - Every file and folder written is synced before success is returned.
// Not guaranteed: that a link's target exists or is of any kind; the check
// holds for the tree as unpacked, not after anyone else changes it. On failure
// the destination holds a partial tree (never a link that fails the check)
// that the caller removes; the caller unpacks into a fresh folder, never into
// the running program's.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace brindle::updater {

// Beyond any of these the archive is refused (ErrorCode::kTooLarge) before
// the entry that would pass it is written.
struct UnpackLimits {
  uint64_t max_total_bytes = uint64_t{2} << 30;  // the sum of the files' sizes
  uint64_t max_entries = 100000;
  size_t max_depth = 64;          // names below the top folder
  size_t max_name_bytes = 4096;   // an entry's whole name
};

// `archive_fd` is read from its current offset; `dest_dir_fd` is an empty
// folder. Errors name the offending entry.
Status unpack_tarball(int archive_fd, int dest_dir_fd, const UnpackLimits& limits = {});

}  // namespace brindle::updater
