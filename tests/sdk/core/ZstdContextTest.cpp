#include "sdk/core/ZstdContext.h"
#include "tests/support/ResourceBounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>

using Velkaron::ByteBuffer;
using Velkaron::ByteBufferView;
using Velkaron::Compression::zstd::Context;

namespace {

ByteBuffer randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  ByteBuffer bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes.data()[i] = static_cast<uint8_t>(generator());
  return bytes;
}

ByteBuffer text(size_t size) {
  static const std::string_view words = "the quick brown fox jumps over the lazy dog ";
  ByteBuffer bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes.data()[i] = static_cast<uint8_t>(words[i % words.size()]);
  return bytes;
}

// Frames written by hand, following the zstd frame format, to produce what compress never
// does: frames without a content size, content sizes that lie, long runs from few bytes.
class FrameWriter {
public:
  /// `declaredSize`: written as an 8-byte content size; none: size unknown.
  explicit FrameWriter(std::optional<uint64_t> declaredSize) {
    put({0x28, 0xb5, 0x2f, 0xfd});
    put({uint8_t(declaredSize ? 0xc0 : 0x00)});  // content-size field of 8 bytes or none
    put({0x38});                                  // window of 128 KiB
    if (declaredSize)
      for (int i = 0; i < 8; ++i)
        put({uint8_t(*declaredSize >> (8 * i))});
  }

  FrameWriter& raw(ByteBufferView content, bool last) {
    blockHeader(0, content.size(), last);
    m_bytes.append(content);
    return *this;
  }
  /// `size` copies of `value` (at most 128 KiB per block).
  FrameWriter& run(uint8_t value, size_t size, bool last) {
    blockHeader(1, size, last);
    put({value});
    return *this;
  }
  const ByteBuffer& bytes() const { return m_bytes; }

private:
  void blockHeader(uint32_t type, size_t size, bool last) {
    const uint32_t header = (last ? 1u : 0u) | (type << 1) | (uint32_t(size) << 3);
    put({uint8_t(header), uint8_t(header >> 8), uint8_t(header >> 16)});
  }
  void put(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes)
      m_bytes.bytes().push_back(b);
  }
  ByteBuffer m_bytes;
};

ByteBuffer runs(uint8_t value, size_t blocks, size_t blockSize) {
  return ByteBuffer(std::vector<uint8_t>(blocks * blockSize, value));
}

}  // namespace

TEST(ZstdContext, RoundTrip) {
  Context context;
  const ByteBuffer cases[] = {ByteBuffer(), text(1), text(100000), randomBytes(300000, 1),
                              ByteBuffer(std::vector<uint8_t>(5 << 20, 0x42))};
  for (const ByteBuffer& plain : cases) {
    SCOPED_TRACE(plain.size());
    const ByteBuffer packed = context.compress(plain);
    const std::optional<ByteBuffer> unpacked = context.decompress(packed);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(*unpacked, plain);
    // Compressed from a stream in pieces: one frame that records its content size.
    std::istringstream in(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()) + "tail");
    std::ostringstream out;
    const uint64_t written = context.compress(in, plain.size(), out, 3);
    const std::string frame = out.str();
    EXPECT_EQ(written, frame.size());
    ASSERT_GT(frame.size(), 4u);
    // Frame header descriptor after the 4-byte magic: a content size field is present when
    // its two top bits are set or the frame is a single segment (bit 5).
    const auto descriptor = static_cast<uint8_t>(frame[4]);
    EXPECT_TRUE((descriptor & 0xC0) != 0 || (descriptor & 0x20) != 0);
    EXPECT_EQ(context.decompress(ByteBufferView(frame)), plain);
    EXPECT_EQ(in.get(), 't') << "only the given size is read";
  }
  std::istringstream shortInput("abc");
  std::ostringstream sink;
  EXPECT_THROW(context.compress(shortInput, 4, sink), std::runtime_error);
  // The same context serves call after call, at any level.
  const ByteBuffer plain = text(50000);
  for (int level : {-5, 1, 3, 19, 22, 1000})
    EXPECT_EQ(context.decompress(context.compress(plain, level)), plain) << "level " << level;
  EXPECT_LT(context.compress(plain).size(), plain.size() / 10);
}

TEST(ZstdContext, ConcatenatedFramesGiveTheJoinedContent) {
  Context context;
  const ByteBuffer first = text(1000), second = randomBytes(2000, 2);
  ByteBuffer packed = context.compress(first);
  packed.append(context.compress(second));
  ByteBuffer joined = first;
  joined.append(second);
  EXPECT_EQ(context.decompress(packed), joined);
}

TEST(ZstdContext, FramesWithoutContentSize) {
  Context context;
  const ByteBuffer small = text(1000);
  EXPECT_EQ(context.decompress(FrameWriter(std::nullopt).raw(small, true).bytes()), small);

  // Outputs that end exactly on, just past, and well past the growth steps of the output.
  for (size_t blocks : {size_t(1), size_t(2), size_t(40)}) {
    SCOPED_TRACE(blocks);
    FrameWriter frame(std::nullopt);
    for (size_t i = 0; i < blocks; ++i)
      frame.run(0x5a, 128 << 10, i + 1 == blocks);
    EXPECT_EQ(context.decompress(frame.bytes()), runs(0x5a, blocks, 128 << 10));
  }
  FrameWriter mixed(std::nullopt);
  mixed.run(1, 128 << 10, false).raw(ByteBufferView("tail"), true);
  ByteBuffer expected = runs(1, 1, 128 << 10);
  expected.append(ByteBufferView("tail"));
  EXPECT_EQ(context.decompress(mixed.bytes()), expected);
}

TEST(ZstdContext, DeclaredSizeThatLiesIsRefusedWithoutAllocatingIt) {
  Context context;
  const ByteBuffer content = text(10);
  const Velkaron::Test::ResourceBounds bounds;
  // Claims a terabyte, within no cap, and holds ten bytes.
  EXPECT_FALSE(context.decompress(FrameWriter(uint64_t(1) << 40).raw(content, true).bytes()).has_value());
  // Claims 100 MiB: beyond the size trusted for one allocation, still below the cap.
  EXPECT_FALSE(context.decompress(FrameWriter(uint64_t(100) << 20).raw(content, true).bytes()).has_value());
  bounds.expectWithin(0);  // neither claim was allocated and filled
  // Claims less than it holds, or more.
  EXPECT_FALSE(context.decompress(FrameWriter(5).raw(content, true).bytes()).has_value());
  EXPECT_FALSE(context.decompress(FrameWriter(11).raw(content, true).bytes()).has_value());
  EXPECT_EQ(context.decompress(FrameWriter(10).raw(content, true).bytes()), content);
}

TEST(ZstdContext, OutputBeyondTheCapIsRefused) {
  Context context(100000);
  EXPECT_EQ(context.maxOutputSize(), 100000u);
  // Known size above the cap, unknown size growing past it, a run-length bomb.
  EXPECT_FALSE(context.decompress(context.compress(text(100001))).has_value());
  EXPECT_FALSE(context.decompress(FrameWriter(std::nullopt).raw(text(100001), true).bytes()).has_value());
  FrameWriter bomb(std::nullopt);
  for (int i = 0; i < 1000; ++i)
    bomb.run(0, 128 << 10, i == 999);
  EXPECT_FALSE(context.decompress(bomb.bytes()).has_value());
  // Exactly at the cap is fine, with and without a recorded size.
  EXPECT_EQ(context.decompress(context.compress(text(100000))), text(100000));
  EXPECT_EQ(context.decompress(FrameWriter(std::nullopt).raw(text(100000), true).bytes()), text(100000));
}

TEST(ZstdContext, DamagedInputIsRefused) {
  Context context;
  const ByteBuffer plain = text(20000);
  const ByteBuffer packed = context.compress(plain);

  EXPECT_FALSE(context.decompress(ByteBufferView()).has_value());
  EXPECT_FALSE(context.decompress(randomBytes(1000, 3)).has_value());
  EXPECT_FALSE(context.decompress(ByteBufferView("not a frame")).has_value());

  for (size_t length = 1; length < packed.size(); ++length)
    EXPECT_FALSE(context.decompress(packed.view().sub(0, length)).has_value()) << "length " << length;
  const ByteBuffer unknownSize = FrameWriter(std::nullopt).raw(plain, true).bytes();
  for (size_t length : {size_t(4), size_t(6), size_t(9), unknownSize.size() / 2, unknownSize.size() - 1})
    EXPECT_FALSE(context.decompress(unknownSize.view().sub(0, length)).has_value()) << "length " << length;
  // A frame whose last block never comes.
  EXPECT_FALSE(context.decompress(FrameWriter(std::nullopt).raw(plain, false).bytes()).has_value());

  ByteBuffer trailing = packed;
  trailing.append(ByteBufferView("junk"));
  EXPECT_FALSE(context.decompress(trailing).has_value());

  // Damage inside the compressed blocks (the checksum or the block structure notices).
  for (size_t i = 20; i < packed.size(); i += 7) {
    ByteBuffer damaged = packed;
    damaged.data()[i] ^= 0x10;
    const std::optional<ByteBuffer> result = context.decompress(damaged);
    EXPECT_FALSE(result.has_value() && *result != plain) << "byte " << i << " changed the output unnoticed";
  }
  // The context stays usable after every failure.
  EXPECT_EQ(context.decompress(packed), plain);
}
