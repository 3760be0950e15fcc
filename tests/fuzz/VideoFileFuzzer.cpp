// Feeds arbitrary bytes, as a video file on disk, to the video reader (VideoIoAlgorithm, through
// the FFmpeg libraries), as a user's ".mkv" or ".avi" and a recording's video are read. The read
// may fail with its logged error and then hands out nothing; a read that succeeds hands out one
// image set of at least one 8-bit frame, all of one size and channel count (1, 3 or 4), each
// holding the pixels its descriptor promises. Anything else, a crash or a sanitizer report is a
// finding.
#include "sdk/core/Log.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VideoIoAlgorithm.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

using namespace Velkaron;

namespace {

bool framesAreWhole(const SharedImageSet& frames) {
  if (frames.size() < 1)
    return false;
  const ImageDescriptor& first = frames.descriptor(0);
  if (first.pixelType() != PixelType::UByte || (first.channels() != 1 && first.channels() != 3 && first.channels() != 4))
    return false;
  for (int i = 0; i < frames.size(); ++i) {
    const ImageDescriptor& frame = frames.descriptor(i);
    if (!frames.mem(i) || frames.mem(i)->byteSize() != frame.byteSize() || frame.dimensions() != first.dimensions() ||
        frame.channels() != first.channels())
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (Log::setConsoleEnabled(false), (Fuzz::fuzzScratchFolder() / "video.mkv").string());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  VideoIoAlgorithm reader;
  reader.setLocation(path);
  reader.compute();
  OwningDataList output = reader.takeOutput();
  if (reader.status() != Algorithm::Success) {
    if (output.size() != 0)
      __builtin_trap();
    return 0;
  }
  const auto* frames = output.size() == 1 ? dynamic_cast<const SharedImageSet*>(output[0]) : nullptr;
  if (!frames || !framesAreWhole(*frames))
    __builtin_trap();
  return 0;
}
