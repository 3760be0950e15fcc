/*
 * Checks authenticated encryption by sealing byte patterns and opening them again, whole or
 * altered. A sealed buffer is the nonce, the ciphertext and the tag in that order, and decrypt
 * gives either the plain text or an empty optional, without saying what was wrong. The keys are
 * fixed and made from a seed, so what differs between two runs is the nonce.
 */
#include "sdk/core/MonoCypher.h"

#include <gtest/gtest.h>

#include <numeric>

using Velkaron::ByteBuffer;
using Velkaron::ByteBufferView;
using Velkaron::Cryptography::MonoCypher;

namespace {

// The bytes count up from the seed: makeKey(1) is 1, 2, 3 and so on. Different seeds therefore
// give different keys.
MonoCypher::Key makeKey(uint8_t seed) {
  MonoCypher::Key key{};
  std::iota(key.begin(), key.end(), seed);
  return key;
}

ByteBuffer pattern(size_t size) {
  ByteBuffer bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes.data()[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

}  // namespace

TEST(MonoCypher, RoundTripKeepsDataAndLayoutIsNonceCiphertextTag) {
  const MonoCypher::Key key = makeKey(1);
  // The sizes go from empty over one byte and an odd 63 to a full mebibyte.
  for (size_t size : {size_t(0), size_t(1), size_t(63), size_t(4096), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    const ByteBuffer plain = pattern(size);
    const ByteBuffer sealed = MonoCypher::encrypt(plain, key);
    EXPECT_EQ(sealed.size(), MonoCypher::NonceSize + size + MonoCypher::TagSize);
    const std::optional<ByteBuffer> opened = MonoCypher::decrypt(sealed, key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
}

TEST(MonoCypher, EveryEncryptionUsesAFreshNonce) {
  const MonoCypher::Key key = makeKey(1);
  const ByteBuffer plain = pattern(100);
  const ByteBuffer first = MonoCypher::encrypt(plain, key);
  const ByteBuffer second = MonoCypher::encrypt(plain, key);
  // The nonce is compared by itself first, as it is what makes two encryptions of the same data
  // under the same key differ. The key stream must not repeat.
  EXPECT_NE(first.view().sub(0, MonoCypher::NonceSize).asStringView(),
            second.view().sub(0, MonoCypher::NonceSize).asStringView());
  EXPECT_NE(first, second);
  EXPECT_EQ(MonoCypher::decrypt(second, key), plain);
}

TEST(MonoCypher, WrongKeyFails) {
  const ByteBuffer sealed = MonoCypher::encrypt(pattern(100), makeKey(1));
  EXPECT_FALSE(MonoCypher::decrypt(sealed, makeKey(2)).has_value());
  MonoCypher::Key oneBitOff = makeKey(1);
  // A single flipped bit in the key has to be enough for the tag not to match.
  oneBitOff[31] ^= 0x80;
  EXPECT_FALSE(MonoCypher::decrypt(sealed, oneBitOff).has_value());
}

TEST(MonoCypher, AnyAlteredByteIsDetected) {
  const MonoCypher::Key key = makeKey(9);
  const ByteBuffer sealed = MonoCypher::encrypt(pattern(20), key);
  // Every position: nonce, ciphertext and tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    // Each round starts from a fresh copy, so exactly one byte differs from the sealed buffer.
    ByteBuffer tampered = sealed;
    tampered.data()[i] ^= 0x01;
    EXPECT_FALSE(MonoCypher::decrypt(tampered, key).has_value()) << "byte " << i;
  }
}

TEST(MonoCypher, TruncatedOrExtendedInputFails) {
  const MonoCypher::Key key = makeKey(3);
  const ByteBuffer sealed = MonoCypher::encrypt(pattern(10), key);
  // Lengths below NonceSize + TagSize have no room for both parts and must be refused before any
  // split. Longer ones take their last bytes as the tag, which then does not match.
  for (size_t length = 0; length < sealed.size(); ++length)
    EXPECT_FALSE(MonoCypher::decrypt(sealed.view().sub(0, length), key).has_value()) << "length " << length;
  EXPECT_FALSE(MonoCypher::decrypt(ByteBufferView(), key).has_value());

  ByteBuffer extended = sealed;
  extended.append(ByteBufferView("x"));
  EXPECT_FALSE(MonoCypher::decrypt(extended, key).has_value());
}

TEST(MonoCypher, EmptyPlainTextStillCarriesAnAuthenticTag) {
  const MonoCypher::Key key = makeKey(5);
  const ByteBuffer sealed = MonoCypher::encrypt(ByteBufferView(), key);
  ASSERT_EQ(sealed.size(), MonoCypher::NonceSize + MonoCypher::TagSize);
  const std::optional<ByteBuffer> opened = MonoCypher::decrypt(sealed, key);
  ASSERT_TRUE(opened.has_value());
  // The optional holds an empty buffer, so callers must test has_value() and not the size to tell
  // empty data from a failure.
  EXPECT_TRUE(opened->empty());
  EXPECT_FALSE(MonoCypher::decrypt(sealed, makeKey(6)).has_value());
}
