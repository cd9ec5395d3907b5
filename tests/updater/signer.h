#pragma once
// Test keys and signatures made with the real minisign tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/base64.h"
#include "support/temp_folder.h"

namespace brindle::updater {

using brindle::testing::TempFolder;

// A minisign key pair and signatures made with the real tool.
class Signer {
 public:
  explicit Signer(const TempFolder& dir, const std::string& name = "key") : dir_(dir), name_(name) {
    run("-G -W -p " + path(name + ".pub") + " -s " + path(name + ".sec"));
  }
  std::string pubkey_setting() const { return encode_base64(dir_.read(name_ + ".pub")); }
  // Signs `content` and returns the Base64 of the .minisig file.
  std::string sign(const std::string& content, const std::string& trusted_comment, bool legacy = false) const {
    dir_.write("payload", content);
    run(std::string("-S ") + (legacy ? "-l " : "") + "-s " + path(name_ + ".sec") + " -m " + path("payload") +
        " -x " + path("payload.minisig") + " -t '" + trusted_comment + "'");
    return encode_base64(dir_.read("payload.minisig"));
  }

 private:
  std::string path(const std::string& n) const { return (dir_ / n).string(); }
  static void run(const std::string& args) {
    const std::string cmd = std::string(BRINDLE_MINISIGN) + " " + args + " </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  const TempFolder& dir_;
  std::string name_;
};

}  // namespace brindle::updater
