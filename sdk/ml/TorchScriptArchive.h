#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/ml/MlExport.h"

#include <cstdint>

namespace Velkaron::ML {

/// Checks a TorchScript model file (a zip archive of code, pickles and tensor data) for what
/// libtorch cannot survive, before libtorch reads it.
///
/// libtorch parses the archive's code members with a recursive parser (10,000 nested
/// brackets overflow the stack) and inflates every member into a buffer of its declared size.
/// So the check walks the zip's central directory (the one libtorch's reader takes: that of
/// the zip64 end record when a locator names one) and refuses
/// - more than `maxMembers` members, members outside the file, compression other than stored
///   or deflated, end records that name two different directories;
/// - archives whose members inflate (by their declared sizes) to more than
///   `maxInflatedBytes` together, and members whose stream inflates to more than they declare;
/// - code members (".py" files and their pickles) larger than `maxCodeBytes` each;
/// - code that nests brackets ( [ { deeper than `maxNesting`, or indents a line by more than
///   `maxIndentColumns` (strings and comments are skipped).
/// Nothing is copied: the check reads the bytes it is given, inflating a piece at a time.
///
/// The check is a fast first filter, not a proof: a recursive parser and unpickler can be
/// driven deep in more ways than brackets (a long chain of unary minus signs, a pickle of
/// nested tuples). Model files the plug-in does not ship are loaded in a process of their
/// own before the program loads them (ModelCheck).
class VELKARON_ML_EXPORT TorchScriptArchive {
public:
  static constexpr uint64_t maxInflatedBytes = uint64_t(1) << 30;
  static constexpr uint64_t maxCodeBytes = uint64_t(16) << 20;
  static constexpr uint64_t maxMembers = 65536;
  static constexpr int maxNesting = 256;
  static constexpr int maxIndentColumns = 1024;

  /// The bytes the archive's members inflate to, by their declared sizes. Throws
  /// std::runtime_error saying what is wrong ("not a TorchScript module: ...", "the member
  /// \"m/code/__torch__.py\" nests brackets deeper than 256", ...).
  static uint64_t check(ByteBufferView archive);
};

}  // namespace Velkaron::ML
