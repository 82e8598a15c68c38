#include "base/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace td::base {
namespace {

TEST(Base64, EncodesAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {"echo hi | bash\n", "ZWNobyBoaSB8IGJhc2gK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    const auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, TheUrlSafeFormSwapsTwoLettersAndDropsThePadding) {
  struct Case {
    std::string_view bytes;
    std::string_view encoded;
  };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{"\xfb\xff\xfe", "-__-"}, Case{"\xff\xef", "_-8"}}) {
    EXPECT_EQ(base64url_encode(c.bytes), c.encoded) << c.encoded;
  }
}

TEST(Base64, LargeInputsRoundTripAcrossChunks) {
  // Longer than one chunk of the encoder and the decoder, with a length that needs padding.
  std::string bytes(3 * 16384 * 2 + 100, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(text.find('='), text.size() - 2);  // padding only at the very end
  const auto decoded = base64_decode(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, bytes);
}

TEST(Base64, RefusesWhatIsNotBase64) {
  for (const std::string bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9", "Zm9-", "Zm9_", "Z===", "====", "Zg==Zg==", "=Zg="}) {
    SCOPED_TRACE(bad);
    const auto decoded = base64_decode(bad);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().starts_with("base64: ")) << decoded.error();
  }
}

}  // namespace
}  // namespace td::base
