#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace Velkaron {

class Properties;

/// Reads the little-endian binary values of the native container file (docs/file-format.md)
/// from a stream, never past a given end offset.
///
/// Every read first checks that the value fits in what remains before the end; a value that
/// does not fit, a stream that ends early or a length that exceeds the remaining bytes throws
/// std::runtime_error saying what was being read ("frame 2 pixels: 4096 bytes needed, 37
/// left"). Sizes read from the data are thus checked before anything is allocated for them.
///
/// The reader counts the bytes it reads instead of asking the stream where it is: a file
/// stream answers that with a system call, one per value of a block of 200,000 labels. The
/// stream is therefore moved through seek() while a reader uses it.
class VELKARON_LIB_EXPORT BinaryReader {
public:
  /// Reads from the stream's current position up to the absolute offset `end`.
  BinaryReader(std::istream& in, std::streamoff end);

  /// The offset at which the stream ends (its size, for a stream read from the start). The
  /// read position is kept. Throws std::runtime_error for a stream that cannot seek.
  static std::streamoff streamEnd(std::istream& in);

  /// Throws std::runtime_error when the stream could not tell where it was.
  std::streamoff position() const;
  /// Moves the stream to the absolute offset `offset`; throws std::runtime_error(`failure`)
  /// when it cannot.
  void seek(std::streamoff offset, const char* failure);
  std::streamoff end() const { return m_end; }
  /// Bytes left before the end (0 when the position is at or beyond it).
  uint64_t remaining() const;

  uint8_t u8(const char* what);
  uint32_t u32(const char* what);
  int32_t i32(const char* what);
  uint64_t u64(const char* what);
  double f64(const char* what);
  std::string string(const char* what);
  Eigen::Matrix4d matrix(const char* what);
  void bytes(void* data, uint64_t size, const char* what);
  /// A block tree as BinaryWriter::properties writes it; nesting deeper than
  /// kMaxPropertiesDepth is refused.
  std::unique_ptr<Properties> properties(const char* what);

  /// Throws unless `size` bytes remain.
  void require(uint64_t size, const char* what) const;

  static constexpr int kMaxPropertiesDepth = 64;

private:
  std::unique_ptr<Properties> propertiesAt(int depth, const char* what);
  /// A count of items that take at least `minItemSize` bytes each, checked against what remains.
  uint32_t count(uint32_t minItemSize, const char* what);

  std::istream& m_in;
  std::streamoff m_end;
  std::streamoff m_position;  ///< -1 when the stream could not tell it
};

}  // namespace Velkaron
