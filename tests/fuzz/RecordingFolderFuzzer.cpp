// Feeds arbitrary text, as the text files of a recording folder, to the folder import: the
// input is cut at its first two zero bytes into "scan_geometry.txt", the frame times
// "frame_timestamps.csv" and the tool poses "robot_poses.csv" (a missing part leaves its file
// empty), beside one 6 x 4 PNG frame. The import may succeed or fail with its logged error;
// a crash, an exception leaving it, a sanitizer report, or a sweep that is not the one frame
// is a finding.
#include "sdk/core/Log.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

using namespace Velkaron;

namespace {

std::string prepareFolder() {
  Log::setConsoleEnabled(false);
  const std::string folder = Fuzz::fuzzScratchFolder().string();
  QImage frame(6, 4, QImage::Format_Grayscale8);
  frame.fill(40);
  frame.save(QString::fromStdString(folder + "/frame_0.png"), "PNG");
  return folder;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = prepareFolder();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const size_t second = first == std::string::npos ? std::string::npos : input.find('\0', first + 1);
  writeFile(folder + "/scan_geometry.txt", input.substr(0, first));
  writeFile(folder + "/frame_timestamps.csv", first == std::string::npos ? "" : input.substr(first + 1, second - first - 1));
  writeFile(folder + "/robot_poses.csv", second == std::string::npos ? "" : input.substr(second + 1));

  US::FreehandUSFolderIoAlgorithm import;
  if (import.loadTimestampedPNGOrAVIUltrasound(folder)) {
    OwningDataList output = import.takeOutput();
    const auto* sweep = output.size() == 1 ? dynamic_cast<const SharedImageSet*>(output[0]) : nullptr;
    if (!sweep || sweep->size() != 1)
      __builtin_trap();
  }
  return 0;
}
