/*
 * Decides whether the running copy was placed by an installer or package manager, or is portable.
 * The evidence is tried in a fixed order and the first hit wins: an uninstaller beside the
 * executable, an uninstall registry entry, a location under /usr, then the package database.
 * Registry values are compared by a small Windows path parser, while a separate set of POSIX path
 * helpers decides whether asking the package database is worthwhile. The answer for the running
 * process is computed once and copied to each caller.
 */
#include "update_support/install_detection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"

namespace brindle {
namespace {

// The order is the probing order within a hive, and it matters because one entry can end the
// search of that hive.
constexpr std::array<const char*, 3> kCandidateNames = {"Brindle 文件重命名", "Brindle", "com.brindle.trellis"};
constexpr std::array<RegistryHive, 2> kHives = {RegistryHive::kCurrentUser, RegistryHive::kLocalMachine};

// Examples: `C:` is kDisk, `\\?\C:` kVerbatimDisk, `\\?\UNC\srv\share` kVerbatimUnc, `\\?\name`
// kVerbatim, `\\srv\share` kUnc and `\\.\name` kDeviceNs. A path with none of these prefixes is
// kNone.
enum class PrefixKind { kNone, kDisk, kVerbatimDisk, kVerbatimUnc, kVerbatim, kUnc, kDeviceNs };

struct WinPath {
  PrefixKind kind = PrefixKind::kNone;
  std::string prefix;  // drive letter upper-cased; otherwise the prefix's own text
  bool rooted = false;
  // Views into the parsed text, which must outlive this struct.
  std::vector<std::string_view> names;
};

bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// The text up to the next separator, and the rest after that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view s, bool verbatim) {
  for (size_t i = 0; i < s.size(); ++i)
    if (is_sep(s[i], verbatim)) return {s.substr(0, i), s.substr(i + 1)};
  return {s, {}};
}

bool is_drive(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

std::string upper_drive(char c) { return std::string(1, (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c); }

// Starts-with, taking '/' for '\' in `s` (prefix recognition treats both alike).
bool starts_with_sep_insensitive(std::string_view s, std::string_view pat) {
  if (s.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    const char c = s[i] == '/' ? '\\' : s[i];
    if (c != pat[i]) return false;
  }
  return true;
}

WinPath parse_win_path(std::string_view p) {
  WinPath w;
  std::string_view rest = p;
  bool verbatim = false;
  if (starts_with_sep_insensitive(p, "\\\\")) {
    const std::string_view after = p.substr(2);
    // The extended-length prefix must be written with backslashes only. `//?/C:/x` therefore falls
    // through to the UNC branch, with ? as server and C: as share.
    if (after.size() >= 2 && after.substr(0, 2) == "?\\" && p.substr(0, 4).find('/') == std::string_view::npos) {
      verbatim = true;
      std::string_view v = after.substr(2);
      if (v.substr(0, 4) == "UNC\\") {
        auto [server, r1] = next_component(v.substr(4), true);
        auto [share, r2] = next_component(r1, true);
        w.kind = PrefixKind::kVerbatimUnc;
        w.prefix = std::string(server) + "\\" + std::string(share);
        // 8 is the length of `\\?\UNC\`. For `\\?\UNC\srv\share\app` the cut is at 8 + 3 + 1 + 5 =
        // 17, which leaves `\app`. An empty share adds nothing, so the cut stays inside the text.
        rest = p.substr(8 + server.size() + (share.empty() ? 0 : 1 + share.size()));
      } else if (is_drive(v) && (v.size() == 2 || v[2] == '\\')) {
        // Taken only when the colon ends the text or a backslash follows it; `\\?\C:App` becomes
        // kVerbatim with the prefix C:App.
        w.kind = PrefixKind::kVerbatimDisk;
        w.prefix = upper_drive(v[0]);
        rest = v.substr(2);
      } else {
        auto [name, r] = next_component(v, true);
        w.kind = PrefixKind::kVerbatim;
        w.prefix = std::string(name);
        rest = p.substr(4 + name.size());
      }
    } else if (starts_with_sep_insensitive(after, ".\\")) {
      auto [name, r] = next_component(after.substr(2), false);
      w.kind = PrefixKind::kDeviceNs;
      w.prefix = std::string(name);
      rest = p.substr(4 + name.size());
    } else {
      auto [server, r1] = next_component(after, false);
      auto [share, r2] = next_component(r1, false);
      // Without both server and share there is no UNC prefix: `\\srv` stays kNone with `rest`
      // untouched, and so parses like `\srv`.
      if (!server.empty() && !share.empty()) {
        w.kind = PrefixKind::kUnc;
        w.prefix = std::string(server) + "\\" + std::string(share);
        rest = p.substr(2 + server.size() + 1 + share.size());
      }
    }
  } else if (is_drive(p)) {
    w.kind = PrefixKind::kDisk;
    w.prefix = upper_drive(p[0]);
    // The separator stays in `rest` so that the root test below can see it: `C:\App` is rooted,
    // `C:App` is not, and the two never compare equal.
    rest = p.substr(2);
  }
  // UNC and device prefixes imply a root even without a separator after them.
  w.rooted = (!rest.empty() && is_sep(rest[0], verbatim)) || w.kind == PrefixKind::kUnc ||
             w.kind == PrefixKind::kDeviceNs;
  while (!rest.empty()) {
    auto [name, r] = next_component(rest, verbatim);
    // A ".." is kept as an ordinary name and not resolved, so a path containing one equals only a
    // path that has it in the same place.
    if (!name.empty() && name != ".") w.names.push_back(name);
    if (name.size() == rest.size()) break;  // no separator left
    rest = r;
  }
  return w;
}

// The name has an extension (possibly empty) when its last '.' is not its
// first character.
bool has_extension(std::string_view name) {
  // The last dot of ".." is at index 1, so the general rule would take it for a name with an
  // extension. By that rule "app." has one and ".config" has none.
  if (name == "..") return false;
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0;
}

bool same_path(const WinPath& a, const WinPath& b) {
  return a.kind == b.kind && a.prefix == b.prefix && a.rooted == b.rooted && a.names == b.names;
}

std::string_view without_trailing_backslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

// Registry texts arrive converted from UTF-16 and so are valid UTF-8; a value
// that is not cannot be blank.
bool blank(std::string_view s) { return is_valid_utf8(s) && is_blank(s); }

bool is_regular_file_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> running_executable_path() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target without reporting it, so a completely filled buffer may hold a
  // partial path and counts as unknown. The longest accepted path is 4095 bytes.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // An executable replaced on disk while running (an update) reads back with
  // this suffix; its folder is still the copy's folder.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

UpdateContext answer(InstallKind kind, std::string exe_dir, std::string evidence) {
  return UpdateContext{kind, std::move(exe_dir), std::move(evidence), true};
}

// The names of an absolute path ("//" adds none), or nullopt for a relative
// path or one with a "." or ".." name, whose place cannot be told from its text.
std::optional<std::vector<std::string_view>> clean_names(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    // When no slash is left, the npos length takes the whole remainder. "/opt//app/" yields opt
    // and app.
    const std::string_view name = path.substr(0, slash);
    if (name == "." || name == "..") return std::nullopt;
    if (!name.empty()) names.push_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

bool inside(const std::vector<std::string_view>& path, const std::vector<std::string_view>& folder) {
  // Strictly inside: a folder is not inside itself. The size test also keeps std::equal from
  // reading past the end of a shorter `path`.
  return path.size() > folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

// Folders a package never installs into: users' homes and the scratch and
// runtime areas, which hold only what users and running programs put there.
bool in_unpackaged_folder(const std::vector<std::string_view>& path) {
  // Matching goes by whole names, so /var/tmp/x is inside one of these, while /var/lib/x and
  // /tmpfiles/x are not.
  static const std::array<std::vector<std::string_view>, 6> kFolders = {{
      {"home"}, {"root"}, {"tmp"}, {"var", "tmp"}, {"dev", "shm"}, {"run", "user"},
  }};
  return std::any_of(kFolders.begin(), kFolders.end(), [&](const auto& f) { return inside(path, f); });
}

// Top-level folders packages install into. A home folder inside one of them
// (a system account's, such as /var/www) may hold packaged files.
bool in_packaged_tree(const std::vector<std::string_view>& path) {
  // An empty list would count as the parent of every other path, so a home of "/" has to be caught
  // here, before package_may_own calls inside.
  if (path.empty()) return true;  // "/" itself
  static constexpr std::array<std::string_view, 8> kTrees = {"usr", "etc", "opt", "var", "srv", "boot", "bin", "sbin"};
  const std::string_view top = path.front();
  return top.starts_with("lib") || std::find(kTrees.begin(), kTrees.end(), top) != kTrees.end();
}

// Asked for a file no package can own.
class NoPackageDatabase final : public PackageDatabase {
 public:
  std::optional<std::string> owner_of(std::string_view) const override { return std::nullopt; }
};

const char* home_env() {
  // An unset HOME becomes an empty text, which clean_names rejects, so only the fixed folders can
  // then rule a path out.
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : home;
}

}  // namespace

const char* install_kind_text(InstallKind kind) {
  return kind == InstallKind::kPackageManaged ? "installed" : "portable";
}

bool path_matches_dir(std::string_view dir, std::string_view value) {
  if (blank(value)) return false;
  WinPath p = parse_win_path(value);
  if (!p.names.empty() && has_extension(p.names.back())) p.names.pop_back();
  return same_path(p, parse_win_path(dir));
}

bool package_may_own(std::string_view path, std::string_view home) {
  const auto names = clean_names(path);
  // A path that cannot be placed from its text counts as possibly owned, so the database is still
  // consulted.
  if (!names) return true;
  if (in_unpackaged_folder(*names)) return false;
  const auto home_names = clean_names(home);
  // With home /data/ann, the file /data/ann/app is ruled out. With home /var/www, the file
  // /var/www/app is not, because that home lies in a packaged tree.
  return !home_names || in_packaged_tree(*home_names) || !inside(*names, *home_names);
}

std::optional<std::string> DpkgDatabase::owner_of(std::string_view path) const {
  DIR* dir = opendir(info_dir_.c_str());
  // A system without this folder simply has no owner to report.
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> owner;
  while (!owner) {
    const dirent* e = readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (!name.ends_with(".list")) continue;
    std::ifstream in(info_dir_ + "/" + std::string(name));
    for (std::string line; std::getline(in, line);) {
      // The whole line must equal the path byte for byte; links and alternative spellings are not
      // resolved.
      if (line == path) {
        // "brindle.list" or "brindle:amd64.list"
        std::string pkg(name.substr(0, name.size() - 5));
        // Cuts an architecture suffix: "brindle:amd64" becomes "brindle". Without a colon, find
        // returns npos and the name stays whole.
        owner = pkg.substr(0, pkg.find(':'));
        break;
      }
    }
  }
  closedir(dir);
  return owner;
}

UpdateContext detect_install(const std::optional<std::string>& exe_path, const UninstallRegistry& registry,
                             const PackageDatabase& packages) {
  if (!exe_path || exe_path->empty()) return answer(InstallKind::kPortable, "", kEvidenceNone);
  const size_t slash = exe_path->rfind('/');
  if (slash == std::string::npos) return answer(InstallKind::kPortable, "", kEvidenceNone);
  const std::string folder = slash == 0 ? std::string("/") : exe_path->substr(0, slash);
  // The raw `folder` is used for probing the disk, where the exact bytes matter; the converted
  // text goes into the answer.
  const std::string exe_dir = to_utf8_lossy(folder);

  const std::string uninstaller = folder == "/" ? "/uninstall.exe" : folder + "/uninstall.exe";
  if (is_regular_file_following_links(uninstaller))
    return answer(InstallKind::kPackageManaged, exe_dir, kEvidenceUninstaller);

  for (const RegistryHive hive : kHives) {
    for (const char* name : kCandidateNames) {
      const std::optional<UninstallEntry> e = registry.read_entry(hive, name);
      if (!e) continue;
      // The first two candidate names contain "Brindle" and pass on that alone.
      // "com.brindle.trellis" does not, as this search is case-sensitive, so its entry needs a
      // display name containing "brindle" in some letter case.
      const bool name_ok = to_lower_full(to_utf8_lossy(e->display_name)).find("brindle") != std::string::npos ||
                           std::string_view(name).find("Brindle") != std::string_view::npos;
      const bool path_ok =
          path_matches_dir(folder, e->uninstall_string) || path_matches_dir(folder, e->install_location);
      if (!name_ok || !path_ok) continue;
      // Confirms the match with a stricter text comparison that ignores ASCII case and trailing
      // backslashes. An install location of "/opt/brindle/" matches the folder /opt/brindle by
      // path rules but not as text, so the entry then counts only if its uninstall string matches.
      if (!blank(e->install_location) &&
          ascii_lower(without_trailing_backslashes(e->install_location)) ==
              ascii_lower(without_trailing_backslashes(exe_dir))) {
        return answer(InstallKind::kPackageManaged, exe_dir, kEvidenceRegistryPrefix + e->display_name);
      }
      if (path_matches_dir(folder, e->uninstall_string))
        return answer(InstallKind::kPackageManaged, exe_dir, kEvidenceRegistryPrefix + e->display_name);
      break;  // an entry that passed the tests but not the confirmation ends this hive
    }
  }
  // Tested before the package database, so a copy under /usr is answered without reading any file
  // list.
  if (exe_path->starts_with("/usr/")) return answer(InstallKind::kPackageManaged, exe_dir, std::string(kEvidenceSystemPrefix) + "/usr");
  if (auto owner = packages.owner_of(*exe_path))
    return answer(InstallKind::kPackageManaged, exe_dir, kEvidencePackagePrefix + *owner);
  return answer(InstallKind::kPortable, exe_dir, kEvidenceNone);
}

UpdateContext update_context() {
  // A function-local static is initialised by one thread while others wait, which is what keeps
  // the database from being read twice.
  static const UpdateContext kRunning = [] {
    static const NoUninstallRegistry kNoRegistry;
    static const DpkgDatabase kDpkg;
    static const NoPackageDatabase kNoPackages;
    const std::optional<std::string> exe = running_executable_path();
    // An unknown executable or one that no package could own, such as a file under /home, gets the
    // empty database and skips the scan.
    const bool ask = exe && package_may_own(*exe, home_env());
    // The cast gives both branches the abstract base as their common type, so the conditional
    // yields a reference and copies nothing. The registry passed here has no entries, which leaves
    // the uninstaller, /usr and package rules to decide.
    return detect_install(exe, kNoRegistry, ask ? static_cast<const PackageDatabase&>(kDpkg) : kNoPackages);
  }();
  return kRunning;
}

}  // namespace brindle
