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
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "common/unique_fd.h"
#include "support/temp_folder.h"
#include "updater/tarball.h"

namespace brindle::updater {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// A minimal ustar writer, so tests can build archives tar(1) would refuse to.
// Names and link targets are copied byte for byte, embedded NULs included.
class TarWriter {
 public:
  // Writes one complete entry: header, body, padding. The size field comes from `body`, so an
  // entry made here never lies about its length; tests that need a lie go through `raw` and
  // `header`.
  void add(const std::string& name, char type, const std::string& body = "", const std::string& link = "",
           unsigned mode = 0644) {
    data_ += header(name, type, body.size(), link, mode);
    data_ += body;
    // Entries start on 512-byte boundaries. A body of 5000 bytes ends 392 bytes into its last
    // block, so 120 NULs follow. The outer `% 512` turns the 512 that an empty or exact-multiple
    // body would give into 0; without it a stray zero block would follow the entry.
    data_.append((512 - body.size() % 512) % 512, '\0');
  }
  // A pax extended header for the next entry, holding `key=value` records.
  void pax(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string body;
    for (const auto& [key, value] : records) {
      const std::string rest = " " + key + "=" + value + "\n";
      // A pax record starts with its own length in decimal, and that length counts its own digits.
      // For a `size` record with a 20-digit value, `rest` is 27 bytes: 28 is tried first, but two
      // digits plus 27 make 29, so the loop stops at 29.
      std::size_t len = rest.size() + 1;
      while (std::to_string(len).size() + rest.size() != len) ++len;
      body += std::to_string(len) + rest;
    }
    // The records apply to the entry that follows, so call this right before the `add` or `raw`
    // they are meant for.
    add("top/PaxHeader", 'x', body);
  }
  // Bytes as they are, for streams no writer would lay out.
  void raw(const std::string& bytes) { data_ += bytes; }
  // Takes the size as a bare number, so a test can declare a size that has nothing to do with the
  // bytes it appends afterwards.
  static std::string header(const std::string& name, char type, std::size_t size, const std::string& link = "",
                            unsigned mode = 0644) {
    char h[512] = {};
    // Anything past 100 bytes is dropped silently. Longer names and link targets have to go
    // through `pax` or a GNU long-name entry.
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Eleven octal digits and the closing NUL fill the field, which ends at 8 GiB minus one byte.
    // Larger values need `header_with_binary_size`.
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(size));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    // The literal is split because `"\000"` would be read as a single octal escape, losing the two
    // version digits.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is taken with its own field filled with spaces, so this must come after all
    // other fields are set. The later `snprintf` writes six digits and a NUL, and the eighth byte
    // keeps its space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, 512);
  }
  void write_gz(const fs::path& path, bool end_blocks = true) const {
    std::string all = data_;
    // Two zero blocks mark the end of a tar stream. Without them the gzip stream is still whole
    // and only the tar inside it is cut short.
    if (end_blocks) all.append(1024, '\0');
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, all.data(), static_cast<unsigned>(all.size()));
    gzclose(gz);
  }

 private:
  std::string data_;
};

// `create_directory` makes one level only, so the parent of `dest` must exist. A destination that
// already exists is no error.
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
  // 70000 bytes are 136 whole blocks and 368 bytes of another, so the size check below also shows
  // that the padding is not written to the file.
  t.write("brindle-1.2.0/share/" + std::string(120, 'n') + "/data.txt", std::string(70000, 'd'));
  fs::create_symlink("bin/brindle", src / "run");
  // The 120-character folder name does not fit the 100-byte name field, and the two formats solve
  // that differently: gnu with a long-name entry, pax with an extended header. Both readers are
  // exercised.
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
  // Paths are judged with the top folder removed: `top/d/l` becomes `d/l`, so its target `../../x`
  // climbs to the destination and then one level above it. In the write-through case the link
  // itself stays inside; the fault is the file placed beneath it.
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
  // Each case gets a fresh folder, so nothing left by one can hide or cause a failure in the next.
  for (const auto& c : cases) {
    TempFolder t;
    TarWriter w;
    c.build(w);
    w.write_gz(t / "a.tar.gz");
    const Status s = unpack(t / "a.tar.gz", t / "dest");
    EXPECT_FALSE(s.ok()) << c.what;
    // `top/../escape` without its top is `../escape`, which from `dest` would land directly in the
    // temp folder.
    EXPECT_FALSE(t.exists("escape")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/escape"));
  }
}

// A file that cannot be opened reads as an empty string, so callers that compare two reads see no
// difference in that case.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything under `root` but the `skip` subtree, as path -> what it is.
std::map<std::string, std::string> contents_outside(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Paths are compared as spelled, so `skip` must be built from the same `root`. The `continue`
    // alone would leave out just the folder's own line; disabling recursion leaves out what lies
    // below it.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::string& what = seen[it->path().lexically_relative(root).string()];
    // Links are tested first because `is_directory` follows them: a link to a folder would
    // otherwise be recorded as a folder, and a retargeted link could go unnoticed.
    if (it->is_symlink()) {
      what = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      what = "folder";
    } else {
      what = "file " + read_whole(it->path());
    }
  }
  return seen;
}

struct RefusedCase {
  const char* what;
  std::function<void(TarWriter&)> build;
  // Written without the top folder, as it would appear on disk, whereas `named` keeps the name
  // used in the archive.
  const char* never_created;  // below the destination
  const char* named;          // the entry the error names
};

// Unpacks into work/dest of a temp folder whose work/ also holds a file, and
// checks the archive is refused for the entry named, without anything outside
// dest changing.
void expect_refused_and_contained(const RefusedCase& c) {
  TempFolder t;
  // The extra level keeps both `..` and `../..` from `dest` inside the temp folder, where the
  // snapshot can see a change.
  fs::create_directories(t / "work");
  t.write("work/keep.txt", "keep");
  TarWriter w;
  c.build(w);
  w.write_gz(t / "a.tar.gz");
  const fs::path dest = t / "work" / "dest";
  // Taken after the archive is written, so the archive counts as already there, and before
  // `unpack` creates `dest`, which the snapshot leaves out anyway.
  const auto before = contents_outside(t.path(), dest);
  const std::string passwd_before = read_whole("/etc/passwd");
  const Status s = unpack(t / "a.tar.gz", dest);
  ASSERT_FALSE(s.ok()) << c.what;
  EXPECT_NE(s.error().find(c.named), std::string::npos) << c.what << ": " << s.error();
  EXPECT_EQ(contents_outside(t.path(), dest), before) << c.what;
  EXPECT_EQ(read_whole("/etc/passwd"), passwd_before) << c.what;
  EXPECT_FALSE(t.exists(std::string("work/dest/") + c.never_created)) << c.what;
}

TEST(Tarball, RefusesLinksThatResolveOutsideTheTreeThroughOtherLinks) {
  std::string to_passwd;
  // Counted by name, 64 steps down and 64 up cancel out and the target seems to stay inside. But
  // `a` links to `.`, so the steps down go nowhere and the 64 `..` climb to the root, giving
  // `/etc/passwd`. At 330 bytes the target needs a pax record.
  for (int i = 0; i < 64; ++i) to_passwd += "a/";
  for (int i = 0; i < 64; ++i) to_passwd += "../";
  to_passwd += "etc/passwd";
  const RefusedCase cases[] = {
      {"dot-dot through a link to the top",
       [](TarWriter& w) {
         w.add("top/up", '2', "", ".");
         // By name `up/..` is the top itself. Followed on disk, `up` is already the top and `..`
         // leaves it.
         w.add("top/esc", '2', "", "up/..");
       },
       "esc", "top/esc"},
      {"as many dot-dots as links to the top",
       [&](TarWriter& w) {
         w.add("top/a", '2', "", ".");
         w.pax({{"linkpath", to_passwd}});
         w.add("top/z", '2', "", "placeholder");
       },
       "z", "top/z"},
      {"dot-dot after a name that a later link fills",
       [](TarWriter& w) {
         // `m` does not exist yet when this link is read, and `m/..` looks harmless. Once `m`
         // links to `.`, it would point above the destination. The error has to name `l`, not the
         // later `m`.
         w.add("top/l", '2', "", "m/..");
         w.add("top/m", '2', "", ".");
       },
       "l", "top/l"},
      {"link cycle",
       [](TarWriter& w) {
         w.add("top/a", '2', "", "b");
         w.add("top/b", '2', "", "a");
         // Resolving `a/x` has to pass through `a` and `b`, which point at each other, so a
         // resolver without a bound would never finish.
         w.add("top/c", '2', "", "a/x");
       },
       "c", "top/c"},
  };
  for (const auto& c : cases) expect_refused_and_contained(c);
}

TEST(Tarball, RefusesNulInNamesAndLinkTargets) {
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes after the NUL; a plain literal would end there. Code that
  // passes such a name on as a C string would act on the shorter one, so `top/f\0zz` would create
  // `f`, which is what `never_created` looks for.
  const RefusedCase cases[] = {
      {"pax link target",
       [](TarWriter& w) {
         w.add("top/d/", '5');
         w.pax({{"linkpath", "../..\0zz"s}});
         w.add("top/d/l", '2', "", "placeholder");
       },
       "d/l", "top/d/l"},
      {"pax name", [](TarWriter& w) { w.pax({{"path", "top/f\0zz"s}}); w.add("top/g", '0', "x"); }, "f", "top/f"},
      {"GNU long name", [](TarWriter& w) { w.add("././@LongLink", 'L', "top/f\0zz\0"s); w.add("top/g", '0', "x"); },
       "f", "top/f"},
      {"GNU long link target",
       [](TarWriter& w) {
         w.add("top/d/", '5');
         // GNU long names and targets end in a NUL of their own, so the last one is normal and the
         // one before `zz` is the reason for refusal.
         w.add("././@LongLink", 'K', "../..\0zz\0"s);
         w.add("top/d/l", '2', "", "placeholder");
       },
       "d/l", "top/d/l"},
      {"ustar name field", [](TarWriter& w) { w.add("top/f\0zz"s, '0', "x"); }, "f", "top/f"},
      {"ustar link field", [](TarWriter& w) { w.add("top/l", '2', "", "f\0zz"s); }, "l", "top/l"},
  };
  for (const auto& c : cases) expect_refused_and_contained(c);
}

TEST(Tarball, RefusesAnEntryThatIsNoFileAndCarriesData) {
  // Skipped without its padding, or with it, the data would hide the next
  // header inside it for one reader or the other.
  const RefusedCase cases[] = {
      {"folder with data",
       [](TarWriter& w) {
         w.raw(TarWriter::header("top/", '5', 0));
         w.raw(TarWriter::header("top/d/", '5', 1));
         // A reader that skips one byte without padding finds this header next; one that skips a
         // whole block jumps over most of it.
         w.raw("x" + TarWriter::header("top/smuggled", '0', 0));
       },
       "smuggled", "top/d/"},
      {"link with data",
       [](TarWriter& w) {
         w.raw(TarWriter::header("top/", '5', 0));
         // The declared 512 bytes are the next header. A reader that ignores sizes on links sees
         // an entry there, and one that honours them sees data.
         w.raw(TarWriter::header("top/l", '2', 512, "f"));
         w.raw(TarWriter::header("top/smuggled", '0', 0));
       },
       "l", "top/l"},
  };
  for (const auto& c : cases) expect_refused_and_contained(c);
}

// A header whose size field is in base-256, as GNU tar writes sizes of 8 GiB
// and more.
std::string header_with_binary_size(const std::string& name, uint64_t size) {
  std::string h = TarWriter::header(name, '0', 0);
  h[124] = static_cast<char>(0x80);
  // The top bit of the first byte marks the binary form, and the other eleven hold the number,
  // highest byte first. The first three are set to zero directly, since for `i` = 2 the shift
  // would be 64, which is undefined for a 64-bit value.
  for (int i = 0; i < 11; ++i) h[124 + 1 + i] = i < 3 ? '\0' : static_cast<char>(size >> (8 * (10 - i)));
  // The size field has changed, so the checksum from `header` no longer holds and is computed
  // again.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

TEST(Tarball, ADeclaredSizeNearTwoToTheSixtyFourIsRefusedBeforeAnyByteOfIt) {
  // With 11 bytes already counted from `top/a`, a plain sum would come to 4 and pass any sensible
  // limit. The check must therefore not rely on the sum alone.
  const uint64_t wraps = UINT64_MAX - 6;  // 11 + this wraps to 4
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> build;
  } cases[] = {
      {"pax size",
       [&](TarWriter& w) {
         w.add("top/a", '0', std::string(11, 'a'));
         w.pax({{"size", std::to_string(wraps)}});
         w.add("top/b", '0', std::string(4096, 'b'));
       }},
      {"base-256 size",
       [&](TarWriter& w) {
         w.add("top/a", '0', std::string(11, 'a'));
         w.raw(header_with_binary_size("top/b", wraps) + std::string(4096, 'b'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder t;
    TarWriter w;
    c.build(w);
    w.write_gz(t / "a.tar.gz");
    EXPECT_TRUE(unpack(t / "a.tar.gz", t / "dest").is(ErrorCode::kTooLarge));
    EXPECT_FALSE(fs::exists(t / "dest" / "b"));
  }
}

TEST(Tarball, BoundsTheDepthAndNameLengthOfEntries) {
  auto nested = [](size_t depth) {
    std::string name = "top";
    for (size_t i = 0; i < depth; ++i) name += "/d";
    return name + "/";
  };
  auto chain_of = [&](const fs::path& path, size_t depth) {
    TarWriter w;
    // Depth 0 is the top folder itself, so `depth` counts folders below it: 8 must be accepted and
    // 9 refused under `max_depth = 8`.
    for (size_t d = 0; d <= depth; ++d) {
      w.pax({{"path", nested(d)}});  // ustar's name field holds 100 bytes
      w.add("top/", '5');
    }
    w.write_gz(path);
  };
  TempFolder t;
  chain_of(t / "at-bound.tar.gz", 8);
  EXPECT_TRUE(unpack(t / "at-bound.tar.gz", t / "d0", {.max_depth = 8}).ok());
  EXPECT_TRUE(fs::is_directory(t / "d0" / "d" / "d" / "d" / "d" / "d" / "d" / "d" / "d"));
  chain_of(t / "past-bound.tar.gz", 9);
  EXPECT_TRUE(unpack(t / "past-bound.tar.gz", t / "d1", {.max_depth = 8}).is(ErrorCode::kTooLarge));

  // What the default bounds refuse: a chain of folders deeper than any
  // release, and a name longer than a path.
  chain_of(t / "chain.tar.gz", 200);
  EXPECT_TRUE(unpack(t / "chain.tar.gz", t / "d2").is(ErrorCode::kTooLarge));
  TarWriter long_name;
  long_name.pax({{"path", "top/" + std::string(5000, 'n')}});
  long_name.add("top/placeholder", '0', "x");
  long_name.write_gz(t / "long.tar.gz");
  EXPECT_TRUE(unpack(t / "long.tar.gz", t / "d3").is(ErrorCode::kTooLarge));
}

TEST(Tarball, KeepsLinksThatStayInsideThroughOtherLinks) {
  TempFolder t;
  TarWriter w;
  w.add("top/up", '2', "", ".");
  w.add("top/run", '2', "", "bin/prog");  // its target comes later
  w.add("top/bin/", '5');
  w.add("top/bin/prog", '0', "program", "", 0755);
  w.add("top/bin/top", '2', "", "..");
  // `up/up` stays at the top, `bin/..` returns to it, and `bin/prog` is reached. The check at the
  // end shows the target is stored as written, not shortened.
  w.add("top/via", '2', "", "up/up/bin/../bin/prog");
  // From `bin`, `top` leads back up to the destination, `up` stays there, and `run` leads to
  // `bin/prog`: four links in a row, this one included.
  w.add("top/bin/around", '2', "", "top/up/run");
  w.write_gz(t / "a.tar.gz");
  ASSERT_TRUE(unpack(t / "a.tar.gz", t / "dest").ok());
  for (const char* link : {"run", "via", "bin/around"}) EXPECT_EQ(t.read(std::string("dest/") + link), "program") << link;
  EXPECT_EQ(fs::read_symlink(t / "dest" / "via"), "up/up/bin/../bin/prog");
}

TEST(Tarball, RefusesDamagedAndOversizedArchives) {
  TempFolder t;
  TarWriter w;
  w.add("top/", '5');
  w.add("top/big", '0', std::string(5000, 'b'));
  w.write_gz(t / "ok.tar.gz");
  EXPECT_TRUE(unpack(t / "ok.tar.gz", t / "d0").ok());
  // One byte less than the 5000 the file holds, so the bound is tested at its edge.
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
    // By default this signal kills the process. When it is ignored, the write past 64 KiB fails
    // with an error that `unpack` can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    // `_exit` ends the child without running destructors or the rest of the test program, so the
    // parent still owns the temp folder. The exit code carries the result back.
    _exit(unpack(t / "a.tar.gz", t / "dest").is(ErrorCode::kTooLarge) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace brindle::updater
