// Version order, manifest reading and signature checks against keys and
// signatures made by the real minisign tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/base64.h"
#include "support/temp_folder.h"
#include "signer.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/semver.h"

namespace brindle::updater {
namespace {

using testing::TempFolder;

TEST(SemVer, OrderFollowsPrecedenceRules) {
  // Each is lower than the next.
  const char* ascending[] = {"0.9.9",         "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.6",
                             "1.0.10",        "1.2.0",        "2.0.0",         "10.0.0"};
  // Neighbours are compared in both directions. `beta.2` before `beta.11` and `1.0.6` before
  // `1.0.10` fail if numbers are compared as text, and `alpha.1` before `alpha.beta` needs numeric
  // parts to rank below words.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]), b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(newer_than(*b, *a)) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_FALSE(newer_than(*a, *b));
  }
  // Build metadata plays no part in precedence, so these two are equal in order although their
  // text differs.
  EXPECT_EQ(compare(*SemVer::parse("1.0.6+build.5"), *SemVer::parse("1.0.6")), std::strong_ordering::equal);
}

TEST(SemVer, RefusesMalformedVersions) {
  // Leading zeros are refused in the core numbers and in numeric pre-release parts alike. The last
  // entry has twenty nines, which is more than 64 bits can hold, so it must fail and not wrap
  // round.
  for (const char* bad : {"", "1", "1.0", "v1.0.0", "1.0.0 ", " 1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
                          "1.0.0-a..b", "1.0.0+", "1.0.0-a_b", "1.0.0.0", "-1.0.0", "1.0.x",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
  }
}

TEST(Manifest, ReadsTheLinuxEntryAndRefusesBadDocuments) {
  // The Windows entry has an `http` URL and a numeric signature, both of which are refused in a
  // Linux entry below. It passes here because just the platform in use is checked, and unknown
  // keys such as `extra` are ignored.
  const std::string good =
      R"({"version":"1.2.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
      R"("windows-x86_64":{"url":"http://x","signature":1},"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"}},"extra":1})";
  auto m = parse_manifest(good);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version_text, "1.2.0");
  EXPECT_EQ(m->url, "https://h/p.tar.gz");
  EXPECT_EQ(m->signature, "c2ln");

  struct Case {
    std::string body;
    ErrorCode code;
  };
  // An empty `platforms` alone gives `kNotFound`. The earlier bodies that also have it expect
  // `kCorrupt`, so a fault in the common fields must win over a missing platform. The last body is
  // all spaces: it gives `kTooLarge` because length is checked before parsing.
  const Case bad[] = {
      {"not json", ErrorCode::kCorrupt},
      {"[]", ErrorCode::kCorrupt},
      {R"({"version":"1.2.0","version":"1.3.0","notes":"","pub_date":"2026-12-01T10:00:00Z","platforms":{}})",
       ErrorCode::kCorrupt},
      {R"({"notes":"","pub_date":"2026-12-01T10:00:00Z","platforms":{}})", ErrorCode::kCorrupt},
      {R"({"version":"1.2","notes":"","pub_date":"2026-12-01T10:00:00Z","platforms":{}})", ErrorCode::kCorrupt},
      {R"({"version":"1.2.0","notes":5,"pub_date":"2026-12-01T10:00:00Z","platforms":{}})", ErrorCode::kCorrupt},
      {R"({"version":"1.2.0","notes":"","pub_date":"yesterday","platforms":{}})", ErrorCode::kCorrupt},
      {R"({"version":"1.2.0","notes":"","pub_date":"2026-12-01T10:00:00Z","platforms":{}})", ErrorCode::kNotFound},
      {R"({"version":"1.2.0","notes":"","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"c2ln"}}})",
       ErrorCode::kCorrupt},
      {R"({"version":"1.2.0","notes":"","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       ErrorCode::kCorrupt},
      {std::string(kManifestMaxBytes + 1, ' '), ErrorCode::kTooLarge},
  };
  for (const auto& c : bad) {
    auto r = parse_manifest(c.body);
    // Bodies are cut to 80 characters in messages, as the oversized one would flood the output.
    ASSERT_FALSE(r.ok()) << c.body.substr(0, 80);
    EXPECT_EQ(r.code(), c.code) << c.body.substr(0, 80) << ": " << r.error();
  }
}

TEST(Manifest, Rfc3339DateTimes) {
  for (const char* ok : {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00.123z", "2026-12-01T10:00:00+01:00"})
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  // These cover a month out of range, a missing zone, a fraction without digits, a one-digit
  // offset hour and trailing text.
  for (const char* bad : {"2026-12-01", "2026-12-01 10:00:00Z", "2026-13-01T10:00:00Z", "2026-12-01T10:00:00",
                          "2026-12-01T10:00:00.Z", "2026-12-01T10:00:00+1:00", "2026-12-01T10:00:00Zjunk"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

// Hashes in two pieces, so a match with the tool's signature also shows that splitting the input
// does not change the digest. `content` needs at least 3 bytes, or `substr(3)` throws.
Blake2b512Digest digest_of(const std::string& content) {
  Blake2b512 h;
  h.update(content.substr(0, 3));
  h.update(content.substr(3));
  return h.finish();
}

TEST(Minisign, AcceptsOnlyAnAuthenticSignatureOfTheRightVersion) {
  TempFolder dir;
  // `Signer` keeps a reference to the folder, so `dir` must be declared first and outlive it.
  Signer signer(dir);
  auto key = MinisignPublicKey::from_setting(signer.pubkey_setting());
  ASSERT_TRUE(key.ok()) << key.error();
  const std::string artefact = "release bytes\n";
  auto sig = MinisignSignature::from_base64(signer.sign(artefact, "timestamp:1 file:a.tar.gz version:1.2.0"));
  ASSERT_TRUE(sig.ok()) << sig.error();

  EXPECT_TRUE(verify_signature(*key, *sig, digest_of(artefact), "1.2.0").ok());
  // Without an expected version, just the signatures count and the version in the comment is not
  // compared.
  EXPECT_TRUE(verify_signature(*key, *sig, digest_of(artefact), std::nullopt).ok());
  // Other bytes, another version named, a prefix of the version token.
  EXPECT_TRUE(verify_signature(*key, *sig, digest_of(artefact + "x"), "1.2.0").is(ErrorCode::kPermissionDenied));
  EXPECT_TRUE(verify_signature(*key, *sig, digest_of(artefact), "1.3.0").is(ErrorCode::kPermissionDenied));
  // A plain substring search would find `version:1.2` inside `version:1.2.0`; the whole token has
  // to match.
  EXPECT_TRUE(verify_signature(*key, *sig, digest_of(artefact), "1.2").is(ErrorCode::kPermissionDenied));

  // A trusted comment edited after signing.
  auto forged = *sig;
  // The digest is right and the asked version agrees with the edited comment, so the one thing
  // left to refuse it is minisign's second signature, which covers the trusted comment.
  forged.trusted_comment = "timestamp:1 file:a.tar.gz version:9.9.9";
  EXPECT_TRUE(verify_signature(*key, forged, digest_of(artefact), "9.9.9").is(ErrorCode::kPermissionDenied));

  // Another key, with its own key id; and the same key id with another key.
  Signer other(dir, "other");
  auto other_key = MinisignPublicKey::from_setting(other.pubkey_setting());
  ASSERT_TRUE(other_key.ok());
  EXPECT_EQ(verify_signature(*other_key, *sig, digest_of(artefact), "1.2.0").error(),
            "updater: the update was signed with another key");
  auto same_id = *other_key;
  // With the ids made equal, the id comparison passes and the refusal has to come from the
  // signature check itself.
  same_id.key_id = key->key_id;
  EXPECT_TRUE(verify_signature(same_id, *sig, digest_of(artefact), "1.2.0").is(ErrorCode::kPermissionDenied));
}

TEST(Minisign, RefusesLegacySignaturesBadKeysAndDamagedFiles) {
  TempFolder dir;
  Signer signer(dir);
  // Legacy signatures cover the file's bytes and not its BLAKE2b digest, which is what
  // `verify_signature` takes. They are turned away while being read, with a code distinct from
  // damage.
  auto legacy = MinisignSignature::from_base64(signer.sign("x", "version:1.2.0", /*legacy=*/true));
  EXPECT_TRUE(legacy.is(ErrorCode::kUnsupported));

  EXPECT_TRUE(MinisignPublicKey::from_setting("").is(ErrorCode::kUnsupported));
  // The last value is a working setting with a newline added, so the decoder may not skip
  // whitespace.
  for (const std::string& bad : {std::string("not base64!"), encode_base64("untrusted comment: x\nRWQ=\n"),
                                 encode_base64("RWSvaHsHkWuz9BAkYuHxgDgeGDGcMko+Wlu/ZbLAAAl7l7x/kspH2+tU\n"),
                                 signer.pubkey_setting() + "\n"})
    EXPECT_TRUE(MinisignPublicKey::from_setting(bad).is(ErrorCode::kCorrupt)) << bad;

  const std::string good = signer.sign("x", "version:1.2.0");
  // The file is decoded first so it can be cut in half and encoded again. The Base64 is then valid
  // and the failure has to come from the missing lines.
  auto file = *decode_base64_strict(good);
  for (const std::string& bad : {std::string("%%%%"), encode_base64(file.substr(0, file.size() / 2)),
                                 encode_base64("untrusted comment: a\nRUQ=\ntrusted comment: b\nAAAA\n")})
    EXPECT_TRUE(MinisignSignature::from_base64(bad).is(ErrorCode::kCorrupt)) << bad;
}

}  // namespace
}  // namespace brindle::updater
