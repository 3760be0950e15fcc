#pragma once

#include "sdk/lib/ImageDescriptor.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class DcmElement;

namespace Velkaron {
class MemImage;
}

namespace Velkaron::Dicom {

class GEMSParams;

/// The raw frames of one simplex movie: the movie's (7FE1,1060) OB elements (8-bit data), or
/// its (7FE1,1061) OW elements (16-bit data) when it has none, cut into frames of the grid
/// size, element after element in the order of the data set.
///
/// A frame's image follows the sample size ("SampleSize", else "#SampleSize", default 1):
/// 2 bytes with "#SampleType" "Tissue(16)" a signed 16-bit image, 1 to 3 bytes an 8-bit image
/// of that many channels, a multiple of 4 a float image of size / 4 channels; other sizes give
/// no image. Frames are copies: they stay valid after the data set goes.
///
/// Every size, count and offset read from the data set is checked before use: a grid whose
/// sample count is not a positive int, or an element that does not hold whole frames (one
/// sample left over is accepted), never lays a frame over bytes the element does not hold.
/// Warnings go to category "US.DicomGE".
class VELKARON_US_EXPORT SimplexMovieBuffer {
public:
  /// The buffer of `simplex`, or null (logged "Simplex movie buffer error: <reason>") when it
  /// cannot be made. A grid of (0, 0, 0) is read from "GridSize" (else "#GridSize").
  static std::unique_ptr<SimplexMovieBuffer> get(GEMSParams* simplex, const Eigen::Vector3i& grid);

  /// Throws std::runtime_error "could not retrieve dimensions", "could not find frame data" or
  /// "could not initialize frame buffer".
  SimplexMovieBuffer(GEMSParams& simplex, const Eigen::Vector3i& grid);
  ~SimplexMovieBuffer();
  SimplexMovieBuffer(const SimplexMovieBuffer&) = delete;
  SimplexMovieBuffer& operator=(const SimplexMovieBuffer&) = delete;

  /// Makes raw element `index` current (elements are counted from the last one found, as
  /// DCMTK stacks them). False for a missing element, an unusable layout, or an element that
  /// does not hold whole frames ("Frame size mismatch, expected <n>, got <m>").
  bool setElement(int index);
  /// The next frame, or null when the movie is exhausted (always, when the sample size has no
  /// image type).
  std::unique_ptr<MemImage> nextFrame();

  const Eigen::Vector3i& gridSize() const { return m_grid; }
  int samplesPerFrame() const { return m_samplesPerFrame; }
  int sampleSize() const { return m_sampleSize; }
  /// 0 for 8-bit (OB) data, 1 for 16-bit (OW) data.
  int dataKind() const { return m_dataKind; }
  int elementCount() const { return static_cast<int>(m_elements.size()); }
  int frameCount() const { return m_frameCount; }

private:
  void readSampleSize();
  void readGrid(const Eigen::Vector3i& grid);
  void findRawData();
  void applyRawIqLayout();
  std::optional<ImageDescriptor> frameLayout() const;

  GEMSParams* m_simplex;
  /// As DCMTK's stack holds them: the last element found first.
  std::vector<DcmElement*> m_elements;
  int m_dataKind = 0;
  Eigen::Vector3i m_grid = Eigen::Vector3i::Zero();
  int m_samplesPerFrame = 0;
  int m_sampleSize = 1;
  int m_elementIndex = -1;
  int m_frameIndex = 0;
  int m_frameCount = 0;
  const uint8_t* m_data = nullptr;
  /// The image of every frame, from the sample size and type; none when the size has none.
  std::optional<ImageDescriptor> m_frameLayout;
};

}  // namespace Velkaron::Dicom
