#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron::Test::DicomTestData {

/// What an image data set built for a test holds.
struct ImageSpec {
  int frames = 3;
  int width = 8;
  int height = 6;
  int bitsAllocated = 8;
  int bitsStored = 0;  ///< 0: as allocated
  bool isSigned = false;
  /// "MONOCHROME2", "MONOCHROME1", "RGB", "YBR_FULL", "PALETTE COLOR".
  std::string photometric = "MONOCHROME2";
  int planarConfiguration = 0;
  std::string modality = "US";
  /// When not empty, frames whose value (x, y, channel c) of frame f is sample(f, x, y, c);
  /// otherwise the default pattern below.
  int (*sample)(int f, int x, int y, int c) = nullptr;
};

/// The default pattern: every axis changes the value differently, so a swap, flip or shift of
/// frames, rows, columns or channels shows: 8 bits 10 f + 3 x + 17 y + 60 c (below 256 for the
/// sizes used); 16 bits 1000 f + 7 x + 131 y + 3 c.
int defaultSample(const ImageSpec& spec, int f, int x, int y, int c);
/// Value c of pixel (x, y) of frame f as the spec stores it.
int storedSample(const ImageSpec& spec, int f, int x, int y, int c);

/// A data set with the image pixel module, Number of Frames and the pixel data of the spec
/// (PALETTE COLOR: index = the stored value, tables red i, green 255 - i, blue 128, with
/// 16-bit entries).
std::unique_ptr<DcmFileFormat> makeImage(const ImageSpec& spec);

/// Adds one region of the Sequence of Ultrasound Regions.
struct Region {
  int spatialFormat = 1;
  int unitsX = 3, unitsY = 3;
  double deltaX = 0.01, deltaY = 0.02;
  uint32_t x0 = 10, y0 = 20, x1 = 100, y1 = 200;
  int32_t referenceX = 50, referenceY = 0;
};
void addRegion(DcmItem& dataset, const Region& region);

/// Adds a per-frame functional group item per position (3 values each), with the given
/// orientation, pixel spacing and, when not empty, the frame's time offset.
void addPerFrameGroups(DcmItem& dataset, const std::vector<std::vector<double>>& positions,
                       const std::vector<double>& times = {});

/// Writes the file with the transfer syntax (compressing the pixel data first when it asks for
/// it: RLE, JPEG baseline, JPEG lossless). Throws std::runtime_error when DCMTK cannot.
void writeFile(DcmFileFormat& file, const std::string& path, E_TransferSyntax syntax = EXS_LittleEndianExplicit);

/// The bytes of a file, and a file of bytes.
std::vector<char> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<char>& bytes);

/// The loader's error for a file that must not load (a test failure, and "", when it loads).
std::string loadError(const std::string& file);

/// A fixture with a temporary folder of its own (named after `prefix` and the test) and the
/// registry ids it registered, which it takes back afterwards.
class RegistryFolderTest : public testing::Test {
protected:
  explicit RegistryFolderTest(std::string prefix) : m_prefix(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path folder;
  std::vector<int> ids;

private:
  std::string m_prefix;
};

}  // namespace Velkaron::Test::DicomTestData
