#include "sdk/core/Encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Velkaron;

namespace {

struct Base64Case {
  std::string plain;
  std::string encoded;
};

}  // namespace

// The RFC 4648 test vectors both ways, and every byte value through a round trip.
TEST(EncodingTest, Base64MatchesTheStandardVectors) {
  const std::vector<Base64Case> cases = {
    {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const Base64Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Encoding::base64Encode(ByteBufferView(c.plain)), c.encoded);
    EXPECT_EQ(Encoding::base64Decode(c.encoded).toString(), c.plain);
  }
  ByteBuffer all(256);
  for (int i = 0; i < 256; ++i)
    all.data()[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Encoding::base64Decode(Encoding::base64Encode(all)), all);
  EXPECT_EQ(Encoding::base64Decode("Zm9v\nYmFy").toString(), "foobar");
}

// Damaged texts decode to nothing rather than to a part of their bytes.
TEST(EncodingTest, Base64RefusesDamagedText) {
  for (const char* damaged : {"Zm9v!mFy", "Zm9vYg=", "Zm9vY", "Zm=vYmFy", "Zm9vYmFy===="}) {
    SCOPED_TRACE(damaged);
    EXPECT_TRUE(Encoding::base64Decode(damaged).empty());
  }
}
