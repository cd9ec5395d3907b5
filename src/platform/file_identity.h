#pragma once
// Telling one file from another.
//
// Inode numbers are handed out again at once (ext4 gives a removed folder's
// number to the next one made), so device and inode alone tell two files
// apart only while one of them is held open: the inode of an open file
// cannot be reused. Where neither side is held open, compare the whole
// identity, which a file made later under a reused number never shares.
#include <sys/stat.h>

#include <cstdint>

#include "common/fingerprint.h"

namespace brindle {

// Device and inode are equal. Sound only while one of the two is held open.
bool same_inode(const struct stat& a, const struct stat& b);

// The identity the program records of the file open as `fd`, whose fstat()
// is `st`: the inode number, and the inode generation (high 32 bits) with the
// encoded device. The generation reads 0 where the descriptor cannot take
// the ioctl (O_PATH, most file systems but ext2/3/4 and a few others).
FileIdentity recorded_identity(int fd, const struct stat& st);

// Which file `fd` is, for as long as that file exists: the recorded
// identity, and where its generation reads 0 the birth time (0 where the
// file system keeps none, and then device and inode are all there is).
struct WholeIdentity {
  FileIdentity recorded;
  int64_t birth_sec = 0;
  uint32_t birth_nsec = 0;
  friend bool operator==(const WholeIdentity&, const WholeIdentity&) = default;
};

// Reads the inode generation of the file open as `fd`; 0 where it has none.
using GenerationReader = uint32_t (*)(int fd);
// FS_IOC_GETVERSION, or 0 where the file system does not answer it.
uint32_t inode_generation(int fd);

// 0, or the errno of the failing fstat or statx. `generation` is a seam:
// tests hide the generation to make the birth time decide.
int whole_identity_of(int fd, WholeIdentity& out, GenerationReader generation = &inode_generation);

}  // namespace brindle
