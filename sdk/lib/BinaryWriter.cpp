/*
 * Encodes values as little-endian bytes on a stream, in the layout BinaryReader decodes. Larger
 * values are broken down into u8, u32, u64 and bytes, which check the stream after writing, so a
 * failure surfaces at the value that hit it. A change to the order or width of anything written
 * here needs the same change in the reader.
 */
#include "sdk/lib/BinaryWriter.h"

#include "sdk/core/Properties.h"

#include <bit>
#include <limits>
#include <stdexcept>

namespace Velkaron {

namespace {

// Shifts the lowest byte out first, independent of the machine's byte order: 300 becomes 2C 01 00
// 00 for a 32-bit value.
template <typename T>
void putLittleEndian(std::ostream& out, T value) {
  char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
  out.write(bytes, sizeof(T));
}

// A count, then key and value strings in list order; serves both a block's own attributes and
// those of a parameter.
void attributes(BinaryWriter& w, const AttributeList& list) {
  w.u32(static_cast<uint32_t>(list.size()));
  for (const auto& [key, value] : list) {
    w.string(key);
    w.string(value);
  }
}

}  // namespace

void BinaryWriter::check() {
  if (!m_out)
    throw std::runtime_error("writing failed (stream error)");
}

void BinaryWriter::u8(uint8_t v) {
  m_out.put(static_cast<char>(v));
  check();
}

void BinaryWriter::u32(uint32_t v) {
  putLittleEndian(m_out, v);
  check();
}

void BinaryWriter::i32(int32_t v) { u32(static_cast<uint32_t>(v)); }

void BinaryWriter::u64(uint64_t v) {
  putLittleEndian(m_out, v);
  check();
}

void BinaryWriter::f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

void BinaryWriter::string(const std::string& s) {
  // Tested before anything is written, so a refused string leaves no length without its bytes in
  // the stream.
  if (s.size() > std::numeric_limits<uint32_t>::max())
    throw std::length_error("string of " + std::to_string(s.size()) + " bytes is too long for the file");
  u32(static_cast<uint32_t>(s.size()));
  bytes(s.data(), s.size());
}

void BinaryWriter::matrix(const Eigen::Matrix4d& m) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      f64(m(r, c));
}

void BinaryWriter::bytes(const void* data, size_t size) {
  // An empty string ends here, so only its zero length is stored.
  if (size == 0)
    return;
  m_out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  check();
}

// Writes name, attributes, parameters and then sub-blocks, each group behind its count, since the
// reader has no other way to find where a group ends. Sub-blocks repeat the same layout
// recursively.
void BinaryWriter::properties(const Properties& p) {
  string(p.name());
  attributes(*this, p.attributes());
  const std::vector<std::string> names = p.paramNames();
  u32(static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) {
    string(name);
    // A parameter without text is stored as an empty string, because the reader expects three
    // strings for each parameter.
    string(p.paramText(name).value_or(std::string()));
    string(p.paramType(name));
    attributes(*this, p.paramAttributes(name));
  }
  u32(static_cast<uint32_t>(p.allSubProperties().size()));
  for (const auto& sub : p.allSubProperties())
    properties(*sub);
}

}  // namespace Velkaron
