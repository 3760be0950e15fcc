#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/ml/MlExport.h"

#include <cstdint>
#include <string>

namespace Velkaron::ML {

/// A learned model's file as the engines take it: read whole, once, into memory.
class VELKARON_ML_EXPORT ModelFile {
public:
  /// A model file larger than this is refused before it is read.
  static constexpr uint64_t maxBytes = uint64_t(1) << 30;

  /// The bytes of the regular file `path`. Throws std::runtime_error with the reason (not a
  /// regular file, larger than maxBytes, unreadable); callers name the file.
  static ByteBuffer read(const std::string& path);
};

}  // namespace Velkaron::ML
