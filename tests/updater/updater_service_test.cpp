// The updater end to end against a real HTTPS service on loopback: manifest,
// signed artefact, download with progress, verification, install into a
// portable copy; and every way an update is refused with the copy untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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
using namespace std::chrono_literals;

Reply answer(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply redirect_to(const std::string& location) {
  Reply r;
  r.status = 302;
  r.raw_headers = {"Location: " + location};
  return r;
}

// Maps each path relative to `root` to its bytes, or to "dir" for a folder, so comparing two maps
// shows added, missing or changed entries. Permissions are not recorded. A missing `root` makes
// the iterator throw.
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
    // A proxy inherited from the environment could take the requests meant for the loopback
    // service.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    // The install keeps its record in the program's state folder.
    setenv("XDG_STATE_HOME", (t_ / "state").c_str(), 1);
    fs::create_directories(app_);
    write(app_ / "brindle", "old program", 0755);
    // The list names what is on disk at this moment, so it comes after the program; the snapshot
    // comes last because refusal tests compare the copy with it.
    write_release_files(app_);
    old_ = snapshot(app_);
    artefact_ = make_tarball("brindle-1.2.0", "brindle", "new program", 0755);
  }
  // The temporary stream closes at the end of its statement, so the content is complete before the
  // mode is set. The mode replaces the existing permissions, and the parent folder must already
  // exist.
  static void write(const fs::path& p, const std::string& content, unsigned mode) {
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, fs::perms(mode));
  }
  // The release's list of what it ships, naming everything in `root`.
  static void write_release_files(const fs::path& root) {
    // The parent folder is made before the walk, so folders end up in the list too. The list names
    // itself first and the walk skips it, which keeps it from appearing twice when the file
    // already exists.
    fs::create_directories((root / kReleaseFilesPath).parent_path());
    std::string text = std::string(kReleaseFilesPath) + "\n";
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (fs::relative(e.path(), root) != kReleaseFilesPath) text += fs::relative(e.path(), root).string() + "\n";
    write(root / kReleaseFilesPath, text, 0644);
  }
  // `stored_as` renames the member inside the archive, e.g. to escape the tree.
  std::string make_tarball(const std::string& top, const std::string& prog, const std::string& content,
                           unsigned mode, const std::string& stored_as = "") {
    // Source trees stay on disk, so each call needs its own `top`: reusing one would pack files
    // left by the earlier call.
    const fs::path src = t_ / "src" / top;
    fs::create_directories(src);
    write(src / prog, content, mode);
    write_release_files(src);
    const fs::path out = t_ / (top + ".tar.gz");
    std::string cmd = "tar -czf " + out.string() + " -C " + (t_ / "src").string() + " " + top;
    // The pattern matches only the program's member. With top "evil" and prog "brindle",
    // `evil/brindle` is stored as `evil/../../escape`; commas delimit the expression because the
    // names contain slashes.
    if (!stored_as.empty()) cmd += " --transform 's,^" + top + "/" + prog + "$," + stored_as + ",' 2>/dev/null";
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    // The values are spliced in without escaping, so they must contain no quotes, backslashes or
    // control characters.
    return R"({"version":")" + version + R"(","notes":"Faster","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":")" +
           url + R"(","signature":")" + signature + R"("}}})";
  }
  // Serving again replaces both answers, which lets a test change the offer while an Updater is
  // alive.
  void serve(const std::string& manifest_body, const std::string& artefact) {
    svc_.route("GET", "/desktop/latest.json", answer(manifest_body));
    svc_.route("GET", "/dl/brindle.tar.gz", answer(artefact));
  }
  std::string url() const { return svc_.origin() + "/dl/brindle.tar.gz"; }
  // Returned by value, so a test can alter its own copy before building an Updater from it.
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
  // Runs check, download and install; the first failure, or nullopt on success.
  std::optional<Error> run_all(Updater& u) {
    auto found = u.check();
    if (!found) return std::move(found).take_error();
    // An update that is merely not offered counts as a failure here. Its text lacks the "updater:
    // " prefix, so the refusal test does not mistake it for a real refusal.
    if (!*found) return Error{ErrorCode::kGeneric, "no update"};
    if (Status s = u.download({}); !s) return std::move(s).take_error();
    if (Status s = u.install(); !s) return std::move(s).take_error();
    return std::nullopt;
  }

  // Declared first because `signer_` and `app_` are initialised from it; it is also destroyed
  // last.
  TempFolder t_;
  Signer signer_{t_};
  HttpsService svc_;
  fs::path app_ = t_ / "apps" / "brindle";
  std::map<std::string, std::string> old_;
  std::string artefact_;
};

TEST_F(UpdaterService, FindsDownloadsVerifiesAndInstallsASignedUpdate) {
  // The version follows another field in the text signed with the artefact, whereas the other
  // tests pass it alone.
  serve(manifest("1.2.0", url(), signer_.sign(artefact_, "timestamp:1 version:1.2.0")), artefact_);
  Updater u(config());
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(update_info_json(**found).dump(),
            R"({"version":"1.2.0","current_version":"1.0.6","date":"2026-12-01T10:00:00Z","notes":"Faster"})");

  std::optional<uint64_t> declared;
  uint64_t chunks = 0;
  bool finished = false;
  // The second callback receives the size of each piece, not a running total, so the sum has to
  // equal the artefact's size.
  DownloadCallbacks cb{[&](std::optional<uint64_t> n) { declared = n; }, [&](uint64_t n) { chunks += n; },
                       [&] { finished = true; }};
  ASSERT_TRUE(u.download(cb).ok());
  EXPECT_EQ(declared, artefact_.size());
  EXPECT_EQ(chunks, artefact_.size());
  EXPECT_TRUE(finished);
  // `is_empty` throws when the folder is missing, so this also requires the updater to have
  // created it.
  EXPECT_TRUE(fs::is_empty(t_ / "updates")) << "downloads never have a name";
  ASSERT_TRUE(u.install().ok());
  EXPECT_EQ(t_.read("apps/brindle/brindle"), "new program");
  EXPECT_TRUE(fs::exists(t_ / "apps" / "brindle.previous"));
  EXPECT_EQ(svc_.requests().at(0).target, "/desktop/latest.json");
}

TEST_F(UpdaterService, NoUpdateWhenTheVersionIsNotNewer) {
  // With 1.0.6 running, these are the same version, an older one, a pre-release that sorts before
  // 1.0.6, and build metadata, which does not affect precedence. Each is properly signed, so only
  // the version comparison can turn it down.
  for (const char* v : {"1.0.6", "1.0.5", "1.0.6-rc.1", "1.0.6+build.9"}) {
    serve(manifest(v, url(), signer_.sign(artefact_, std::string("version:") + v)), artefact_);
    Updater u(config());
    auto found = u.check();
    ASSERT_TRUE(found.ok()) << v << ": " << found.error();
    EXPECT_FALSE(found->has_value()) << v;
    // A check that finds nothing leaves nothing to download.
    EXPECT_TRUE(u.download({}).is(ErrorCode::kNotFound));
  }
}

TEST_F(UpdaterService, EveryBadUpdateIsRefusedAndTheCopyStaysAsItWas) {
  Signer other(t_, "other");
  const std::string good_sig = signer_.sign(artefact_, "version:1.2.0");
  // Both archives are later signed with the right key, so verification passes and only the look
  // inside the archive can refuse them.
  const std::string escape = make_tarball("evil", "brindle", "x", 0755, "evil/../../escape");
  const std::string no_program = make_tarball("empty", "readme", "x", 0644);
  struct Case {
    const char* what;
    std::string manifest;
    std::string artefact;
    std::optional<ErrorCode> code;  // nullopt: any
    // Doing nothing by default lets the loop call it for every case.
    std::function<void(UpdaterConfig&)> tweak = [](UpdaterConfig&) {};
  };
  const std::string u = url();
  using E = ErrorCode;
  // The expected codes also pin the order of the checks. The oversized manifest is only spaces,
  // yet must give kTooLarge rather than kCorrupt, so size comes before parsing. The plain HTTP
  // address must give kCorrupt, not kNetwork, so it is refused without a connection attempt. The
  // artefact limit is set one byte below the real size.
  const std::vector<Case> cases = {
      {"manifest not JSON", "<html>", artefact_, E::kCorrupt},
      {"manifest too big", std::string(kManifestMaxBytes + 10, ' '), artefact_, E::kTooLarge},
      {"manifest missing fields", R"({"version":"1.2.0"})", artefact_, E::kCorrupt},
      {"no key in the build", manifest("1.2.0", u, good_sig), artefact_, E::kUnsupported,
       [](UpdaterConfig& c) { c.pubkey = ""; }},
      {"another key", manifest("1.2.0", u, other.sign(artefact_, "version:1.2.0")), artefact_, E::kBadSignature},
      {"signature over other bytes", manifest("1.2.0", u, signer_.sign("other bytes", "version:1.2.0")), artefact_,
       E::kBadSignature},
      {"signed for another version", manifest("1.2.0", u, signer_.sign(artefact_, "version:1.1.0")), artefact_,
       E::kBadSignature},
      {"legacy signature", manifest("1.2.0", u, signer_.sign(artefact_, "version:1.2.0", true)), artefact_,
       E::kBadSignature},
      {"signature not a minisign file", manifest("1.2.0", u, encode_base64("not a signature")), artefact_,
       E::kBadSignature},
      {"larger than the limit", manifest("1.2.0", u, good_sig), artefact_, E::kTooLarge,
       [&](UpdaterConfig& c) { c.max_artefact_bytes = artefact_.size() - 1; }},
      {"plain HTTP artefact", manifest("1.2.0", "http://127.0.0.1:1/x.tar.gz", good_sig), artefact_, E::kCorrupt},
      {"untrusted certificate", manifest("1.2.0", u, good_sig), artefact_, E::kNetwork,
       [](UpdaterConfig& c) { c.service.ca_file = ""; }},
      {"entry outside the tree", manifest("1.2.0", u, signer_.sign(escape, "version:1.2.0")), escape,
       E::kUnsafeArchive},
      {"no program inside", manifest("1.2.0", u, signer_.sign(no_program, "version:1.2.0")), no_program,
       E::kCorrupt},
      {"installed by the package manager", manifest("1.2.0", u, good_sig), artefact_, E::kUnsupported,
       [](UpdaterConfig& c) { c.installed_by_package_manager = true; }},
  };
  // All cases share one installed copy with no reset between them, so a case that altered it would
  // make the later ones fail too.
  for (const auto& c : cases) {
    serve(c.manifest, c.artefact);
    UpdaterConfig cfg = config();
    c.tweak(cfg);
    Updater updater(cfg);
    const std::optional<Error> why = run_all(updater);
    // ASSERT, because the lines below dereference `why`.
    ASSERT_TRUE(why.has_value()) << c.what;
    EXPECT_TRUE(why->text.starts_with("updater: ")) << c.what << ": " << why->text;
    if (c.code) {
      EXPECT_EQ(why->code, *c.code) << c.what << ": " << why->text;
    }
    EXPECT_EQ(snapshot(app_), old_) << c.what;
    EXPECT_FALSE(fs::exists(t_ / "apps" / "brindle.previous")) << c.what;
    // Unpacked in `t_/updates`, the entry `evil/../../escape` would land here.
    EXPECT_FALSE(fs::exists(t_ / "escape")) << c.what;
  }
}

TEST_F(UpdaterService, RedirectsAreFollowedOnlyToHttps) {
  const std::string sig = signer_.sign(artefact_, "version:1.2.0");
  // Routed by hand instead of through serve(), because the manifest must point at the redirect and
  // not at the artefact.
  svc_.route("GET", "/desktop/latest.json", answer(manifest("1.2.0", svc_.origin() + "/moved", sig)));
  svc_.route("GET", "/moved", redirect_to(url()));
  svc_.route("GET", "/dl/brindle.tar.gz", answer(artefact_));
  Updater u(config());
  const auto first = run_all(u);
  EXPECT_FALSE(first.has_value()) << first->text;

  // The redirect declares a length of its own (0); the artefact then comes
  // without one and ends with the connection.
  Reply undeclared = answer(artefact_);
  undeclared.content_length = false;
  svc_.route("GET", "/dl/brindle.tar.gz", undeclared);
  // Clears what the first install left behind, so the second starts without a previous copy.
  fs::remove_all(t_ / "apps" / "brindle.previous");
  // The program on disk is already the new one, but the configuration still says 1.0.6, so 1.2.0
  // is offered again.
  Updater undeclared_length(config());
  const auto second = run_all(undeclared_length);
  EXPECT_FALSE(second.has_value()) << second->text;

  const std::string plain = "http://127.0.0.1:" + std::to_string(svc_.port()) + "/dl/brindle.tar.gz";
  // Only the redirect's target changes; the manifest and its signature stay valid.
  svc_.route("GET", "/moved", redirect_to(plain));
  Updater again(config());
  EXPECT_TRUE(run_all(again).has_value());
}

// After a download the service may withdraw the release or put another one in
// its place: the next check decides whether the verified artefact may still
// be installed.
TEST_F(UpdaterService, AVerifiedUpdateIsInstalledOnlyWhileTheServiceStillOffersIt) {
  const std::string sig = signer_.sign(artefact_, "version:1.2.0");
  const std::string newer = make_tarball("brindle-1.2.1", "brindle", "newer program", 0755);
  const std::string newer_sig = signer_.sign(newer, "version:1.2.1");
  const std::string same_sig = signer_.sign(artefact_, "version:1.0.6");
  struct Case {
    const char* what;
    std::function<void()> later;
    bool installs;
  };
  // A successful check that offers nothing newer, or a different version, drops the verified
  // artefact. The same version offered again, or a check that fails with 503, keeps it.
  const Case cases[] = {
      {"withdrawn: the running version is the latest", [&] { serve(manifest("1.0.6", url(), same_sig), artefact_); },
       false},
      {"replaced by another release", [&] { serve(manifest("1.2.1", url(), newer_sig), newer); }, false},
      {"offered again", [&] { serve(manifest("1.2.0", url(), sig), artefact_); }, true},
      {"the check fails", [&] { svc_.route("GET", "/desktop/latest.json", answer("", 503)); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Two of the cases install, so each gets its own program folder, with its own place for
    // `brindle.previous`.
    const fs::path dir = t_ / ("case" + std::to_string(++n));
    fs::create_directories(dir / "brindle");
    write(dir / "brindle" / "brindle", "old program", 0755);
    write_release_files(dir / "brindle");
    UpdaterConfig cfg = config();
    cfg.program_dir = (dir / "brindle").string();
    Updater u(cfg);
    // Restores the 1.2.0 offer, which the previous case's `later` may have replaced.
    serve(manifest("1.2.0", url(), sig), artefact_);
    auto found = u.check();
    ASSERT_TRUE(found.ok() && found->has_value()) << c.what;
    ASSERT_TRUE(u.download({}).ok()) << c.what;

    // Changes the offer between download and install. The result of the check that follows is
    // ignored because one case makes it fail on purpose; install() shows what it decided.
    c.later();
    (void)u.check();
    const Status installed = u.install();
    if (c.installs) {
      EXPECT_TRUE(installed.ok()) << c.what << ": " << installed.error();
      // `read` takes a path relative to the temporary folder, hence the conversion.
      EXPECT_EQ(t_.read(fs::relative(dir / "brindle" / "brindle", t_.path())), "new program") << c.what;
    } else {
      EXPECT_TRUE(installed.is(ErrorCode::kNotFound)) << c.what << ": " << installed.error();
      EXPECT_EQ(t_.read(fs::relative(dir / "brindle" / "brindle", t_.path())), "old program") << c.what;
      EXPECT_FALSE(fs::exists(dir / "brindle.previous")) << c.what;
    }
  }
}

// A service that accepts the request and never answers holds the updater
// only until the check's time limit, or until the check is cancelled.
TEST_F(UpdaterService, ACheckEndsAtItsTimeLimitOrWhenCancelled) {
  Reply silent;
  silent.never_answer = true;
  svc_.route("GET", "/desktop/latest.json", silent);
  // The limited check has a service of its own: on a busy machine its request
  // may reach the service only after its time limit, or not at all.
  HttpsService limited_svc;
  limited_svc.route("GET", "/desktop/latest.json", silent);

  UpdaterConfig limited = config();
  limited.service = {limited_svc.origin(), limited_svc.ca_file()};
  limited.check_time_limit = 500ms;
  Updater u(limited);
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = u.check();
  EXPECT_TRUE(timed_out.is(ErrorCode::kTimedOut)) << timed_out.error();
  // Well before the minute after which a stalled transfer ends anyway.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(u.download({}).is(ErrorCode::kNotFound)) << "the updater is free again";

  Updater patient(config());
  // The default limit outlasts the 20 s wait below, so cancelling, not the time limit, should end
  // this check.
  ASSERT_EQ(patient.config().check_time_limit, 30s);
  std::atomic<bool> cancel{false};
  // If the ASSERT below returns early, the future's destructor waits for the thread; `patient` and
  // `cancel` are declared before it and so outlive the check.
  auto running = std::async(std::launch::async, [&] { return patient.check(&cancel); });
  // Once the request has arrived, the check is surely under way, so download() must report kBusy.
  ASSERT_TRUE(svc_.wait_for_requests(1, 20s));
  EXPECT_TRUE(patient.download({}).is(ErrorCode::kBusy));
  cancel = true;
  auto cancelled = running.get();
  EXPECT_TRUE(cancelled.is(ErrorCode::kCancelled)) << cancelled.error();
  EXPECT_EQ(cancelled.error(), "updater: the check for updates was cancelled");
  // kNotFound instead of kBusy shows that the cancelled check released the updater.
  EXPECT_TRUE(patient.download({}).is(ErrorCode::kNotFound));
}

}  // namespace
}  // namespace brindle::updater
