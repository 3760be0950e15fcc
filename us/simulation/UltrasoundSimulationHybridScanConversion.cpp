// The hybrid simulation's frames from normalised scan lines: bytes, linear frames directly,
// convex ones through the polar-to-Cartesian resampler.

#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/Math.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlPolarToCartesian.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"

#include <cmath>

namespace Velkaron::US {

using namespace HybridSimulation;


// Expects the samples row by row, L lines across and S depth steps down, with values from 0 to 1
// that become 0 to 255 (0.5 gives 127.5 before rounding). In geometry test mode the values are
// taken as byte levels already. A geometry that is neither linear nor unsteered convex reaches no
// branch, so m_currentFrame keeps its former image.
void UltrasoundSimulationHybrid::scanlinesToFrame(const float* values) {
  const int L = linesCount, S = axialSamplePoints;
  const double factor = geometryTestMode ? 1.0 : 255.0;
  std::vector<unsigned char> bytes(static_cast<size_t>(L) * S);
  const long long n = static_cast<long long>(bytes.size());
#pragma omp parallel for
  for (long long i = 0; i < n; ++i)
    bytes[static_cast<size_t>(i)] = Math::castClampRound<unsigned char>(values[i] * factor);
  if (m_frameGeometry->isLinear())
    linearFrame(bytes);
  else if (m_frameGeometry->isConvex() && !m_frameGeometry->asConvexSteered())
    convexFrame(bytes);
}

// The last step of both frame paths. The flips work on the image in place, so they must come
// before ownership passes to the SharedImage.
void UltrasoundSimulationHybrid::publishFrame(std::unique_ptr<MemImage> image) {
  if (dataFlipX)
    ImageProcessing::computeFlipped(*image, 0);
  if (dataFlipY)
    ImageProcessing::computeFlipped(*image, 1);
  m_currentFrame = std::make_shared<SharedImage>(std::move(image));
  m_currentFrame->setMatrix(m_currentSlice.pose());
}

void UltrasoundSimulationHybrid::linearFrame(const std::vector<unsigned char>& bytes) {
  const int L = linesCount, S = axialSamplePoints;
  auto image = MemImage::create(ImageDescriptor(PixelType::UByte, L, S, 1, 1));
  std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(image->data()));
  // The slice's full extent divided by the pixel counts, so that the frame covers the slice
  // exactly: a half width of 20 over 128 lines gives 40 / 128 = 0.3125 per pixel.
  image->setSpacing(Eigen::Vector3d(2 * m_currentSlice.halfWidth() / L, 2 * m_currentSlice.halfHeight() / S, 1), true);
  publishFrame(std::move(image));
}

void UltrasoundSimulationHybrid::convexFrame(const std::vector<unsigned char>& bytes) {
  const int L = linesCount, S = axialSamplePoints;
  FrameGeometryConvex& convex = *m_frameGeometry->asConvex();
  auto scanlines = MemImage::create(ImageDescriptor(PixelType::UByte, L, S, 1, 1));
  std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(scanlines->data()));
  scanlines->setSpacing(Eigen::Vector3d(1, depth / S, 1), true);
  m_scanlineImage = std::make_shared<SharedImage>(std::move(scanlines));
  int width = 0, height = 0;
  // For the simulation's own synthetic sweep the width follows from the geometry: the chord 2 * R
  // * sin(angle) at four pixels per unit of length. A long radius of 60 and an angle of 30 degrees
  // give 8 * 60 * 0.5 = 240. Other sweeps prescribe their own frame size.
  if (m_syntheticSweep && m_sweep == m_syntheticSweep.get()) {
    width = static_cast<int>(8 * convex.longRadius() * std::sin(convex.openingAngle() * M_PI / 180.0));
    height = S;
  } else {
    width = m_sweep ? m_sweep->descriptor(-1).width() : L;
    height = m_sweep ? m_sweep->descriptor(-1).height() : S;
  }
  // A very small angle truncates to a width of 0, which would divide by zero in the spacing below.
  width = std::max(width, 1);
  height = std::max(height, 1);
  GlImage in(*m_scanlineImage->mem());
  GlImage frame(PixelType::UByte, width, height);
  frame.setSpacing(2 * m_currentSlice.halfWidth() / width, 2 * m_currentSlice.halfHeight() / height, 1, true);
  GlPolarToCartesian converter;
  converter.setParam(static_cast<float>(2 * convex.openingAngle()), static_cast<float>(convex.shortRadius()), 0.0f);
  converter.setApex(convex.apex());
  converter.compute(in, frame);
  auto image = frame.download();
  publishFrame(std::move(image));
}

}  // namespace Velkaron::US
