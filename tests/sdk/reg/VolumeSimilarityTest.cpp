/*
 * Checks a similarity measure between two volumes against values worked out independently. The
 * helpers build a smooth synthetic CT, a turned and shifted ultrasound volume derived from it, a
 * weight image and a mask. The tests pass these to a VolumeSimilarity, set its options and read
 * either compute() or the raw samples(), which hold four floats for each voxel of the first
 * volume. The measure is given raw pointers, so the images are declared so as to outlive its use
 * of them. The GPU tests need a current GL context, which their fixture provides.
 */
#include "sdk/reg/VolumeSimilarity.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/ExplicitMask.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LC2.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace Velkaron;

namespace {

// Waves, a quadratic in z and an off-centre Gaussian blob leave no symmetry under which a wrongly
// placed volume could still match.
double ctValue(double x, double y, double z) {
  return 100.0 + 30.0 * std::sin(0.21 * x) * std::cos(0.17 * y) + 0.5 * z * z / 10.0 +
         80.0 * std::exp(-((x - 3) * (x - 3) + y * y + (z + 2) * (z + 2)) / 60.0);
}

/// A CT-like volume of `n`^3 voxels of 1 mm, centred at the world origin.
std::unique_ptr<SharedImage> ctVolume(int n) {
  auto image = std::make_unique<TypedImage<float>>(n, n, n);
  image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        // The function is evaluated at the voxel's position in millimetres, so volumes on
        // different grids sample the same underlying shape.
        const Eigen::Vector3d p = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        image->at(x, y, z) = static_cast<float>(ctValue(p.x(), p.y(), p.z()));
      }
  return std::make_unique<SharedImage>(std::move(image));
}

/// An ultrasound-like volume on its own grid, turned and shifted against the CT: values that
/// depend on the CT's structure but are no exact mix of it, zeros in one corner (no data).
std::unique_ptr<SharedImage> ultrasoundVolume() {
  auto image = std::make_unique<TypedImage<float>>(26, 22, 20);
  image->setSpacing(Eigen::Vector3d(1.2, 1.1, 1.3), true);
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 22; ++y)
      for (int x = 0; x < 26; ++x) {
        const Eigen::Vector3d p = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        const double v = ctValue(p.x(), p.y(), p.z());
        // The zeros fill the corner x + y < 6, which is 6+5+4+3+2+1 = 21 voxels in each slice; the
        // pixel counts tested further down depend on this. Elsewhere the absolute value and the
        // sine term keep the result from being a linear function of the CT.
        image->at(x, y, z) = (x + y < 6) ? 0.0f : static_cast<float>(std::abs(v - 120.0) + 7.0 * std::sin(x * y + z));
      }
  auto shared = std::make_unique<SharedImage>(std::move(image));
  shared->setMatrix(Pose::eulerToMat(Eigen::Vector3d(1.5, -0.7, 0.4), Eigen::Vector3d(4, -3, 6)));
  return shared;
}

// Weights run through five levels from 0.2 to 1.0 and never reach zero. Voxel (1, 0, 0) gives 7 %
// 5 = 2 and so 0.2 + 0.8 * 2 / 4 = 0.6. The image takes its size from the ultrasound, one weight
// per voxel.
std::unique_ptr<SharedImage> weightsFor(const SharedImage& us) {
  const ImageDescriptor& d = us.descriptor();
  auto image = std::make_unique<TypedImage<float>>(d.width(), d.height(), d.slices());
  for (int z = 0; z < d.slices(); ++z)
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x)
        image->at(x, y, z) = static_cast<float>(0.2 + 0.8 * ((x * 7 + y * 3 + z) % 5) / 4.0);
  return std::make_unique<SharedImage>(std::move(image));
}

/// A mask leaving out one half-space of the CT.
std::shared_ptr<ExplicitMask> halfMask(const SharedImage& ct) {
  // The cut runs diagonally through x and z: with a width of 32, voxel x = 31 is kept at z = 1
  // (sum 32) and left out at z = 2 (sum 33).
  const ImageDescriptor& d = ct.descriptor();
  auto mask = std::make_unique<TypedImage<uint8_t>>(d.width(), d.height(), d.slices());
  mask->setSpacing(d.spacing(), d.isMetric());
  for (int z = 0; z < d.slices(); ++z)
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x)
        mask->at(x, y, z) = x + z > d.width() ? 0 : 1;
  return std::make_shared<ExplicitMask>(std::move(mask));
}

}  // namespace

TEST(VolumeSimilarity, LC2IsOneWhereTheUltrasoundIsAnExactMixOfIntensityAndGradient) {
  // Large enough for the parallel loops (LC2::kParallelVoxels).
  const int n = 52;
  static_assert(52 * 52 * 52 >= LC2::kParallelVoxels);
  std::unique_ptr<SharedImage> ct = ctVolume(n);
  // The ultrasound on the CT's own grid: sampled positions fall on voxel centres, so the mix
  // below is exactly what the measure fits.
  VolumeSimilarity probe;
  probe.useGPU = false;
  // The ultrasound values are to be computed from the samples, yet the samples are taken on the
  // ultrasound's grid. A constant volume with the same size and spacing therefore stands in first.
  auto placeholder = std::make_unique<SharedImage>(std::make_unique<TypedImage<float>>(n, n, n));
  placeholder->mem()->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (size_t i = 0; i < static_cast<size_t>(n * n * n); ++i)
    static_cast<float*>(placeholder->mem()->data())[i] = 1.0f;
  probe.setImages(placeholder.get(), ct.get());
  const std::vector<float> s = probe.samples();
  auto mix = std::make_unique<TypedImage<float>>(n, n, n);
  mix->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  // Each sample is four floats with the CT intensity first and the gradient magnitude second, so
  // sample i starts at 4 * i. The constant 12 is the third term of the linear fit.
  for (size_t i = 0; i < s.size() / 4; ++i)
    mix->pointer()[i] = static_cast<float>(0.7 * s[4 * i] - 3.0 * s[4 * i + 1] + 12.0);
  SharedImage us(std::move(mix));

  VolumeSimilarity cpu;
  cpu.useGPU = false;
  cpu.setImages(&us, ct.get());
  const SimilarityMeasureWrapper::Result r = cpu.compute();
  EXPECT_TRUE(r.defined);
  EXPECT_NEAR(r.value, 1.0, 1e-5);
  // Both grids coincide, so no voxel may be dropped, not even on the faces.
  EXPECT_EQ(r.pixels, n * n * n);

  // A shifted ultrasound no longer matches.
  us.setMatrix(Pose::eulerToMat(Eigen::Vector3d(3, 0, 0), Eigen::Vector3d::Zero()));
  // The images are not set again after the move, so compute() has to pick up the new pose from the
  // image itself.
  EXPECT_LT(cpu.compute().value, 0.97);
}

// The gradient magnitude G of each sample is the length of the central differences of the
// interpolated CT one voxel either side (edges repeated), whichever way the sampler computes it:
// checked against that definition in double, for an ultrasound volume turned against the CT
// and reaching past its faces, so that samples near the edges count too.
TEST(VolumeSimilarity, SamplesHoldTheInterpolatedCtAndTheLengthOfItsCentralDifferences) {
  std::unique_ptr<SharedImage> ct = ctVolume(20);
  std::unique_ptr<SharedImage> us = ultrasoundVolume();
  VolumeSimilarity probe;
  probe.useGPU = false;
  probe.setImages(us.get(), ct.get());
  const std::vector<float> s = probe.samples();

  const MemImage& volume = *ct->mem();
  const int n = 20;
  auto at = [&](int x, int y, int z) { return volume.valueAsDouble(x, y, z, 0); };
  // Reference interpolation in double. Clamping the position to the range 0 to n - 1 is what
  // repeats the edge voxels.
  auto trilinear = [&](Eigen::Vector3d p) {
    for (int a = 0; a < 3; ++a)
      p[a] = std::clamp(p[a], 0.0, double(n - 1));
    // The lower corner stops at n - 2 so that its upper neighbour exists. At p = 19 with n = 20,
    // lower is 18 and the fraction 1, which gives voxel 19 its full weight.
    const Eigen::Vector3i lower(std::min(int(p.x()), n - 2), std::min(int(p.y()), n - 2), std::min(int(p.z()), n - 2));
    const Eigen::Vector3d f = p - lower.cast<double>();
    double value = 0.0;
    // Bit a of the corner number picks the upper neighbour on axis a: corner 5 (binary 101) is
    // upper in x and z and lower in y.
    for (int corner = 0; corner < 8; ++corner) {
      double weight = 1.0;
      Eigen::Vector3i index = lower;
      for (int a = 0; a < 3; ++a) {
        const bool upper = (corner >> a) & 1;
        index[a] += upper ? 1 : 0;
        weight *= upper ? f[a] : 1.0 - f[a];
      }
      value += weight * at(index.x(), index.y(), index.z());
    }
    return value;
  };
  const ImageDescriptor& first = us->descriptor();
  // Read from right to left: ultrasound voxel to its millimetres, to world, to the CT's
  // millimetres, to CT voxel.
  const Eigen::Matrix4d toCt = ct->descriptor().imageToPixelMatrix() * ct->matrix().inverse() * us->matrix() *
                               first.pixelToImageMatrix();
  int checked = 0, nearEdge = 0;
  for (int z = 0; z < first.slices(); ++z)
    for (int y = 0; y < first.height(); ++y)
      for (int x = 0; x < first.width(); ++x) {
        // Samples are stored with x running fastest, then y, then z. In the 26 voxel wide
        // ultrasound, voxel (2, 1, 0) is sample 28 and starts at float 112.
        const float* sample = s.data() + 4 * ((size_t(z) * first.height() + y) * first.width() + x);
        if (sample[3] <= 0.0f)
          continue;
        const Eigen::Vector3d p = (toCt * Eigen::Vector4d(x, y, z, 1)).head<3>();
        Eigen::Vector3d difference;
        // The step is one voxel, not one millimetre. At p = 0 the lower position clamps back to 0,
        // so the result is half the difference between voxels 1 and 0.
        for (int a = 0; a < 3; ++a)
          difference[a] = (trilinear(p + Eigen::Vector3d::Unit(a)) - trilinear(p - Eigen::Vector3d::Unit(a))) / 2.0;
        ASSERT_NEAR(sample[0], trilinear(p), 5e-3) << x << " " << y << " " << z;
        ASSERT_NEAR(sample[1], difference.norm(), 5e-3) << x << " " << y << " " << z;
        ++checked;
        // Within one voxel of a face, at least one of the six shifted positions is clamped, so
        // these samples exercise the repeated edges.
        nearEdge += (p.array() < 1.0).any() || (p.array() > n - 2.0).any();
      }
  // Without these counts the test would also pass if every sample had been skipped.
  EXPECT_GT(checked, 1000);
  EXPECT_GT(nearEdge, 50) << "samples within a voxel of the CT's faces";
}

TEST(VolumeSimilarity, OtherMeasuresCompareTheSampledPair) {
  std::unique_ptr<SharedImage> ct = ctVolume(24);
  std::unique_ptr<SharedImage> us = ultrasoundVolume();
  VolumeSimilarity measure;
  measure.setImages(us.get(), ct.get());
  measure.setIgnoreZeros(true);
  measure.mode = SimilarityMeasureWrapper::NCC;
  const SimilarityMeasureWrapper::Result ncc = measure.compute();
  EXPECT_TRUE(ncc.defined);
  EXPECT_GT(ncc.pixels, 0);
  EXPECT_LE(std::abs(ncc.value), 1.0);
  measure.mode = SimilarityMeasureWrapper::SSD;
  // A sum of squares cannot be negative, so a value below zero shows that the measure returns it
  // negated and a better match scores higher.
  EXPECT_LT(measure.compute().value, 0.0);
  // The same volume against itself: NCC 1.
  VolumeSimilarity self;
  self.mode = SimilarityMeasureWrapper::NCC;
  self.setImages(ct.get(), ct.get());
  EXPECT_NEAR(self.compute().value, 1.0, 1e-9);
}

TEST(VolumeSimilarity, RefusesAMissingVolumeAndMisfittingWeights) {
  std::unique_ptr<SharedImage> ct = ctVolume(8);
  VolumeSimilarity measure;
  EXPECT_THROW(measure.compute(), std::invalid_argument);
  // Valid images are set here so that the second exception can come only from the weights, whose
  // 26 x 22 x 20 grid does not fit 8 x 8 x 8.
  measure.setImages(ct.get(), ct.get());
  std::unique_ptr<SharedImage> us = ultrasoundVolume();
  std::unique_ptr<SharedImage> weights = weightsFor(*us);
  measure.setWeights(weights.get());
  EXPECT_THROW(measure.compute(), std::invalid_argument);
}

class VolumeSimilarityGpu : public Testing::GlTestContext {};

TEST_F(VolumeSimilarityGpu, LC2OnTheGpuEqualsTheCpuWithWeightsMasksAndZeros) {
  std::unique_ptr<SharedImage> ct = ctVolume(32);
  ct->setMask(halfMask(*ct));
  std::unique_ptr<SharedImage> us = ultrasoundVolume();
  std::unique_ptr<SharedImage> weights = weightsFor(*us);
  for (const bool useMask : {false, true})
    for (const int radius : {1, 3}) {
      double values[2];
      long long voxels[2];
      // The flag doubles as the index: element 0 holds the CPU result and element 1 the GPU
      // result.
      for (const bool gpu : {false, true}) {
        VolumeSimilarity measure;
        measure.useGPU = gpu;
        measure.useImg2Mask = useMask;
        measure.patchSize = radius;
        measure.setImages(us.get(), ct.get());
        measure.setWeights(weights.get());
        measure.setIgnoreZeros(true);
        const SimilarityMeasureWrapper::Result r = measure.compute();
        EXPECT_TRUE(r.defined);
        values[gpu] = r.value;
        voxels[gpu] = r.pixels;
      }
      SCOPED_TRACE(::testing::Message() << "mask " << useMask << " radius " << radius);
      // These bounds rule out agreement on a trivial result, such as both paths returning 0 or 1.
      EXPECT_GT(values[0], 0.05);
      EXPECT_LT(values[0], 0.999);
      EXPECT_NEAR(values[1], values[0], 1e-4 * std::abs(values[0]));
      EXPECT_EQ(voxels[1], voxels[0]);
    }
}

TEST_F(VolumeSimilarityGpu, TheMaskAndTheZerosLeaveVoxelsOut) {
  std::unique_ptr<SharedImage> ct = ctVolume(32);
  std::unique_ptr<SharedImage> us = ultrasoundVolume();
  VolumeSimilarity measure;
  // One measure serves all three runs and its options add up, so each count is compared with the
  // one before it.
  measure.setImages(us.get(), ct.get());
  const long long all = measure.compute().pixels;
  measure.setIgnoreZeros(true);
  const long long withoutZeros = measure.compute().pixels;
  ct->setMask(halfMask(*ct));
  measure.useImg2Mask = true;
  const long long masked = measure.compute().pixels;
  // The difference reaches 420 only if the whole zero corner lies inside the CT and no other voxel
  // is exactly zero.
  EXPECT_EQ(all - withoutZeros, 21 * 20);  // x + y < 6: 21 voxels in each of the 20 slices
  EXPECT_LT(masked, withoutZeros);
  EXPECT_GT(masked, 0);
}
