/*
 * Decodes little-endian values from a stream and refuses to read past a fixed end offset. The
 * scalar readers all go through bytes, which checks the remaining length, reads, and then advances
 * m_position; strings, matrices and property blocks are built from those scalars. Property blocks
 * are read recursively, with each count checked against the bytes left before it is used to size a
 * list or run a loop.
 */
#include "sdk/lib/BinaryReader.h"

#include "sdk/core/Properties.h"

#include <bit>
#include <stdexcept>
#include <unordered_map>

namespace Velkaron {

namespace {

// Byte i supplies bits 8i to 8i + 7, whatever the byte order of the machine: 2C 01 00 00 gives 44
// + 1 * 256 = 300. The inner cast widens the byte before the shift; as a plain int it could not be
// shifted by the 32 to 56 bits an 8-byte value needs.
template <typename T>
T fromLittleEndian(const unsigned char* bytes) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
  return value;
}

}  // namespace

std::streamoff BinaryReader::streamEnd(std::istream& in) {
  const std::streampos here = in.tellg();
  if (here == std::streampos(-1))
    throw std::runtime_error("the stream cannot tell its position");
  in.seekg(0, std::ios::end);
  const std::streampos end = in.tellg();
  in.seekg(here);
  // Tested after the seek back, so a stream that cannot return to its old position is refused too.
  if (end == std::streampos(-1) || !in)
    throw std::runtime_error("the stream cannot seek");
  return std::streamoff(end);
}

// A failed tellg leaves -1 in m_position without an error here; the first call that needs the
// position throws.
BinaryReader::BinaryReader(std::istream& in, std::streamoff end)
  : m_in(in), m_end(end), m_position(std::streamoff(in.tellg())) {}

std::streamoff BinaryReader::position() const {
  if (m_position < 0)
    throw std::runtime_error("reading failed (stream error)");
  return m_position;
}

void BinaryReader::seek(std::streamoff offset, const char* failure) {
  m_in.seekg(offset);
  if (!m_in)
    throw std::runtime_error(failure);
  // Updated only once the stream has moved, so a refused seek keeps the old count.
  m_position = offset;
}

uint64_t BinaryReader::remaining() const {
  const std::streamoff pos = position();
  // A seek may go beyond m_end; the unsigned difference would then wrap to a huge number of bytes
  // left.
  return pos >= m_end ? 0 : static_cast<uint64_t>(m_end - pos);
}

void BinaryReader::require(uint64_t size, const char* what) const {
  const uint64_t left = remaining();
  if (size > left)
    throw std::runtime_error(std::string(what) + ": " + std::to_string(size) + " bytes needed, only " +
                             std::to_string(left) + " left");
}

void BinaryReader::bytes(void* data, uint64_t size, const char* what) {
  require(size, what);
  if (size == 0)
    return;
  m_in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
  if (static_cast<uint64_t>(m_in.gcount()) != size || !m_in)
    throw std::runtime_error(std::string(what) + ": the data ends early");
  // Reached only after a complete read, so m_position counts whole values.
  m_position += static_cast<std::streamoff>(size);
}

uint8_t BinaryReader::u8(const char* what) {
  unsigned char b = 0;
  bytes(&b, 1, what);
  return b;
}

uint32_t BinaryReader::u32(const char* what) {
  unsigned char b[4];
  bytes(b, 4, what);
  return fromLittleEndian<uint32_t>(b);
}

// Keeps the bit pattern: FF FF FF FF is read as -1.
int32_t BinaryReader::i32(const char* what) { return static_cast<int32_t>(u32(what)); }

uint64_t BinaryReader::u64(const char* what) {
  unsigned char b[8];
  bytes(b, 8, what);
  return fromLittleEndian<uint64_t>(b);
}

double BinaryReader::f64(const char* what) { return std::bit_cast<double>(u64(what)); }

std::string BinaryReader::string(const char* what) {
  const uint32_t length = u32(what);
  // Checked before the string is allocated, so a damaged length of 4,000,000,000 with 100 bytes
  // left throws instead of claiming that memory.
  require(length, what);
  std::string s(length, '\0');
  bytes(s.data(), length, what);
  return s;
}

Eigen::Matrix4d BinaryReader::matrix(const char* what) {
  // Asks for all 128 bytes at once, so a cut-off matrix fails before its first value is consumed.
  // The values come row by row, which differs from Eigen's default column order in memory.
  require(16 * 8, what);
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m(r, c) = f64(what);
  return m;
}

uint32_t BinaryReader::count(uint32_t minItemSize, const char* what) {
  const uint32_t n = u32(what);
  const uint64_t left = remaining();
  // Multiplied in 64 bits, as a large count times 16 would wrap in 32 and pass. With 100 bytes
  // left and 16 per item, 6 entries pass (96) and 7 throw (112).
  if (static_cast<uint64_t>(n) * minItemSize > left)
    throw std::runtime_error(std::string(what) + ": " + std::to_string(n) + " entries cannot fit in the " +
                             std::to_string(left) + " bytes left");
  return n;
}

std::unique_ptr<Properties> BinaryReader::properties(const char* what) { return propertiesAt(0, what); }

std::unique_ptr<Properties> BinaryReader::propertiesAt(int depth, const char* what) {
  // The outermost block has depth 0, so blocks at depth 64 are still read and one at depth 65
  // throws. This bounds the recursion for nested data.
  if (depth > kMaxPropertiesDepth)
    throw std::runtime_error(std::string(what) + ": property blocks nested deeper than " +
                             std::to_string(kMaxPropertiesDepth) + " levels");
  auto block = std::make_unique<Properties>(string(what));

  // Each attribute takes at least two string lengths, each parameter four, each sub-block
  // its name length and three counts.
  AttributeList attributes(count(8, what));
  for (auto& [key, value] : attributes) {
    key = string(what);
    value = string(what);
  }
  block->setAttributes(std::move(attributes));

  const uint32_t params = count(16, what);
  for (uint32_t i = 0; i < params; ++i) {
    std::string name = string(what);
    std::string text = string(what);
    std::string type = string(what);
    block->setParamText(name, std::move(text), std::move(type));
    // A repeated key replaces the earlier value in place, as setParamAttribute would; the
    // index spares a search of the list per attribute.
    const uint32_t attributeCount = count(8, what);
    AttributeList paramAttributes;
    std::unordered_map<std::string, size_t> position;
    for (uint32_t a = 0; a < attributeCount; ++a) {
      std::string key = string(what);
      std::string value = string(what);
      // emplace gets the key as an lvalue and copies it, which leaves `key` intact for the move
      // into the list below. For keys a, b, a the third finds index 0, and its value replaces the
      // first one's.
      if (const auto [it, added] = position.emplace(key, paramAttributes.size()); !added)
        paramAttributes[it->second].second = std::move(value);
      else
        paramAttributes.emplace_back(std::move(key), std::move(value));
    }
    if (!paramAttributes.empty())
      block->setParamAttributes(name, std::move(paramAttributes));
  }

  const uint32_t subs = count(16, what);
  for (uint32_t i = 0; i < subs; ++i)
    block->addSubProperties(propertiesAt(depth + 1, what));
  return block;
}

}  // namespace Velkaron
