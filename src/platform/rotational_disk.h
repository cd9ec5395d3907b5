#pragma once
// Whether a folder lies on a disk that reports itself rotational. On a
// spinning disk several readers of different files at once make the heads
// seek between them, and one reader after another is faster; on a solid-state
// disk parallel reads are not slower.
//
// The answer is the kernel's own: the block device's queue/rotational file
// in sysfs, read through /sys/dev/block/<major>:<minor>. A partition has no
// queue of its own and answers with its disk's. Anything that cannot be told
// (no such device, as for tmpfs or a network file system; no queue file; a
// device-mapper or loop device that does not say 1) counts as not rotational,
// which keeps the parallel reading the program had before.
//
// A virtual disk is taken at its word, and its driver's word need not match
// what backs it: a virtio disk can report itself rotational on a host whose
// storage is solid-state. There the readers go one at a time all the same;
// nothing here tries to tell.
#include <string>

#include "platform/file_ops.h"

namespace brindle {

// The device `major`:`minor` as sysfs below `sysfs_root` describes it.
bool block_device_is_rotational(unsigned major, unsigned minor, const std::string& sysfs_root = "/sys");

// The device holding the open folder.
bool folder_on_rotational_disk(const DirHandle& folder);

}  // namespace brindle
