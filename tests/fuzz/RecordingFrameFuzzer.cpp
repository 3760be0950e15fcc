// Feeds arbitrary bytes, as the one image frame "frame_0.png" of a recording folder, to the
// folder import, which reads a folder's frames through Qt's image reader (whatever format the
// content is: PNG, JPEG, BMP, ...) and turns them into grey frames (16-bit grey stays 16-bit).
// The folder's other files are fixed, as the folder export writes them for one frame. The
// import may succeed or fail with its logged error; a crash, an exception leaving it, a
// sanitizer report, or a sweep that is not the one grey frame is a finding.
#include "sdk/core/Log.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using namespace Velkaron;

namespace {

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A folder holding the side files of a one-frame recording (as the folder export writes a
/// sweep of one 16 x 16 frame of a convex probe); the frame is the fuzz input.
std::string prepareFolder() {
  Log::setConsoleEnabled(false);
  const std::string folder = (Fuzz::fuzzScratchFolder() / "recording").string();
  std::filesystem::create_directories(folder);
  writeFile(folder + "/scan_geometry.txt",
            "StartDepth=0\nStopDepth=0.045\nStartLineX=-0.0063392739261104915\nStopLineX=0.0063392739261104915\n"
            "StartLineAngle=-0.4363323129985824\nStopDepthAngle=0.4363323129985824\nPixelSizeX=0.0032\n"
            "PixelSizeY=0.0032\n");
  writeFile(folder + "/timestamps.csv", "0\n");
  writeFile(folder + "/poses.csv",
            "pc_timestamp,actual_TCP_pose_x,actual_TCP_pose_y,actual_TCP_pose_z,actual_TCP_pose_rx,"
            "actual_TCP_pose_ry,actual_TCP_pose_rz\n"
            "0,0,-0.019399999999999997,0,-1.2091995761561454,-1.2091995761561454,-1.2091995761561454\n");
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = prepareFolder();
  writeFile(folder + "/frame_0.png", std::string_view(reinterpret_cast<const char*>(data), size));

  US::FreehandUSFolderIoAlgorithm import;
  if (import.loadTimestampedPNGOrAVIUltrasound(folder)) {
    OwningDataList output = import.takeOutput();
    const auto* sweep = output.size() == 1 ? dynamic_cast<const SharedImageSet*>(output[0]) : nullptr;
    if (!sweep || sweep->size() != 1 || sweep->descriptor(0).channels() != 1)
      __builtin_trap();
  }
  return 0;
}
