/*
 * Turns Base64-wrapped minisign key and signature files into fixed-size arrays and checks a file
 * digest against them through OpenSSL. Both parsers decode twice, first the whole file and then
 * the binary lines inside it, and accept only exact line counts and sizes, which keeps the later
 * copies in bounds. verify_signature() works on the digest alone, of the kind Blake2b512 yields
 * after its update() calls and one finish(). It reads the version from the trusted comment only
 * after the global signature has vouched for that text.
 */
#include "updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base64.h"
#include "common/fill_text.h"
#include "updater/updater_texts.h"

namespace brindle::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on "\n", taking a "\r" before it as part of the line break. A final
// line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Empty text gives no lines, "a\n" gives one and "a\n\n" gives two, the second empty, so an
  // extra blank line changes the count the parsers test.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Reads N bytes unchecked: `bytes` must hold at least that many, which callers ensure by testing
// the decoded size first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, const uint8_t* msg, size_t len) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest type stays null and the message goes in with one
  // call. Failure may be zero or negative, hence the tests against 1.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, msg, len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

Result<MinisignPublicKey> MinisignPublicKey::from_setting(std::string_view setting) {
  if (setting.empty()) return err(ErrorCode::kUnsupported, kNoPublicKey);
  const auto file = decode_base64_strict(setting);
  if (!file) return err(ErrorCode::kCorrupt, kBadPublicKey);
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return err(ErrorCode::kCorrupt, kBadPublicKey);
  const auto raw = decode_base64_strict(lines[1]);
  // The 42 bytes are a 2-byte algorithm tag, the 8-byte key id and the 32-byte key.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return err(ErrorCode::kCorrupt, kBadPublicKey);
  MinisignPublicKey key;
  copy_into(key.key_id, raw->substr(2, 8));
  copy_into(key.key, raw->substr(10, 32));
  return key;
}

Result<MinisignSignature> MinisignSignature::from_base64(std::string_view encoded) {
  const auto file = decode_base64_strict(encoded);
  if (!file) return err(ErrorCode::kCorrupt, kBadSignature);
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return err(ErrorCode::kCorrupt, kBadSignature);
  const auto raw = decode_base64_strict(lines[1]);
  const auto global = decode_base64_strict(lines[3]);
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return err(ErrorCode::kCorrupt, kBadSignature);
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // Only the case of the second letter tells the two forms apart; the legacy one gets its own
  // error instead of being reported as corrupt.
  if (alg == "Ed") return err(ErrorCode::kUnsupported, kLegacySignature);
  if (alg != "ED") return err(ErrorCode::kCorrupt, kBadSignature);
  MinisignSignature sig;
  sig.prehashed = true;
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is dropped because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

struct Blake2b512::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Blake2b512::Blake2b512() : impl_(std::make_unique<Impl>()) {
  // Aborting here means update() and finish() can count on a started context.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_blake2b512(), nullptr) != 1) std::abort();
}
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

// Finalising ends the running hash and nothing starts it again, so one object gives one digest.
Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  return d;
}

Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig, const Blake2b512Digest& digest,
                        std::optional<std::string_view> required_version) {
  if (!sig.prehashed) return err(ErrorCode::kUnsupported, kLegacySignature);
  if (sig.key_id != key.key_id) return err(ErrorCode::kPermissionDenied, kKeyIdMismatch);
  if (!ed25519_verify(key.key, sig.signature.data(), digest.data(), digest.size()))
    return err(ErrorCode::kPermissionDenied, kSignatureMismatch);
  // The global signature covers the 64 raw signature bytes followed directly by the comment, with
  // no separator.
  std::string global_msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_msg += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), reinterpret_cast<const uint8_t*>(global_msg.data()),
                      global_msg.size()))
    return err(ErrorCode::kPermissionDenied, kTrustedCommentMismatch);
  if (required_version) {
    const std::string wanted = "version:" + std::string(*required_version);
    std::string_view rest = sig.trusted_comment;
    bool found = false;
    // Whole tokens are compared, so "version:1.2.30" does not satisfy 1.2.3. In "timestamp:1
    // version:1.2.3" the first end is 11, 12 characters are dropped and the second token matches.
    // Doubled separators only give empty tokens.
    while (!rest.empty() && !found) {
      const size_t end = rest.find_first_of(" \t");
      found = rest.substr(0, end) == wanted;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (!found) return err(ErrorCode::kPermissionDenied, fill_text(kVersionNotSigned, *required_version));
  }
  return ok_status();
}

}  // namespace brindle::updater
