/*
 * Cuts sub-views out of a byte view, clamped to its end.
 */
#include "sdk/core/ByteBuffer.h"

#include <algorithm>

namespace Velkaron {

ByteBufferView ByteBufferView::sub(size_t offset, size_t length) const {
  if (offset >= m_size)
    return {m_data + m_size, 0};
  // Limiting by the remainder avoids offset + length, which could overflow.
  return {m_data + offset, std::min(length, m_size - offset)};
}

}  // namespace Velkaron
