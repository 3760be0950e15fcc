// Feeds arbitrary bytes, as a file on disk, to the readers of tracking files: the plain-text
// files recorded beside videos (text tracking with its time file, video times, the
// multi-target tracking file), which must never throw, and the SDK's own tracking file and
// pose CSV files, which may only throw std::runtime_error. A crash, a sanitizer report or a
// sequence with more samples than the file has records is a finding.
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "us/io/UltrasoundDataAVI.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (Fuzz::fuzzScratchFolder() / "tracking.txt").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  TrackingSequence text;
  const auto result = TrackingSequenceIO::loadText(path, path, text);
  // A record takes at least 16 numbers of one character and their separators.
  if (text.size() != result.records || static_cast<size_t>(result.records) > size / 16)
    __builtin_trap();
  (void)TrackingSequenceIO::loadTimes(path);
  if (text.hasTimestamps())
    (void)text.matrixAt(0.0);

  try {
    const auto sequence = TrackingSequenceIO::loadSequence(path);
    if (static_cast<size_t>(sequence->size()) > size / 36)  // 18 numbers and blanks per sample
      __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  try {
    TrackingSequence poses;
    const int added = TrackingSequenceIO::load(poses, path, {"x", "y", "z", "a", "b", "c"}, "t", "", 0, true, 1.0,
                                               size > 0 && data[0] % 2 == 0);
    if (added != poses.size() || static_cast<size_t>(added) > size / 12)  // 6 numbers and commas per row
      __builtin_trap();
  } catch (const std::runtime_error&) {
  }

  US::UltrasoundDataAVI video((Fuzz::fuzzScratchFolder() / "tracking.avi").string());
  std::vector<std::string> names;
  video.getTargetNamesFromFile(path, names);
  for (const std::string& name : names) {
    TrackingSequence target;
    video.getTrackingDataFromFile(path, name, target);
    if (static_cast<size_t>(target.size()) > size)
      __builtin_trap();
  }
  if (names.size() >= 2) {
    TrackingSequence relative;
    video.getTrackingDataFromFileRelative(path, names[1], names[0], relative);
  }
  return 0;
}
