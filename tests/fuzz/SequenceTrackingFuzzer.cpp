// Feeds arbitrary header text to the per-frame tracking reader of sequence metafiles. The
// first byte chooses how many frames the sweep has (1 to 8); the rest is the file. Reading
// must never throw, never give a tracker more samples than there are frames, and leave poses
// that can be asked for every frame; a crash or a sanitizer report is a finding.
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/io/UltrasoundDataPlus.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  static const std::string path = (Fuzz::fuzzScratchFolder() / "sequence.mha").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));

  const int frames = 1 + data[0] % 8;
  US::UltrasoundDataPlus sweep(path);
  for (int i = 0; i < frames; ++i)
    sweep.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(4, 3)));
  sweep.loadTracking();

  if (sweep.numTracking() < 1)
    __builtin_trap();
  for (int t = 0; t < sweep.numTracking(); ++t)
    if (sweep.tracking(t)->size() > frames)
      __builtin_trap();
  for (int i = 0; i < frames; ++i)
    (void)sweep.matrix(i);
  return 0;
}
