// The page's updater commands: refusals carry a reason the page words in its
// language, a cancel request answers at once, and a copy without a key or
// installed by the package manager is refused before anything is fetched.
#include "shell/updater_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "support/temp_folder.h"
#include "updater/signer.h"

namespace brindle {
namespace {

// Runs one command and waits for its answer.
Result<Json> call(UpdaterCommands& commands, const std::string& cmd, const Json& args = Json::object()) {
  std::promise<Result<Json>> answered;
  auto future = answered.get_future();
  const bool known = commands.run(cmd, args, [&answered](Result<Json> r) { answered.set_value(std::move(r)); });
  if (!known) return err(ErrorCode::kNotFound, "unknown");
  return future.get();
}

Json refusal_of(const Result<Json>& r) {
  EXPECT_FALSE(r.ok());
  return Json::parse(r.error());
}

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
  UpdaterCommands commands_for(updater::Updater& u) {
    return UpdaterCommands(
        u, [this](std::string name, Json payload) { events_.push_back({std::move(name), std::move(payload)}); },
        [](std::function<void()> fn) { fn(); }, [] { return ok_status(); }, [] {});
  }

  testing::TempFolder dir_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(UpdaterCommandsTest, RefusalsNameTheirReason) {
  updater::Updater no_key(config("", false));
  auto commands = commands_for(no_key);
  for (const char* cmd : {"check", "download", "install", "download_and_install"}) {
    const Json r = refusal_of(call(commands, cmd));
    EXPECT_EQ(r["reason"], "no_key") << cmd;
    EXPECT_EQ(r["message"].get<std::string>().rfind("updater: this build carries no update key", 0), 0u) << cmd;
  }

  updater::Signer signer(dir_);
  updater::Updater packaged(config(signer.pubkey_setting(), true));
  auto packaged_commands = commands_for(packaged);
  EXPECT_EQ(refusal_of(call(packaged_commands, "install"))["reason"], "package_manager");
  EXPECT_EQ(refusal_of(call(packaged_commands, "download_and_install"))["reason"], "package_manager");
  EXPECT_EQ(refusal_of(call(packaged_commands, "check"))["reason"], "network");
  EXPECT_EQ(refusal_of(call(packaged_commands, "download"))["reason"], "not_found");
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdaterCommandsTest, CancelAnswersAtOnceAndOtherNamesAreNotOurs) {
  updater::Updater u(config("", false));
  auto commands = commands_for(u);
  for (const char* cmd : {"download", "download_and_install"}) {
    auto r = call(commands, cmd, Json{{"cancel", true}});
    ASSERT_TRUE(r.ok()) << cmd;
    EXPECT_TRUE(r->is_null());
    auto bad = call(commands, cmd, Json{{"cancel", "yes"}});
    EXPECT_TRUE(bad.is(ErrorCode::kInvalidArgument)) << cmd;
  }
  EXPECT_TRUE(call(commands, "restart").is(ErrorCode::kNotFound));
}

TEST(UpdateRefusalReason, ByCodeAndStage) {
  struct Case {
    ErrorCode code;
    UpdaterStage stage;
    bool packaged;
    const char* reason;
  };
  const Case cases[] = {
      {ErrorCode::kPermissionDenied, UpdaterStage::kDownload, false, "signature"},  // key id, signature, version
      {ErrorCode::kUnsupported, UpdaterStage::kDownload, false, "signature"},       // legacy signature
      {ErrorCode::kPermissionDenied, UpdaterStage::kInstall, false, "damaged"},     // unsafe archive entry
      {ErrorCode::kCorrupt, UpdaterStage::kDownload, false, "damaged"},
      {ErrorCode::kUnsupported, UpdaterStage::kInstall, true, "package_manager"},
      {ErrorCode::kTooLarge, UpdaterStage::kInstall, false, "too_large"},
      {ErrorCode::kCancelled, UpdaterStage::kDownload, false, "cancelled"},
      {ErrorCode::kBusy, UpdaterStage::kCheck, false, "busy"},
      {ErrorCode::kIo, UpdaterStage::kInstall, false, "failed"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(update_refusal_reason(Error{c.code, "x"}, c.stage, true, c.packaged), c.reason)
        << static_cast<int>(c.code);
}

}  // namespace
}  // namespace brindle
