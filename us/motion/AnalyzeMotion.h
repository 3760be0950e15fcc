#pragma once

#include "sdk/core/Table.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <memory>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// Motion of an image set estimated from its images alone, for every pair of neighbouring
/// frames (k, k + 1), and the same motion computed from the frames' poses for comparison.
///
/// Per pair, over the pixels that hold content in either frame (non-zero, with dark speckle
/// of up to 2 pixels inside closed over) and lie at least kBorder pixels inside that content
/// and the image (near a fixed fan edge dense optical flow sees the edge rather than the moving
/// content), the table() gets one row of five columns, in this order:
///   0 "Image Difference": the mean absolute difference of the two frames' values;
///   1 "Motion X", 2 "Motion Y": the in-plane motion of the content from frame k to k + 1, in
///     pixels (x along the rows, y down the columns), from dense optical flow (Farneback's
///     polynomial expansion) averaged over the pixels by the averaging mode;
///   3 "Motion Size": the length of the flow vectors, averaged the same way;
///   4 "Content": the mean value of the two frames over those pixels.
/// Several channels are averaged into one value per pixel. The flow runs on frames scaled to
/// 8 bits over the set's whole value range.
///
/// matrixMotion(component) gives components 0 to 3 from the poses (SharedImageSet::matrix):
/// where the content at the centre of frame k lies in frame k + 1, in pixels of frame k's
/// spacing (z, out of plane, in pixels of the x spacing), and the in-plane length.
///
/// With setOutput(true), takeOutput() hands over two image sets of n - 1 float frames each:
/// first "Image Difference" (|frame k + 1 - frame k|), then "Optical Flow" (two channels, x
/// and y). Status IncompleteInput (and no table rows) for fewer than two frames, InvalidInput
/// for frames of different sizes, Error (and no rows) when the progress task is canceled. Frame
/// pairs are analysed on OpenMP threads.
class VELKARON_US_EXPORT AnalyzeMotion : public Algorithm {
public:
  /// How the per-pixel values of a frame pair are averaged into one (values fixed: the
  /// positions of the choices "Mean", "Median", "Mode").
  enum Averaging : int {
    Mean = 0,
    Median = 1,
    /// The most frequent value: the fullest bin of width kModeBinWidth, refined to the mean
    /// of the values in that bin.
    Mode = 2,
  };
  static constexpr int kBorder = 8;
  static constexpr double kModeBinWidth = 0.05;
  static constexpr const char* kLogCategory = "AnalyzeMotion";

  /// One 2D image set (of any number of frames).
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit AnalyzeMotion(SharedImageSet& images);
  ~AnalyzeMotion() override;

  /// The averaging mode, set before compute().
  int mode = Mean;

  /// Whether compute() also makes the result images.
  void setOutput(bool output) { m_output = output; }
  bool output() const { return m_output; }

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// The result of the last compute(): one row per frame pair.
  const Table& table() const { return m_table; }
  /// Component 0 x, 1 y, 2 z, 3 in-plane size, per frame pair from the poses; empty for
  /// other components.
  std::vector<double> matrixMotion(int component) const;

private:
  SharedImageSet& m_images;
  bool m_output = false;
  Table m_table;
  OwningDataList m_results;
};

}  // namespace Velkaron::US
