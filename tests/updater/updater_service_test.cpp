// The updater end to end against a real HTTPS service on loopback: manifest,
// signed artefact, download with progress, verification, install into a
// portable copy; and every way an update is refused with the copy untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/base64.h"
#include "signer.h"
#include "support/https_service/https_service.h"
#include "updater/portable_install.h"
#include "updater/updater.h"

namespace brindle::updater {
namespace {

namespace fs = std::filesystem;
using brindle::testing::HttpsService;
using brindle::testing::Reply;

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).string()] =
        e.is_directory() ? "dir" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

class UpdaterService : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    // The install keeps its record in the program's state folder.
    setenv("XDG_STATE_HOME", (t_ / "state").c_str(), 1);
    fs::create_directories(app_);
    write(app_ / "brindle", "old program", 0755);
    write_release_files(app_);
    old_ = snapshot(app_);
    artefact_ = make_tarball("brindle-1.2.0", "brindle", "new program", 0755);
  }
  static void write(const fs::path& p, const std::string& content, unsigned mode) {
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, fs::perms(mode));
  }
  // The release's list of what it ships, naming everything in `root`.
  static void write_release_files(const fs::path& root) {
    fs::create_directories((root / kReleaseFilesPath).parent_path());
    std::string text = std::string(kReleaseFilesPath) + "\n";
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (fs::relative(e.path(), root) != kReleaseFilesPath) text += fs::relative(e.path(), root).string() + "\n";
    write(root / kReleaseFilesPath, text, 0644);
  }
  // `stored_as` renames the member inside the archive, e.g. to escape the tree.
  std::string make_tarball(const std::string& top, const std::string& prog, const std::string& content,
                           unsigned mode, const std::string& stored_as = "") {
    const fs::path src = t_ / "src" / top;
    fs::create_directories(src);
    write(src / prog, content, mode);
    write_release_files(src);
    const fs::path out = t_ / (top + ".tar.gz");
    std::string cmd = "tar -czf " + out.string() + " -C " + (t_ / "src").string() + " " + top;
    if (!stored_as.empty()) cmd += " --transform 's,^" + top + "/" + prog + "$," + stored_as + ",' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"Faster","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":")" +
           url + R"(","signature":")" + signature + R"("}}})";
  }
  void serve(const std::string& manifest_body, const std::string& artefact) {
    svc_.route("GET", "/desktop/latest.json", Reply{.body = manifest_body});
    svc_.route("GET", "/dl/brindle.tar.gz", Reply{.body = artefact});
  }
  std::string url() const { return svc_.origin() + "/dl/brindle.tar.gz"; }
  UpdaterConfig config() {
    UpdaterConfig c;
    c.service = {svc_.origin(), svc_.ca_file()};
    c.pubkey = signer_.pubkey_setting();
    c.current_version = "1.0.6";
    c.program_dir = app_.string();
    c.program_relative_path = "brindle";
    c.update_dir = (t_ / "updates").string();
    return c;
  }
  // Runs check, download and install; the first failure's text, or "" on success.
  std::string run_all(Updater& u) {
    auto found = u.check();
    if (!found) return found.error();
    if (!*found) return "no update";
    if (Status s = u.download({}); !s) return s.error();
    if (Status s = u.install(); !s) return s.error();
    return "";
  }

  TempFolder t_;
  Signer signer_{t_};
  HttpsService svc_;
  fs::path app_ = t_ / "apps" / "brindle";
  std::map<std::string, std::string> old_;
  std::string artefact_;
};

TEST_F(UpdaterService, FindsDownloadsVerifiesAndInstallsASignedUpdate) {
  serve(manifest("1.2.0", url(), signer_.sign(artefact_, "timestamp:1 version:1.2.0")), artefact_);
  Updater u(config());
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(update_info_json(**found).dump(),
            R"({"version":"1.2.0","current_version":"1.0.6","date":"2026-12-01T10:00:00Z","notes":"Faster"})");

  std::optional<uint64_t> declared;
  uint64_t chunks = 0;
  bool finished = false;
  DownloadCallbacks cb{[&](std::optional<uint64_t> n) { declared = n; }, [&](uint64_t n) { chunks += n; },
                       [&] { finished = true; }};
  ASSERT_TRUE(u.download(cb).ok());
  EXPECT_EQ(declared, artefact_.size());
  EXPECT_EQ(chunks, artefact_.size());
  EXPECT_TRUE(finished);
  EXPECT_TRUE(fs::is_empty(t_ / "updates")) << "downloads never have a name";
  ASSERT_TRUE(u.install().ok());
  EXPECT_EQ(t_.read("apps/brindle/brindle"), "new program");
  EXPECT_TRUE(fs::exists(t_ / "apps" / "brindle.previous"));
  EXPECT_EQ(svc_.requests().at(0).target, "/desktop/latest.json");
}

TEST_F(UpdaterService, NoUpdateWhenTheVersionIsNotNewer) {
  for (const char* v : {"1.0.6", "1.0.5", "1.0.6-rc.1", "1.0.6+build.9"}) {
    serve(manifest(v, url(), signer_.sign(artefact_, std::string("version:") + v)), artefact_);
    Updater u(config());
    auto found = u.check();
    ASSERT_TRUE(found.ok()) << v << ": " << found.error();
    EXPECT_FALSE(found->has_value()) << v;
    EXPECT_TRUE(u.download({}).is(ErrorCode::kNotFound));
  }
}

TEST_F(UpdaterService, EveryBadUpdateIsRefusedAndTheCopyStaysAsItWas) {
  Signer other(t_, "other");
  const std::string good_sig = signer_.sign(artefact_, "version:1.2.0");
  const std::string escape = make_tarball("evil", "brindle", "x", 0755, "evil/../../escape");
  const std::string no_program = make_tarball("empty", "readme", "x", 0644);
  struct Case {
    const char* what;
    std::string manifest;
    std::string artefact;
    std::function<void(UpdaterConfig&)> tweak = [](UpdaterConfig&) {};
  };
  const std::string u = url();
  const std::vector<Case> cases = {
      {"manifest not JSON", "<html>", artefact_},
      {"manifest too big", std::string(kManifestMaxBytes + 10, ' '), artefact_},
      {"manifest missing fields", R"({"version":"1.2.0"})", artefact_},
      {"no key in the build", manifest("1.2.0", u, good_sig), artefact_, [](UpdaterConfig& c) { c.pubkey = ""; }},
      {"another key", manifest("1.2.0", u, other.sign(artefact_, "version:1.2.0")), artefact_},
      {"signature over other bytes", manifest("1.2.0", u, signer_.sign("other bytes", "version:1.2.0")), artefact_},
      {"signed for another version", manifest("1.2.0", u, signer_.sign(artefact_, "version:1.1.0")), artefact_},
      {"legacy signature", manifest("1.2.0", u, signer_.sign(artefact_, "version:1.2.0", true)), artefact_},
      {"larger than the limit", manifest("1.2.0", u, good_sig), artefact_,
       [&](UpdaterConfig& c) { c.max_artefact_bytes = artefact_.size() - 1; }},
      {"plain HTTP artefact", manifest("1.2.0", "http://127.0.0.1:1/x.tar.gz", good_sig), artefact_},
      {"untrusted certificate", manifest("1.2.0", u, good_sig), artefact_,
       [](UpdaterConfig& c) { c.service.ca_file = ""; }},
      {"entry outside the tree", manifest("1.2.0", u, signer_.sign(escape, "version:1.2.0")), escape},
      {"no program inside", manifest("1.2.0", u, signer_.sign(no_program, "version:1.2.0")), no_program},
      {"installed by the package manager", manifest("1.2.0", u, good_sig), artefact_,
       [](UpdaterConfig& c) { c.installed_by_package_manager = true; }},
  };
  for (const auto& c : cases) {
    serve(c.manifest, c.artefact);
    UpdaterConfig cfg = config();
    c.tweak(cfg);
    Updater updater(cfg);
    const std::string why = run_all(updater);
    EXPECT_TRUE(why.starts_with("updater: ")) << c.what << ": " << why;
    EXPECT_EQ(snapshot(app_), old_) << c.what;
    EXPECT_FALSE(fs::exists(t_ / "apps" / "brindle.previous")) << c.what;
    EXPECT_FALSE(fs::exists(t_ / "escape")) << c.what;
  }
}

TEST_F(UpdaterService, RedirectsAreFollowedOnlyToHttps) {
  const std::string sig = signer_.sign(artefact_, "version:1.2.0");
  svc_.route("GET", "/desktop/latest.json", Reply{.body = manifest("1.2.0", svc_.origin() + "/moved", sig)});
  svc_.route("GET", "/moved", Reply{.status = 302, .raw_headers = {"Location: " + url()}});
  svc_.route("GET", "/dl/brindle.tar.gz", Reply{.body = artefact_});
  Updater u(config());
  EXPECT_EQ(run_all(u), "");

  const std::string plain = "http://127.0.0.1:" + std::to_string(svc_.port()) + "/dl/brindle.tar.gz";
  svc_.route("GET", "/moved", Reply{.status = 302, .raw_headers = {"Location: " + plain}});
  Updater again(config());
  EXPECT_NE(run_all(again), "");
}

}  // namespace
}  // namespace brindle::updater
