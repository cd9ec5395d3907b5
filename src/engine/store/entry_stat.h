#pragma once
// What one look at a file tells without reading it, and when that look may
// stand for the file's content. The history cache and the import both go by
// this: a file whose look is unchanged and settled is not read again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/time_util.h"  // realtime_ns, the clock change times are compared with

namespace brindle {

// One look at a file: statx of a folder entry without following a link, or
// of an open file.
struct EntryStat {
  // The whole identity where the file system keeps a birth time: device and
  // inode alone would take a file made under a reused inode number for the
  // old one. Without a birth time, identity_known is false.
  uint64_t device = 0;  // statx's major << 32 | minor
  uint64_t inode = 0;
  int64_t birth_ns = 0;
  bool identity_known = false;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool regular = false;
  bool operator==(const EntryStat&) const = default;
};

std::optional<EntryStat> stat_entry(const std::filesystem::path& folder, const std::string& name);
// The entry `name` of the folder open as `dir_fd`, without following a link.
std::optional<EntryStat> stat_entry_at(int dir_fd, const char* name);
// The file open as `fd`.
std::optional<EntryStat> stat_open_file(int fd);

// How long before a look a file must have last changed for that look to
// stand for its content: a change within the same tick of the file system's
// clock, or within the 2 s granularity of some file systems, could leave
// size and times as they were.
inline constexpr int64_t kSettleNs = 3'000'000'000;

// True when the entry last changed (content or status) at least `settle_ns`
// before `looked_at_ns`, a realtime_ns() taken before the entry was looked
// at: any later change then gives it a later change time.
bool settled(const EntryStat& st, int64_t looked_at_ns, int64_t settle_ns = kSettleNs);

}  // namespace brindle
