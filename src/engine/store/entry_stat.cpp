#include "engine/store/entry_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace brindle {
namespace {

int64_t timestamp_ns(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

std::optional<EntryStat> stat_with(int dir_fd, const char* name, int flags) {
  struct statx sx {};
  constexpr unsigned kWant = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (::statx(dir_fd, name, flags | AT_SYMLINK_NOFOLLOW, kWant, &sx) != 0) return std::nullopt;
  EntryStat st;
  st.device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  st.inode = sx.stx_ino;
  st.identity_known = (sx.stx_mask & STATX_BTIME) != 0;
  st.birth_ns = st.identity_known ? timestamp_ns(sx.stx_btime) : 0;
  st.size = sx.stx_size;
  st.modified_ns = timestamp_ns(sx.stx_mtime);
  st.changed_ns = timestamp_ns(sx.stx_ctime);
  st.regular = S_ISREG(sx.stx_mode);
  return st;
}

}  // namespace

std::optional<EntryStat> stat_entry(const std::filesystem::path& folder, const std::string& name) {
  return stat_with(AT_FDCWD, (folder / name).c_str(), 0);
}

std::optional<EntryStat> stat_entry_at(int dir_fd, const char* name) { return stat_with(dir_fd, name, 0); }

std::optional<EntryStat> stat_open_file(int fd) { return stat_with(fd, "", AT_EMPTY_PATH); }

bool settled(const EntryStat& st, int64_t looked_at_ns, int64_t settle_ns) {
  return std::max(st.modified_ns, st.changed_ns) < looked_at_ns - settle_ns;
}

}  // namespace brindle
