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

TEST(Base64, RefusesWhatIsNotBase64WithTheReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9", "Invalid padding"},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
      // Padding after fewer than two symbols of the last group, before it, or followed by more.
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"=Zg=", "Invalid symbol 61, offset 0."},
      {"Zg=A", "Invalid symbol 61, offset 2."},
      {"Zm9vZ===", "Invalid symbol 61, offset 5."},
      {"Zm9v====", "Invalid symbol 61, offset 4."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      // The bits past the last byte must be 0: "Zg==" and "Zm8=" are the canonical forms.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace td::base
