// The page's updater commands: refusals carry a reason the page words in its
// language, a cancel request answers at once and stops a running check too,
// and a copy without a key or installed by the package manager is refused
// before anything is fetched.
#include "shell/updater_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/base64.h"
#include "support/https_service/https_service.h"
#include "support/temp_folder.h"
#include "updater/signer.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::HttpsService;

// Runs one command and waits for its answer.
Result<Json> call(UpdaterCommands& commands, const std::string& cmd, const Json& args = Json::object()) {
  // The callback holds this frame's promise by reference, which works because future.get() keeps
  // the frame alive until an answer is set. When run() does not know the command, waiting could
  // block forever, so the helper makes up a kNotFound answer itself.
  std::promise<Result<Json>> answered;
  auto future = answered.get_future();
  const bool known = commands.run(cmd, args, [&answered](Result<Json> r) { answered.set_value(std::move(r)); });
  if (!known) return err(ErrorCode::kNotFound, "unknown");
  return future.get();
}

// A refusal's error text is itself a JSON object with a reason and a message, so it is parsed
// before a test looks at either.
Json refusal_of(const Result<Json>& r) {
  EXPECT_FALSE(r.ok());
  return Json::parse(r.error());
}

// The updater and the commands are locals of each test body, so dir_ and events_ outlive them. The
// event callback relies on that, as it reaches events_ through the fixture's this pointer.
class UpdaterCommandsTest : public ::testing::Test {
 protected:
  updater::UpdaterConfig config(std::string pubkey, bool packaged) {
    updater::UpdaterConfig c;
    // Nothing listens here: a check that got as far as the network fails.
    c.service.origin = "https://127.0.0.1:9";
    c.pubkey = std::move(pubkey);
    c.current_version = "1.0.6";
    c.program_dir = (dir_ / "app").string();
    c.program_relative_path = "bin/brindle";
    c.installed_by_package_manager = packaged;
    c.update_dir = (dir_ / "updates").string();
    return c;
  }
  // Events go into events_, a function handed over to be run is called at once on the same thread,
  // the status callback reports success and the last callback does nothing. The updater comes in
  // by reference; each test declares it before the commands, so it is destroyed after them.
  UpdaterCommands commands_for(updater::Updater& u) {
    return UpdaterCommands(
        u, [this](std::string name, Json payload) { events_.push_back({std::move(name), std::move(payload)}); },
        [](std::function<void()> fn) { fn(); }, [] { return ok_status(); }, [] {});
  }

  testing::TempFolder dir_;
  std::vector<std::pair<std::string, Json>> events_;
};

// An empty key refuses all four commands alike, even a download with no earlier check, so the
// missing key is reported ahead of the missing update.
TEST_F(UpdaterCommandsTest, RefusalsNameTheirReason) {
  updater::Updater no_key(config("", false));
  auto commands = commands_for(no_key);
  for (const char* cmd : {"check", "download", "install", "download_and_install"}) {
    const Json r = refusal_of(call(commands, cmd));
    EXPECT_EQ(r["reason"], "no_key") << cmd;
    // rfind with position 0 can match only at the start, so this fixes the opening words and
    // leaves the rest of the message free.
    EXPECT_EQ(r["message"].get<std::string>().rfind("updater: this build carries no update key", 0), 0u) << cmd;
  }

  updater::Signer signer(dir_);
  updater::Updater packaged(config(signer.pubkey_setting(), true));
  auto packaged_commands = commands_for(packaged);
  EXPECT_EQ(refusal_of(call(packaged_commands, "install"))["reason"], "package_manager");
  EXPECT_EQ(refusal_of(call(packaged_commands, "download_and_install"))["reason"], "package_manager");
  // Being packaged does not bar a check: it goes on to the unreachable origin and fails there with
  // "network". Only the two installing commands answer "package_manager".
  EXPECT_EQ(refusal_of(call(packaged_commands, "check"))["reason"], "network");
  // The check just before failed and found no update, so there is nothing to download.
  EXPECT_EQ(refusal_of(call(packaged_commands, "download"))["reason"], "not_found");
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdaterCommandsTest, CancelAnswersAtOnceAndOtherNamesAreNotOurs) {
  updater::Updater u(config("", false));
  auto commands = commands_for(u);
  for (const char* cmd : {"download", "download_and_install"}) {
    // Cancelling succeeds with a null answer although the key is empty and nothing is running, so
    // it is settled ahead of the key check that refuses a plain download.
    auto r = call(commands, cmd, Json{{"cancel", true}});
    ASSERT_TRUE(r.ok()) << cmd;
    EXPECT_TRUE(r->is_null());
    // The flag has to be a JSON boolean; the string "yes" is an argument error and is not read as
    // true.
    auto bad = call(commands, cmd, Json{{"cancel", "yes"}});
    EXPECT_TRUE(bad.is(ErrorCode::kInvalidArgument)) << cmd;
  }
  EXPECT_TRUE(call(commands, "restart").is(ErrorCode::kNotFound));
}

// The page's only cancel request, the download's, also ends a check that the
// service never answers; until then the updater is busy.
TEST_F(UpdaterCommandsTest, TheCancelRequestEndsAHangingCheck) {
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  HttpsService svc;
  testing::Reply silent;
  silent.never_answer = true;
  svc.route("GET", "/desktop/latest.json", silent);
  updater::Signer signer(dir_);
  auto cfg = config(signer.pubkey_setting(), false);
  cfg.service = {svc.origin(), svc.ca_file()};
  updater::Updater u(cfg);
  auto commands = commands_for(u);

  // The callback shares ownership of the promise, so a late answer still has somewhere to go if a
  // failed ASSERT leaves the test early.
  auto answered = std::make_shared<std::promise<Result<Json>>>();
  auto check = answered->get_future();
  ASSERT_TRUE(commands.run("check", Json::object(), [answered](Result<Json> r) { answered->set_value(std::move(r)); }));
  // Once the service has seen the request, the check is known to be in flight. Without this wait
  // the download below could run too early to meet a busy updater.
  ASSERT_TRUE(svc.wait_for_requests(1, 20s));
  EXPECT_EQ(refusal_of(call(commands, "download"))["reason"], "busy");
  auto cancelled = call(commands, "download", Json{{"cancel", true}});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
  // The get() returns only when the first command has answered, so it also shows that the cancel
  // reached the check and did not merely answer its own caller.
  const Json r = refusal_of(check.get());
  EXPECT_EQ(r["reason"], "cancelled");
  EXPECT_EQ(r["message"], "updater: the check for updates was cancelled");
}

// Whatever step of the signature check refuses, and however the signature
// is bad, the page hears "signature".
TEST_F(UpdaterCommandsTest, EverySignatureRefusalReadsSignature) {
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  HttpsService svc;
  updater::Signer signer(dir_);
  updater::Signer other(dir_, "other");
  const std::string artefact = "release bytes";
  svc.route("GET", "/dl/brindle.tar.gz", [&](const testing::RecordedRequest&) {
    testing::Reply r;
    r.body = artefact;
    return r;
  });
  auto cfg = config(signer.pubkey_setting(), false);
  cfg.service = {svc.origin(), svc.ca_file()};
  updater::Updater u(cfg);
  auto commands = commands_for(u);
  // Each case is measured against the same artefact offered as 1.2.0. The first four are
  // signatures made by a signer with one thing wrong: key, bytes, signed version or form. The last
  // two cannot be read as signatures at all.
  const std::pair<const char*, std::string> cases[] = {
      {"another key", other.sign(artefact, "version:1.2.0")},
      {"other bytes", signer.sign("other bytes", "version:1.2.0")},
      {"another version", signer.sign(artefact, "version:1.1.0")},
      {"legacy form", signer.sign(artefact, "version:1.2.0", /*legacy=*/true)},
      {"not a minisign file", encode_base64("not a signature")},
      {"not Base64", "%%%%"},
  };
  for (const auto& [what, signature] : cases) {
    testing::Reply manifest;
    manifest.body = R"({"version":"1.2.0","notes":"","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":)"
                    R"({"url":")" + svc.origin() + R"(/dl/brindle.tar.gz","signature":")" + signature + R"("}}})";
    svc.route("GET", "/desktop/latest.json", manifest);
    // The check succeeds even with a bad signature, as the signature is judged only on download.
    // One check serves both commands below: a refused download keeps the found update, or the
    // second would answer "not_found".
    auto found = call(commands, "check");
    ASSERT_TRUE(found.ok()) << what << ": " << found.error();
    EXPECT_EQ(refusal_of(call(commands, "download"))["reason"], "signature") << what;
    EXPECT_EQ(refusal_of(call(commands, "download_and_install"))["reason"], "signature") << what;
  }
}

// The packaged flag matters for kUnsupported: the same code reads "package_manager" with it and
// "failed" without it. Several codes share one reason, such as kNetwork and kTimedOut.
TEST(UpdateRefusalReason, FollowsTheCodeAlone) {
  struct Case {
    ErrorCode code;
    bool packaged;
    const char* reason;
  };
  const Case cases[] = {
      {ErrorCode::kBadSignature, false, "signature"},
      {ErrorCode::kUnsafeArchive, false, "damaged"},
      {ErrorCode::kCorrupt, false, "damaged"},
      {ErrorCode::kUnsupported, true, "package_manager"},
      {ErrorCode::kUnsupported, false, "failed"},
      {ErrorCode::kPermissionDenied, false, "failed"},
      {ErrorCode::kTooLarge, false, "too_large"},
      {ErrorCode::kCancelled, false, "cancelled"},
      {ErrorCode::kBusy, false, "busy"},
      {ErrorCode::kNetwork, false, "network"},
      {ErrorCode::kTimedOut, false, "network"},
      {ErrorCode::kNotFound, false, "not_found"},
      {ErrorCode::kIo, false, "failed"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(update_refusal_reason(Error{c.code, "x"}, true, c.packaged), c.reason) << static_cast<int>(c.code);
  // With the key flag false, "no_key" wins over the reason the code would give, here "signature".
  EXPECT_STREQ(update_refusal_reason(Error{ErrorCode::kBadSignature, "x"}, false, false), "no_key");
}

}  // namespace
}  // namespace brindle
