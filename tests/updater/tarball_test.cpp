// Unpacking update archives: real archives from tar(1) and hand-made ones
// that try to escape the destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "common/unique_fd.h"
#include "support/temp_folder.h"
#include "updater/tarball.h"

namespace brindle::updater {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// A minimal ustar writer, so tests can build archives tar(1) would refuse to.
class TarWriter {
 public:
  void add(const std::string& name, char type, const std::string& body = "", const std::string& link = "",
           unsigned mode = 0644) {
    char h[512] = {};
    std::strncpy(h, name.c_str(), 100);
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(type == '0' ? body.size() : 0));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::strncpy(h + 157, link.c_str(), 100);
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    data_.append(h, 512);
    if (type == '0') {
      data_ += body;
      data_.append((512 - body.size() % 512) % 512, '\0');
    }
  }
  void write_gz(const fs::path& path, bool end_blocks = true) const {
    std::string all = data_;
    if (end_blocks) all.append(1024, '\0');
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, all.data(), static_cast<unsigned>(all.size()));
    gzclose(gz);
  }

 private:
  std::string data_;
};

Status unpack(const fs::path& archive, const fs::path& dest, const UnpackLimits& limits = {}) {
  fs::create_directory(dest);
  UniqueFd a(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd d(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return unpack_tarball(a.get(), d.get(), limits);
}

TEST(Tarball, UnpacksARealArchiveWithoutItsTopFolder) {
  TempFolder t;
  const fs::path src = t / "brindle-1.2.0";
  fs::create_directories(src / "bin");
  fs::create_directories(src / "share" / std::string(120, 'n'));  // needs a long-name record
  t.write("brindle-1.2.0/bin/brindle", "#!/bin/sh\necho new\n");
  fs::permissions(src / "bin" / "brindle", fs::perms(0755));
  t.write("brindle-1.2.0/share/" + std::string(120, 'n') + "/data.txt", std::string(70000, 'd'));
  fs::create_symlink("bin/brindle", src / "run");
  for (const char* format : {"gnu", "pax"}) {
    const fs::path archive = t / (std::string(format) + ".tar.gz");
    const std::string cmd = "tar --format=" + std::string(format) + " -czf " + archive.string() + " -C " +
                            t.str() + " brindle-1.2.0";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const fs::path dest = t / (std::string("out-") + format);
    ASSERT_TRUE(unpack(archive, dest).ok()) << format;
    EXPECT_EQ(t.read(std::string("out-") + format + "/bin/brindle"), "#!/bin/sh\necho new\n");
    EXPECT_EQ((fs::status(dest / "bin" / "brindle").permissions() & fs::perms::owner_exec), fs::perms::owner_exec);
    EXPECT_EQ(fs::file_size(dest / "share" / std::string(120, 'n') / "data.txt"), 70000u);
    EXPECT_EQ(fs::read_symlink(dest / "run"), "bin/brindle");
  }
}

TEST(Tarball, RefusesEntriesThatLeaveTheTreeOrAreNotPlainFiles) {
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> build;
  };
  const Case cases[] = {
      {"dot-dot", [](TarWriter& w) { w.add("top/../escape", '0', "x"); }},
      {"absolute", [](TarWriter& w) { w.add("/tmp/escape", '0', "x"); }},
      {"second top folder", [](TarWriter& w) { w.add("top/a", '0', "x"); w.add("other/b", '0', "x"); }},
      {"file at top level", [](TarWriter& w) { w.add("lonely", '0', "x"); }},
      {"absolute link", [](TarWriter& w) { w.add("top/l", '2', "", "/etc/passwd"); }},
      {"link out of the tree", [](TarWriter& w) { w.add("top/d/", '5'); w.add("top/d/l", '2', "", "../../x"); }},
      {"write through a link", [](TarWriter& w) { w.add("top/l", '2', "", "."); w.add("top/l/f", '0', "x"); }},
      {"hard link", [](TarWriter& w) { w.add("top/a", '0', "x"); w.add("top/b", '1', "", "top/a"); }},
      {"character device", [](TarWriter& w) { w.add("top/tty", '3'); }},
      {"fifo", [](TarWriter& w) { w.add("top/fifo", '6'); }},
      {"duplicate", [](TarWriter& w) { w.add("top/a", '0', "x"); w.add("top/a", '0', "y"); }},
  };
  for (const auto& c : cases) {
    TempFolder t;
    TarWriter w;
    c.build(w);
    w.write_gz(t / "a.tar.gz");
    const Status s = unpack(t / "a.tar.gz", t / "dest");
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_FALSE(t.exists("escape")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/escape"));
  }
}

TEST(Tarball, RefusesDamagedAndOversizedArchives) {
  TempFolder t;
  TarWriter w;
  w.add("top/", '5');
  w.add("top/big", '0', std::string(5000, 'b'));
  w.write_gz(t / "ok.tar.gz");
  EXPECT_TRUE(unpack(t / "ok.tar.gz", t / "d0").ok());
  EXPECT_TRUE(unpack(t / "ok.tar.gz", t / "d1", {.max_total_bytes = 4999}).is(ErrorCode::kTooLarge));
  w.write_gz(t / "cut.tar.gz", /*end_blocks=*/false);
  EXPECT_TRUE(unpack(t / "cut.tar.gz", t / "d2").is(ErrorCode::kCorrupt));
  t.write("plain.tar.gz", "not gzip at all");
  EXPECT_FALSE(unpack(t / "plain.tar.gz", t / "d3").ok());
}

TEST(Tarball, AFullDiskFailsTheUnpack) {
  TempFolder t;
  TarWriter w;
  w.add("top/big", '0', std::string(1 << 20, 'b'));
  w.write_gz(t / "a.tar.gz");
  // A child with a small file-size limit: root cannot be denied by modes.
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(unpack(t / "a.tar.gz", t / "dest").is(ErrorCode::kTooLarge) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace brindle::updater
