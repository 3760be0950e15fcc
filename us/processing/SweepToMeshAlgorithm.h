#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {
class Mesh;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// Builds the closed triangle mesh of the region a sweep's fans cover: the fan outline of every
/// "skipFrames"-th frame, placed at the frame's pose in the world, joined to the next chosen
/// frame's outline by a band of triangles, with the first and the last outline closed by fans
/// of triangles around their frame's image centre.
///
/// Frames: with "useSelection" the range from the first to the last selected frame, otherwise
/// all frames; chosen are first, first + s, first + 2s, ... (s = "skipFrames") and the last
/// frame of the range when that step misses it. With K chosen frames and n outline points the
/// mesh has 2 + K n vertices (the two image centres first, then the outlines in frame order)
/// and 2 n K triangles. Every edge lies in two triangles that run along it in opposite
/// directions, and the triangles face out of the covered region, whichever way the sweep runs
/// along its frame normals; face normals are computed and the mesh's MeshDisplayOptions are
/// set to use them.
///
/// Status: 0 success; 2 (InvalidInput) for "skipFrames" below 1; 3 (IncompleteInput) when the
/// range holds no frame (a sweep without frames, or "useSelection" with nothing selected). A
/// failed run holds no mesh. Exceptions of the frame geometry pass through, status 1.
class VELKARON_US_EXPORT SweepToMeshAlgorithm : public Algorithm {
public:
  /// Exactly one 2D ultrasound image set, an UltrasoundSweep with tracking.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// The sweep is not owned and must outlive the algorithm's runs.
  explicit SweepToMeshAlgorithm(const UltrasoundSweep* sweep);
  ~SweepToMeshAlgorithm() override;

  /// The fan outline in image millimetres (z = 0), ordered by the polar angle of its points
  /// around the image centre, points closer than about 0.032 mm to the previous one dropped.
  std::vector<Eigen::Vector3d> computeFanPoints() const;

  void compute() override;
  /// The mesh of the last run; nothing after it was taken.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  Parameter<int> skipFrames{"skipFrames", 4, this};
  Parameter<bool> useSelection{"useSelection", true, this};

private:
  /// The chosen frames, or empty after logging why there are none.
  std::vector<int> chosenFrames();

  const UltrasoundSweep* m_sweep;
  std::unique_ptr<Mesh> m_mesh;
};

}  // namespace Velkaron::US
