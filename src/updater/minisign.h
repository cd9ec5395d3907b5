#pragma once
// Verification of minisign signatures with OpenSSL.
//
// Only the pre-hashed form ("ED": Ed25519 over the BLAKE2b-512 digest of the
// file) is accepted; the legacy form signs the raw bytes and would need the
// whole artefact in memory. A signature is authentic only when its key id is
// the key's, the file signature verifies, and the global signature over the
// file signature and the trusted comment verifies: the trusted comment is
// what binds a signature to a version.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brindle::updater {

using KeyId = std::array<uint8_t, 8>;
using Blake2b512Digest = std::array<uint8_t, 64>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};

  // `setting` is the Base64 text of a whole minisign public-key file (an
  // "untrusted comment:" line, then the key line), as the build carries it.
  static Result<MinisignPublicKey> from_setting(std::string_view setting);
};

struct MinisignSignature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};

  // `encoded` is the Base64 text of a whole .minisig file.
  static Result<MinisignSignature> from_base64(std::string_view encoded);
};

// Streaming BLAKE2b-512, for artefacts hashed while they download.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::string_view bytes);
  Blake2b512Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ok only for an authentic pre-hashed signature of the file with `digest`.
// With `required_version`, the trusted comment must also hold the token
// "version:<required_version>" (tokens are separated by spaces or tabs), so an
// old signed release cannot be served as a new one.
Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig, const Blake2b512Digest& digest,
                        std::optional<std::string_view> required_version);

}  // namespace brindle::updater
