/*
 * Checks how an install is told apart from a portable copy, using a fake registry, a fake package
 * database and real temporary folders. The text rules are tested first on their own: whether a
 * registry value points at a folder, and whether a package could own a path. The fixture then runs
 * detect_install on an executable path and looks at the kind, the folder and the evidence text,
 * and at which registry names were read and in what order. One test runs update_context on the
 * test program itself, and the last reads dpkg file lists written on the spot.
 */
#include "update_support/install_detection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "support/temp_folder.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

// The comparison works on text alone, so Windows paths can be tested on any system and none of
// these folders has to exist.
TEST(PathMatchesDir, WindowsPathRules) {
  struct Case {
    const char* dir;
    const char* value;
    bool match;
  } cases[] = {
      {R"(C:\Apps\Brindle)", R"(C:\Apps\Brindle)", true},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\Brindle\)", true},
      {R"(C:\Apps\Brindle)", R"(C:\\Apps\\Brindle\\)", true},
      {R"(C:\Apps\Brindle)", R"(c:\Apps\Brindle)", true},
      {R"(C:\Apps\Brindle)", R"(C:\apps\Brindle)", false},
      {R"(C:\Apps\Brindle)", R"(C:/Apps/Brindle)", true},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\.\Brindle)", true},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\x\..\Brindle)", false},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\Brindle\uninstall.exe)", true},
      {R"(C:\Apps\Brindle)", R"("C:\Apps\Brindle\uninstall.exe")", false},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\Brindle\uninstall.exe --mode=a.b)", true},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\Brindle\uninstall.exe /S)", false},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\Brindle\noext)", false},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\Brindle\trailingdot.)", true},
      {R"(C:\Apps\Brindle)", R"(C:\Apps\Brindle\.hidden)", false},
      {R"(C:\Apps\Brindle.v2)", R"(C:\Apps\Brindle.v2)", false},
      {R"(C:\Apps)", R"(C:\Apps\Brindle.v2)", true},
      {R"(C:\Apps\Brindle)", R"(%ProgramFiles%\Brindle)", false},
      {R"(C:\Apps\Brindle)", R"(Apps\Brindle)", false},
      {R"(C:\Apps\Brindle)", R"(C:Apps\Brindle)", false},
      {R"(C:\Apps\Brindle)", R"(D:\Apps\Brindle)", false},
      {R"(C:\Apps\Brindle)", R"(\\?\C:\Apps\Brindle)", false},
      {R"(\\?\C:\Apps\Brindle)", R"(\\?\c:\Apps\Brindle\)", true},
      {R"(\\?\C:\Apps\Brindle)", R"(\\?\C:\Apps/Brindle)", false},
      {R"(\\server\share\Brindle)", R"(//server/share/Brindle/)", true},
      {R"(\\server\share\Brindle)", R"(\\SERVER\share\Brindle)", false},
      {R"(\\?\UNC\server\share\Brindle)", R"(\\?\UNC\server\share\Brindle\u.exe)", true},
      {R"(\\.\Device\Brindle)", R"(\\.\Device\Brindle)", true},
      {R"(C:\)", R"(C:\uninstall.exe)", true},
      {R"(C:\Apps\Brindle)", "", false},
      {R"(C:\Apps\Brindle)", "  \t ", false},
      {R"(C:\Apps\Brindle)", R"( C:\Apps\Brindle)", false},
      // The Linux folder form goes through the same rules.
      {"/opt/brindle", "/opt/brindle/uninstall.exe", true},
      {"/opt/brindle", "/opt//brindle/", true},
      {"/opt/brindle", R"(\opt\brindle)", true},
      {"/opt/brindle", "opt/brindle", false},
  };
  for (const auto& c : cases) {
    // Names the failing row, which the two bare booleans would not.
    SCOPED_TRACE(std::string(c.dir) + " vs " + c.value);
    EXPECT_EQ(path_matches_dir(c.dir, c.value), c.match);
  }
}

// Answers from a map and logs each lookup, so a test can check which hives and names were tried as
// well as the result.
class FakeRegistry : public UninstallRegistry {
 public:
  std::map<std::pair<RegistryHive, std::string>, UninstallEntry> entries;
  // Mutable because read_entry is const in the interface but still has to log. Repeated calls add
  // to the same list, so a test that counts probes must start from an empty one.
  mutable std::vector<std::pair<RegistryHive, std::string>> probes;

  std::optional<UninstallEntry> read_entry(RegistryHive hive, std::string_view name) const override {
    // Logged before the lookup, so names that are not found appear in the list too.
    probes.emplace_back(hive, std::string(name));
    auto it = entries.find({hive, std::string(name)});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

// Owns at most one path, compared as exact text. With `owned` left empty, no real executable path
// has an owner.
struct FakePackages final : PackageDatabase {
  std::optional<std::string> owner_of(std::string_view path) const override {
    return path == owned ? std::optional<std::string>("brindle") : std::nullopt;
  }
  std::string owned;
};

// The executable's path lies in a fresh temporary folder. The fixture creates no file there, since
// the path's text is enough for these tests.
class DetectInstall : public ::testing::Test {
 protected:
  FakePackages pkgs_;
  brindle::testing::TempFolder folder_;
  // Members are initialised in the order they are declared, so folder_ must stay above dir_, and
  // dir_ above exe_.
  std::string dir_ = folder_.str();
  std::string exe_ = dir_ + "/brindle";
  FakeRegistry reg_;
};

constexpr auto HKCU = RegistryHive::kCurrentUser;
constexpr auto HKLM = RegistryHive::kLocalMachine;

TEST_F(DetectInstall, NoEvidenceIsPortable) {
  const UpdateContext c = detect_install(exe_, reg_, pkgs_);
  EXPECT_EQ(c.kind, InstallKind::kPortable);
  EXPECT_EQ(c.exe_dir, dir_);
  // Spelled out here so the wording itself is pinned. Other tests compare with kEvidenceNone and
  // would follow a change to it.
  EXPECT_EQ(c.evidence, "no nsis evidence; conservative portable");
  EXPECT_TRUE(c.supported);
  // Every candidate in both hives, in order.
  ASSERT_EQ(reg_.probes.size(), 6u);
  EXPECT_EQ(reg_.probes[0], std::make_pair(HKCU, std::string("Brindle 文件重命名")));
  EXPECT_EQ(reg_.probes[2], std::make_pair(HKCU, std::string("com.brindle.trellis")));
  EXPECT_EQ(reg_.probes[3], std::make_pair(HKLM, std::string("Brindle 文件重命名")));
}

TEST_F(DetectInstall, UnknownExecutableIsPortableWithEmptyDir) {
  // Either no path is known, or the path is a bare name with no folder in it. Both must give an
  // empty folder instead of a guess.
  for (const auto& exe : {std::optional<std::string>(), std::optional<std::string>("brindle")}) {
    const UpdateContext c = detect_install(exe, reg_, pkgs_);
    EXPECT_EQ(c.kind, InstallKind::kPortable);
    EXPECT_EQ(c.exe_dir, "");
    EXPECT_EQ(c.evidence, kEvidenceNone);
  }
}

// Only something that resolves to a regular file counts as the uninstaller. Each stage removes its
// entry before the next, because the name must be free to create a link there.
TEST_F(DetectInstall, UninstallerBesideExecutable) {
  fs::create_directory(dir_ + "/uninstall.exe");
  EXPECT_EQ(detect_install(exe_, reg_, pkgs_).kind, InstallKind::kPortable) << "a folder does not count";
  fs::remove(dir_ + "/uninstall.exe");

  fs::create_symlink(dir_ + "/missing", dir_ + "/uninstall.exe");
  EXPECT_EQ(detect_install(exe_, reg_, pkgs_).kind, InstallKind::kPortable) << "a dangling link does not count";
  fs::remove(dir_ + "/uninstall.exe");

  std::ofstream(dir_ + "/real.exe") << "x";
  fs::create_symlink(dir_ + "/real.exe", dir_ + "/uninstall.exe");
  // The two calls above found no uninstaller and went on to the registry, so their probes are
  // cleared before the check that this call makes none.
  reg_.probes.clear();
  const UpdateContext c = detect_install(exe_, reg_, pkgs_);
  EXPECT_EQ(c.kind, InstallKind::kPackageManaged);
  EXPECT_EQ(c.evidence, "uninstall.exe in app dir");
  // An uninstaller beside the program settles the question before the registry is read.
  EXPECT_TRUE(reg_.probes.empty());
}

TEST_F(DetectInstall, RegistryEntries) {
  struct Case {
    const char* name;
    // Each entry is keyed by hive and name. Its three texts are the display name, the install
    // location and the uninstall string.
    std::vector<std::pair<std::pair<RegistryHive, std::string>, UninstallEntry>> entries;
    const char* evidence;  // nullptr: portable
  };
  // Some rows alter this path by position: substr(4) swaps the first four characters for "/TMP",
  // and substr(1) swaps the leading slash for a backslash.
  const std::string d = dir_;
  const std::vector<Case> cases = {
      {"install location with trailing backslash",
       {{{HKCU, "Brindle 文件重命名"}, {"Brindle 1.0", d + "\\", ""}}},
       "registry uninstall key: Brindle 1.0"},
      {"unquoted uninstall string",
       {{{HKLM, "Brindle"}, {"x", "", d + "/uninstall.exe"}}},
       "registry uninstall key: x"},
      {"quoted uninstall string only",
       {{{HKCU, "Brindle"}, {"Brindle", "", "\"" + d + "/uninstall.exe\""}}},
       nullptr},
      {"folder name case differs",
       {{{HKCU, "Brindle"}, {"Brindle", "/TMP" + d.substr(4), ""}}},
       nullptr},
      {"identifier entry needs brindle in display name",
       {{{HKCU, "com.brindle.trellis"}, {"Other Tool", d, ""}}},
       nullptr},
      {"identifier entry, display name in another case",
       {{{HKCU, "com.brindle.trellis"}, {"BRINDLE Tool", d, ""}}},
       "registry uninstall key: BRINDLE Tool"},
      // Full lower-casing maps İ to i + U+0307, which no longer reads "brindle".
      {"identifier entry, dotted capital I",
       {{{HKCU, "com.brindle.trellis"}, {"BRİNDLE Tool", d, ""}}},
       nullptr},
      {"path test passes but confirmation fails: next hive from its first name",
       {{{HKCU, "Brindle 文件重命名"}, {"cu", d + "/file.txt", ""}},
        {{HKCU, "Brindle"}, {"cu-second", d, ""}},
        {{HKLM, "Brindle 文件重命名"}, {"lm", d, ""}}},
       "registry uninstall key: lm"},
      {"backslash spelling passes the path test only",
       {{{HKCU, "Brindle"}, {"cu", "\\" + d.substr(1), ""}}},
       nullptr},
      {"blank install location is not confirmed by itself",
       {{{HKCU, "Brindle"}, {"cu", "  ", d + "/u.exe"}}},
       "registry uninstall key: cu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each row, so entries from one row cannot decide the next.
    FakeRegistry reg;
    for (const auto& [key, entry] : c.entries) reg.entries[key] = entry;
    const UpdateContext ctx = detect_install(exe_, reg, pkgs_);
    EXPECT_EQ(ctx.exe_dir, dir_);
    EXPECT_TRUE(ctx.supported);
    // In the portable rows an entry exists but is not accepted, and the result must look just like
    // one with no entry at all.
    if (c.evidence == nullptr) {
      EXPECT_EQ(ctx.kind, InstallKind::kPortable);
      EXPECT_EQ(ctx.evidence, kEvidenceNone);
    } else {
      EXPECT_EQ(ctx.kind, InstallKind::kPackageManaged);
      EXPECT_EQ(ctx.evidence, c.evidence);
    }
  }
}

// The first entry's file.txt is dropped as a file name, so the path test passes, but the location
// is not the program's folder and is not confirmed. The search then leaves this hive, although its
// next name would have matched.
TEST_F(DetectInstall, UnconfirmedEntryLeavesHive) {
  reg_.entries[{HKCU, "Brindle 文件重命名"}] = {"cu", dir_ + "/file.txt", ""};
  reg_.entries[{HKCU, "Brindle"}] = {"never", dir_, ""};
  (void)detect_install(exe_, reg_, pkgs_);
  // One probe in the current-user hive and three in the local-machine hive make four. Going on
  // through the first hive would have stopped at "never".
  ASSERT_EQ(reg_.probes.size(), 4u);
  EXPECT_EQ(reg_.probes[1], std::make_pair(HKLM, std::string("Brindle 文件重命名")));
}

// Only folders no package installs into spare the package database.
TEST(PackageMayOwn, ByWhereThePathLies) {
  // A true result means the database has to be asked, so doubtful paths give true: relative ones
  // and those with "." or ".." parts. Folder names are compared whole, so /tmp/x/brindle is spared
  // while /tmpx/brindle is not. A home folder spares what lies inside it, not itself, and does not
  // count under places such as /opt or /usr.
  struct Case {
    const char* path;
    const char* home;
    bool may_own;
  } cases[] = {
      {"/opt/brindle/bin/brindle", "/home/ann", true},
      {"/usr/local/bin/brindle", "/home/ann", true},
      {"/srv/tools/brindle", "/home/ann", true},
      {"/data/brindle/bin/brindle", "/home/ann", true},
      {"/var/lib/brindle/brindle", "/home/ann", true},
      {"/home/ann/apps/brindle-Linux/bin/brindle", "/home/ann", false},
      {"/home/bob/brindle", "/home/ann", false},
      {"/root/brindle", "/root", false},
      {"/tmp/x/brindle", "", false},
      {"/tmp//x/brindle", "", false},
      {"/var/tmp/brindle", "", false},
      {"/dev/shm/brindle", "", false},
      {"/run/user/1000/brindle", "", false},
      {"/run/brindle", "", true},
      {"/tmpx/brindle", "", true},
      {"/homeless/brindle", "", true},
      {"/tmp", "", true},
      // The home folder counts wherever it is, unless packages install there.
      {"/data/ann/brindle", "/data/ann", false},
      {"/data/ann/brindle", "/data/ann/", false},
      {"/data/ann/brindle", "//data//ann", false},
      {"/data/anna/brindle", "/data/ann", true},
      {"/data/ann", "/data/ann", true},
      {"/var/www/brindle", "/var/www", true},
      {"/usr/games/brindle", "/usr/games", true},
      {"/opt/me/brindle", "/opt/me", true},
      {"/lib64/me/brindle", "/lib64/me", true},
      {"/brindle", "/", true},
      {"/data/ann/brindle", "data/ann", true},
      {"/data/ann/brindle", "/data/x/../ann", true},
      {"/data/ann/brindle", "", true},
      // A path whose place its text does not settle.
      {"/tmp/../opt/brindle", "", true},
      {"/home/./ann/brindle", "/home/ann", true},
      {"tmp/brindle", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with home " + c.home);
    EXPECT_EQ(package_may_own(c.path, c.home), c.may_own);
  }
}

TEST(UpdateContext, RunningExecutable) {
  const UpdateContext c = update_context();
  // Compared with the resolved link of the running process, so the test holds wherever the test
  // program was built. The portable result does need that place to be outside system folders and
  // without an uninstaller beside it.
  EXPECT_EQ(c.exe_dir, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(c.kind, InstallKind::kPortable);
  EXPECT_EQ(c.evidence, kEvidenceNone);
  EXPECT_TRUE(c.supported);
}

TEST_F(DetectInstall, PackageManagedCopiesAreInstalled) {
  // The fake database owns nothing yet, so these results come from the location alone. /usrx shows
  // that /usr is matched as a whole folder name.
  EXPECT_EQ(detect_install(std::string("/usr/lib/brindle/brindle"), reg_, pkgs_).evidence, "system location: /usr");
  EXPECT_EQ(detect_install(std::string("/usr/bin/brindle"), reg_, pkgs_).kind, InstallKind::kPackageManaged);
  EXPECT_EQ(detect_install(std::string("/usrx/brindle"), reg_, pkgs_).kind, InstallKind::kPortable);
  pkgs_.owned = exe_;
  const UpdateContext c = detect_install(exe_, reg_, pkgs_);
  EXPECT_EQ(c.kind, InstallKind::kPackageManaged);
  EXPECT_EQ(c.evidence, "package manager: brindle");

  // dpkg's own file lists, matched by whole lines.
  fs::create_directory(dir_ + "/info");
  // The helper's line begins with the very path looked up below, so a search for the text instead
  // of the whole line would name the wrong package.
  std::ofstream(dir_ + "/info/other.list") << "/\n/opt\n/opt/brindle/brindle-helper\n";
  // The owner is reported as "brindle": the architecture after the colon is not part of the
  // answer.
  std::ofstream(dir_ + "/info/brindle:amd64.list") << "/\n/opt\n/opt/brindle\n/opt/brindle/brindle\n";
  // Holds a path as a whole line but is not a .list file, so looking up /opt/x must find no owner.
  std::ofstream(dir_ + "/info/brindle:amd64.md5sums") << "/opt/x\n";
  const DpkgDatabase dpkg(dir_ + "/info");
  EXPECT_EQ(dpkg.owner_of("/opt/brindle/brindle"), "brindle");
  EXPECT_EQ(dpkg.owner_of("/opt/brindle/brin"), std::nullopt);
  EXPECT_EQ(dpkg.owner_of("/opt/x"), std::nullopt);
  // A missing folder means no owner and is not an error, as on systems without dpkg.
  EXPECT_EQ(DpkgDatabase(dir_ + "/absent").owner_of("/opt/brindle/brindle"), std::nullopt);
}

}  // namespace
}  // namespace brindle
