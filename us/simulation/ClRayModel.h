#pragma once

#include "us/UsExport.h"
#include "us/simulation/RayModel.h"

#include <memory>

namespace Velkaron {
class ClEnvironment;
class ClImage;
}  // namespace Velkaron

namespace Velkaron::US {

/// The rays of a RayModel mirrored in OpenCL memory for the ray tracer's kernel: four buffers,
/// made from the host data on first use and refreshed by synchronize():
/// - bufferIdx: `capacity` unsigned 32-bit scanline indices;
/// - bufferPos, bufferDir: 4 floats per slot (x, y, z, unused);
/// - bufferPar: the 4 parameters per slot.
/// The kernel writes the rays it splits off into the slots of later passes.
class VELKARON_US_EXPORT ClRayModel : public RayModel {
public:
  /// As RayModel; `environment` null takes the default one.
  ClRayModel(int rays, int passes, int lines, int samples, double depth, double soundSpeed,
             ClEnvironment* environment = nullptr);
  ~ClRayModel();
  ClRayModel(const ClRayModel&) = delete;
  ClRayModel& operator=(const ClRayModel&) = delete;

  ClImage* bufferIdx();
  ClImage* bufferPos();
  ClImage* bufferDir();
  ClImage* bufferPar();
  /// Uploads the host data into the four buffers (blocking), creating the ones not made yet.
  /// On failure logs "ClRayModel synchronize failed!" and drops all four buffers.
  void synchronize();

  ClEnvironment* environment() const { return m_environment; }

private:
  std::vector<float> padded(const std::vector<std::array<float, 3>>& vectors) const;
  std::vector<float> paddedParameters() const;
  void dropBuffers();

  ClEnvironment* m_environment;
  std::unique_ptr<ClImage> m_idxImage, m_posImage, m_dirImage, m_parImage;
};

}  // namespace Velkaron::US
