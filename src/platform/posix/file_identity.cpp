/*
 * Turns an open descriptor into an identity of device, inode number and inode generation. The
 * generation tells a file from a later one that got the same inode number. Where it reads as zero,
 * whole_identity_of adds the birth time instead.
 */
#include "platform/file_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

namespace brindle {

namespace {

// Low minor byte, then major, then the remaining minor bits: major 8 with minor 0x123 gives
// 0x100823.
uint32_t encode_dev(dev_t dev) {
  const uint64_t maj = major(dev);
  const uint64_t min = minor(dev);
  return static_cast<uint32_t>((min & 0xff) | (maj << 8) | ((min & ~uint64_t{0xff}) << 12));
}

}  // namespace

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Zero can mean a failed ioctl as well as a generation of zero.
uint32_t inode_generation(int fd) {
  long gen = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &gen) != 0) return 0;
  return static_cast<uint32_t>(gen);
}

namespace {

FileIdentity identity_with(uint32_t generation, const struct stat& st) {
  FileIdentity id;
  id.volume_serial = (static_cast<uint64_t>(generation) << 32) | encode_dev(st.st_dev);
  id.file_index = st.st_ino;
  return id;
}

}  // namespace

FileIdentity recorded_identity(int fd, const struct stat& st) { return identity_with(inode_generation(fd), st); }

int whole_identity_of(int fd, WholeIdentity& out, GenerationReader generation) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  out = WholeIdentity{identity_with(generation(fd), st), 0, 0};
  if ((out.recorded.volume_serial >> 32) != 0) return 0;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return errno;
  // Without a birth time from the file system both fields stay 0, and the call still succeeds.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    out.birth_sec = sx.stx_btime.tv_sec;
    out.birth_nsec = sx.stx_btime.tv_nsec;
  }
  return 0;
}

}  // namespace brindle
