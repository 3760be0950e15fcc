// The hybrid simulation's ray layout: scan lines of linear and convex frames, the rays handed to
// the tracer, and the frames of the geometry test.

#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/simulation/ClRayModel.h"
#include "us/simulation/ClRayTracing.h"
#include "us/simulation/HybridGeometryTestLines.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"

#include <fmt/format.h>

#include <cmath>

namespace Velkaron::US {

using namespace HybridSimulation;

namespace {

// Turns the current slice into scan lines in world space, spreads each into elevation rays, hands
// these to the tracer in the label volume's axes and processes the returned RF in place.
// layOutScanlines fills the origins and directions that traceRays expects; geometryTestFrame
// samples the label map along the same lines without tracing. Frames are stored row by row, so
// sample k of line i sits at k * lines + i. The tracer is kept from frame to frame until
// removeData drops it.
Eigen::Vector3d rotated(const Eigen::Matrix4d& m, const Eigen::Vector3d& v) { return m.block<3, 3>(0, 0) * v; }

std::array<float, 3> asFloats(const Eigen::Vector3d& v) {
  return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

// Even spacing of n values over [-extent / 2, extent / 2]; a single value sits in the middle.
double spread(int i, int n, double extent) { return n > 1 ? -extent / 2 + i * extent / (n - 1) : 0.0; }

}  // namespace


// Needs m_frameGeometry to be set. For a geometry that is neither linear nor unsteered convex it
// returns false, with the vectors resized but not filled, so the result has to be checked before
// they are used.
bool UltrasoundSimulationHybrid::layOutScanlines(std::vector<Eigen::Vector3d>& origins,
                                                 std::vector<Eigen::Vector3d>& directions) const {
  const int L = linesCount;
  const Eigen::Matrix4d& M = m_currentSlice.pose();
  origins.resize(static_cast<size_t>(L));
  directions.resize(static_cast<size_t>(L));
  FrameGeometry& g = *m_frameGeometry;
  if (const FrameGeometryLinear* linear = g.asLinear()) {
    const double theta = linear->steeringAngle() * M_PI / 180.0;
    const Eigen::Vector3d d = rotated(M, Eigen::Vector3d(std::sin(theta), std::cos(theta), 0));
    const Eigen::Vector2d offset = g.offset();
    for (int i = 0; i < L; ++i) {
      const double x = spread(i, L, lateralWidth);
      // The row of starts tilts with the beam and stays perpendicular to it: (cos, -sin) times
      // (sin, cos) is 0. Three lines over a lateralWidth of 40 start at x = -20, 0 and 20 before
      // the tilt.
      const Eigen::Vector3d start(offset.x() + x * std::cos(theta), offset.y() - x * std::sin(theta), 0);
      origins[static_cast<size_t>(i)] = Math::transformPointAffine(M, start);
      directions[static_cast<size_t>(i)] = d;
    }
    return true;
  }
  if (const FrameGeometryConvex* convex = g.asConvex(); convex && !g.asConvexSteered()) {
    // The frame's edge from corner 0 to corner 3 gives the fan's middle direction. An edge of zero
    // length is not normalised, which would divide by zero.
    Eigen::Vector3d u = m_currentSlice.corner(3) - m_currentSlice.corner(0);
    if (u.norm() > 0)
      u.normalize();
    if (!g.isTopDown())
      u = -u;
    const Eigen::Vector3d k = M.block<3, 1>(0, 2);
    const Eigen::Vector2d apex = convex->apex();
    const Eigen::Vector3d apexWorld = Math::transformPointAffine(M, Eigen::Vector3d(apex.x(), apex.y(), 0));
    // Used as the half angle: at 30 degrees, three lines leave at -30, 0 and 30.
    const double alpha = convex->openingAngle();
    for (int i = 0; i < L; ++i) {
      // Line 0 leans towards the frame's -x side, as column 0 of the scan conversion does
      // (a turn about the normal by +phi would lean it towards +x, mirroring the fan).
      const double phi = spread(i, L, 2 * alpha) * M_PI / 180.0;
      const Eigen::Vector3d d = Math::rotationMatrix(k, -phi) * u;
      directions[static_cast<size_t>(i)] = d;
      origins[static_cast<size_t>(i)] = apexWorld + convex->shortRadius() * d;
    }
    return true;
  }
  return false;
}

// Takes the nearest label at each sample; samples outside the label map keep 0.
std::vector<float> UltrasoundSimulationHybrid::geometryTestFrame(const std::vector<Eigen::Vector3d>& origins,
                                                                 const std::vector<Eigen::Vector3d>& directions) const {
  const int L = linesCount, S = axialSamplePoints;
  std::vector<float> frame(static_cast<size_t>(L) * S, 0.0f);
  const MemImage& labels = *m_labelMap->mem(-1);
  const ImageDescriptor& d = labels.descriptor();
  const Eigen::Matrix4d fromWorld = m_labelMap->matrixFromWorld(-1);
  for (int i = 0; i < L; ++i)
    for (int k = 0; k < S; ++k) {
      const double t = S > 1 ? depth * k / (S - 1) : 0.0;
      const Eigen::Vector3d world = origins[static_cast<size_t>(i)] + directions[static_cast<size_t>(i)] * t;
      const Eigen::Vector3d image = Math::transformPointAffine(fromWorld, world);
      int voxel[3];
      bool inside = true;
      for (int c = 0; c < 3; ++c) {
        // Image coordinates have their origin at the volume's centre: with 5 voxels, 0 mm falls on
        // index 2.
        const double pixel = image[c] / d.spacing()[c] + (d.dimensions()[c] - 1) / 2.0;
        voxel[c] = static_cast<int>(pixel + 0.5);
        // The sign is tested before truncation: a pixel of -0.7 gives -0.2, which the cast turns
        // into 0, a valid index.
        inside = inside && pixel + 0.5 >= 0 && voxel[c] < d.dimensions()[c];
      }
      if (inside)
        frame[static_cast<size_t>(k) * L + i] = static_cast<float>(labels.valueAsDouble(voxel[0], voxel[1], voxel[2]));
    }
  return frame;
}

void UltrasoundSimulationHybrid::traceRays(float* out, const std::vector<Eigen::Vector3d>& origins,
                                           const std::vector<Eigen::Vector3d>& directions) {
  const int L = linesCount, S = axialSamplePoints, E = elevationRayCount;
  const Eigen::Vector3d k = m_currentSlice.pose().block<3, 1>(0, 2).normalized();
  Eigen::Matrix4d T = m_labelMap->matrixFromWorld(-1);
  // Moves the origin from the volume's centre to its corner, so the centre of a 100 mm volume lies
  // at 50. Directions use only the rotation part and are unaffected.
  T.block<3, 1>(0, 3) += m_labelMap->descriptor(-1).extent() / 2;
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < E; ++j) {
      const Eigen::Vector3d world = origins[static_cast<size_t>(i)] + k * spread(j, E, elementsHeight);
      m_rayModel->setRay(i * E + j, i, asFloats(Math::transformPointAffine(T, world)),
                         asFloats(rotated(T, directions[static_cast<size_t>(i)])), {1, 0, 0, 1});
    }
  // The kernel blurs across the beam in the label volume's axes.
  m_rayModel->elevationAxis = asFloats(rotated(T, k));
  if (geometryTestMode == 1) {
    // The first and the last scan line as the tracer sees them, over their whole depth.
    const size_t last = origins.size() - 1;
    HybridGeometryTestLines::add(progress(), m_inputLabelMap,
                                 {{origins[0], origins[0] + depth * directions[0]},
                                  {origins[last], origins[last] + depth * directions[last]}});
  }
  const std::vector<float> testFrame = (geometryTestMode & 1) ? geometryTestFrame(origins, directions)
                                                              : std::vector<float>();
  Timer clock;
  // Built and bound to the volumes once, so other volumes reach it only after removeData. The
  // parameters below are passed at every frame.
  if (!m_rayTracing) {
    m_rayTracing = std::make_unique<ClRayTracing>(*m_rayModel, m_tissues);
    // The tracer reads the noise volumes as plain buffers (setBuffers).
    m_rayTracing->setBuffers(getClImage(*m_labelMap->get(0)), getClImage(*m_gradientImage),
                             getClImage(*m_scatterTextures->get(0), true),
                             getClImage(*m_scatterTextures->get(1), true));
  }
  m_rayTracing->setSimulationParam(
      static_cast<float>(intensityThreshold), static_cast<float>(signalFreq), static_cast<float>(noiseSizeScale),
      static_cast<float>(noiseIntensityScale), static_cast<float>(waveWidth), static_cast<float>(wavePerPulse),
      static_cast<float>(SxFactor), static_cast<float>(SyFactor), static_cast<float>(attenuationCoefficient),
      static_cast<float>(focusDepth), static_cast<float>(beamSmoothness), static_cast<float>(reflectFactor),
      convolutionParallelRuns);
  Log::log(Log::Debug, "", "RayTracing : Initializing, " + lap(clock) + " ms.");
  m_rayTracing->compute(multReflection + 1);
  Log::log(Log::Debug, "",
           "RayTracing : " + std::to_string(2 * m_rayModel->capacity) + " rays, " + lap(clock) + " ms.");
  // On failure the frame is zeroed, the tracer dropped so that the next frame builds a new one,
  // and m_frameFailed tells the caller.
  if (!m_rayTracing->hasProgram() || !m_rayTracing->result(out)) {
    Log::error("", "Simulation failed!");
    std::fill_n(out, static_cast<size_t>(L) * S, 0.0f);
    removeData();
    m_frameFailed = true;
    return;
  }
  // In the test mode the labels replace the RF only after a successful trace, and the steps below,
  // which would alter the label values, are skipped.
  if (geometryTestMode & 1) {
    std::copy(testFrame.begin(), testFrame.end(), out);
    return;
  }
  for (int row = 1; row < S; ++row)
    for (int j = 0; j < L; ++j) {
      const float v = out[static_cast<size_t>(row) * L + j];
      if (!std::isfinite(v))
        Log::error("", fmt::format("NOT FINITE {} {} {} {}", j, row, L, v));
    }
  if (convolutionParallelRuns > 0)
    convolvePulse(out);
  // The gain has to come before compressAndDetect: power compression is not linear, so the same
  // factor applied afterwards would give another image.
  TGC(out);
  compressAndDetect(out);
}

}  // namespace Velkaron::US
