/*
 * Handles byte data in two forms: a borrowed view that copies nothing and a buffer that owns its
 * storage. A buffer converts implicitly to a view, so functions taking views accept both, while
 * going back copies the bytes and must be spelled out. A view holds a raw pointer, so it is valid
 * only while the bytes it was made from stay in place.
 */
#pragma once

#include "sdk/core/CoreExport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

/// Non-owning, read-only view of contiguous bytes: an address and a length.
class VELKARON_CORE_EXPORT ByteBufferView {
public:
  constexpr ByteBufferView() = default;
  constexpr ByteBufferView(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  ByteBufferView(const void* data, size_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}
  ByteBufferView(std::string_view text)
    : m_data(reinterpret_cast<const uint8_t*>(text.data())), m_size(text.size()) {}

  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  const uint8_t* begin() const { return m_data; }
  const uint8_t* end() const { return m_data + m_size; }
  // No bounds check: i must be below size().
  uint8_t operator[](size_t i) const { return m_data[i]; }

  /// A sub-view; the range is clamped to the view, so it never reaches past the end.
  ByteBufferView sub(size_t offset, size_t length) const;
  // Zero bytes are kept as characters, and no terminator follows the text.
  std::string_view asStringView() const { return {reinterpret_cast<const char*>(m_data), m_size}; }

private:
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

/// Owning, resizable block of bytes.
class VELKARON_CORE_EXPORT ByteBuffer {
public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t size) : m_bytes(size) {}
  explicit ByteBuffer(ByteBufferView view) : m_bytes(view.begin(), view.end()) {}
  explicit ByteBuffer(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

  uint8_t* data() { return m_bytes.data(); }
  const uint8_t* data() const { return m_bytes.data(); }
  size_t size() const { return m_bytes.size(); }
  bool empty() const { return m_bytes.empty(); }
  // May reallocate, which leaves earlier views and data() pointers dangling; added bytes are zero.
  void resize(size_t size) { m_bytes.resize(size); }
  // The view must not point into this buffer, since vector::insert does not take a range from
  // itself.
  void append(ByteBufferView view) { m_bytes.insert(m_bytes.end(), view.begin(), view.end()); }

  ByteBufferView view() const { return {m_bytes.data(), m_bytes.size()}; }
  operator ByteBufferView() const { return view(); }
  std::string toString() const { return std::string(view().asStringView()); }

  std::vector<uint8_t>& bytes() { return m_bytes; }
  const std::vector<uint8_t>& bytes() const { return m_bytes; }

  bool operator==(const ByteBuffer& other) const = default;

private:
  std::vector<uint8_t> m_bytes;
};

}  // namespace Velkaron
