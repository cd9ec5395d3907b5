// The rotational flag as sysfs gives it, read from a folder laid out as
// /sys is: dev/block/<major>:<minor> links into the device tree, where a
// partition is a folder inside its disk's, with no queue of its own.
#include "platform/rotational_disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_folder.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

struct FakeSysfs {
  testing::TempFolder root;

  FakeSysfs() { fs::create_directories(root / "dev" / "block"); }

  // A device folder at `where` below devices/, linked as major:minor.
  fs::path device(const std::string& where, const std::string& number) {
    const fs::path dir = root / "devices" / where;
    fs::create_directories(dir);
    fs::create_directory_symlink(fs::path("../../devices") / where, root / "dev" / "block" / number);
    return dir;
  }
  void disk(const std::string& where, const std::string& number, const std::string& rotational) {
    const fs::path dir = device(where, number);
    fs::create_directories(dir / "queue");
    if (!rotational.empty()) std::ofstream(dir / "queue" / "rotational") << rotational;
  }
  void partition(const std::string& where, const std::string& number) {
    const fs::path dir = device(where, number);
    std::ofstream(dir / "partition") << "1\n";
  }
};

TEST(RotationalDisk, ReadsTheDiskOfAPartitionAndCountsWhatCannotBeToldAsNotRotational) {
  FakeSysfs sys;
  sys.disk("pci0/ata1/block/sda", "8:0", "1\n");
  sys.partition("pci0/ata1/block/sda/sda2", "8:2");
  sys.disk("pci0/nvme/block/nvme0n1", "259:0", "0\n");
  sys.partition("pci0/nvme/block/nvme0n1/nvme0n1p1", "259:1");
  sys.disk("virtual/block/dm-0", "253:0", "0\n");
  sys.disk("virtual/block/loop3", "7:3", "0\n");
  sys.disk("virtual/block/odd", "250:0", "yes\n");
  sys.disk("virtual/block/noflag", "251:0", "");
  sys.device("virtual/block/noqueue", "252:0");
  sys.disk("virtual/block/dm-1", "253:1", "1\n");  // mapped onto a spinning disk, and says so

  const struct {
    unsigned major, minor;
    bool rotational;
  } cases[] = {
      {8, 0, true},      // a whole spinning disk
      {8, 2, true},      // its partition: the disk's answer
      {259, 0, false},   // a whole solid-state disk
      {259, 1, false},   // its partition
      {253, 0, false},   // device-mapper saying 0
      {253, 1, true},    // device-mapper saying 1
      {7, 3, false},     // loop
      {250, 0, false},   // a flag that is neither 0 nor 1
      {251, 0, false},   // a queue without the flag
      {252, 0, false},   // no queue and not a partition
      {0, 42, false},    // no block device at all (tmpfs, network)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_device_is_rotational(c.major, c.minor, sys.root.str()), c.rotational) << c.major << ":" << c.minor;
  }
}

}  // namespace
}  // namespace brindle
