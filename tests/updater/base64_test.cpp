/*
 * Checks that encoding and strict decoding undo each other, and that the decoder takes only the
 * one canonical spelling.
 */
#include <gtest/gtest.h>

#include "common/base64.h"

namespace brindle {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    const std::string enc = base64_encode(bytes);
    ASSERT_EQ(enc.size() % 4, 0u);
    const auto dec = base64_decode_strict(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, bytes);
    // Round i tests i bytes, covering every length modulo 3. Since 37 is odd, the first 256 values
    // added are all different, so each byte value occurs.
    bytes += static_cast<char>(i * 37);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  for (const char* bad : {"Zm9", "Zm9vY", "Zm 9v", "Zm9v\n", " Zm9v", "Zm=v", "Z===", "====", "Zm9=Zm9v",
                          "Zm9-", "Zm9_", "Zm8==", "Zn==", "Zm9=", "Zg=", "Zg"}) {
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
  }
  // "Zn==" and "Zm9=" leave non-zero unused bits: "Zg==" and "Zm8=" are the only forms.
  EXPECT_EQ(*base64_decode_strict("Zg=="), "f");
  // Empty text is valid and decodes to nothing, not to a failure.
  EXPECT_EQ(*base64_decode_strict(""), "");
}

}  // namespace
}  // namespace brindle
