#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace Velkaron {

class Properties;

/// Writes the little-endian binary values of the native container file (docs/file-format.md)
/// to a stream. Doubles are written as their IEEE 754 bits, so they come back exactly.
///
/// Every write checks the stream and throws std::runtime_error when it failed (disk full,
/// closed file), so a caller never mistakes a cut-off file for a written one.
class VELKARON_LIB_EXPORT BinaryWriter {
public:
  explicit BinaryWriter(std::ostream& out) : m_out(out) {}

  void u8(uint8_t v);
  void u32(uint32_t v);
  void i32(int32_t v);
  void u64(uint64_t v);
  void f64(double v);
  /// Length (u32) and the bytes; throws std::length_error beyond 4 GiB - 1.
  void string(const std::string& s);
  /// 16 doubles, row by row.
  void matrix(const Eigen::Matrix4d& m);
  void bytes(const void* data, size_t size);
  /// The block tree as described in docs/file-format.md ("Property blocks").
  void properties(const Properties& p);

  std::ostream& stream() { return m_out; }

private:
  void check();
  std::ostream& m_out;
};

}  // namespace Velkaron
