/*
 * Tests LC2, the similarity that fits the ultrasound in each patch as a linear mix of intensity,
 * gradient and a constant, and scores how much of the variance the fit explains. The four-channel
 * images hold intensity, gradient, ultrasound and a weight, which masks the pixel unless it is
 * positive. Results are compared with slow references written from the definition, with each other
 * across the image, volume, threaded and GPU paths, and with inputs whose score is known. One test
 * watches the heap, so that scratch memory neither stays behind nor grows to the size of the whole
 * volume.
 */
#include "sdk/reg/LC2.h"

#include "sdk/core/SingularValueDecomposition.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace Velkaron;

#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime's count of the bytes its allocator handed out (gcc ships no header of it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Channels = std::function<Eigen::Vector4f(int x, int y)>;

// Stores the four floats of a pixel side by side with x running fastest, so channel c of (x, y) is
// at (y * w + x) * 4 + c. The function is called once per channel and must therefore give the same
// answer for the same pixel.
std::unique_ptr<TypedImage<float>> fourChannels(int w, int h, const Channels& value) {
  auto image = std::make_unique<TypedImage<float>>(w, h, 1, 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        image->pointer()[(y * w + x) * 4 + c] = value(x, y)[c];
  return image;
}

/// LC2 straight from its definition: a least-squares fit of U on (I, G, 1) per patch through
/// Eigen's QR, the patch value 1 - residual / variance, weighted by the standard deviation.
double bruteForceLc2(const MemImage& image, int patch, double* totalWeight) {
  const int w = image.width(), h = image.height(), half = patch / 2;
  double sumVW = 0, sumW = 0;
  int patches = 0;
  auto at = [&](int x, int y, int c) { return image.valueAsDouble(x, y, 0, c); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A masked centre gives no patch at all, while a masked neighbour is merely left out of the
      // fit below.
      if (at(x, y, 3) <= 0)
        continue;
      ++patches;
      std::vector<Eigen::Vector3d> rows;
      std::vector<double> u;
      // The window covers patch pixels from y - half on, clipped to the image: for patch 5 at y =
      // 0 it is -2 to 2, of which rows 0 to 2 remain.
      for (int py = std::max(0, y - half); py < std::min(h, y - half + patch); ++py)
        for (int px = std::max(0, x - half); px < std::min(w, x - half + patch); ++px)
          if (at(px, py, 3) > 0) {
            rows.emplace_back(at(px, py, 0), at(px, py, 1), 1.0);
            u.push_back(at(px, py, 2));
          }
      const int n = static_cast<int>(u.size());
      // The fit has three unknowns. A patch with fewer samples is left out of both sums, so it
      // does not count as a score of 0.
      if (n < 3)
        continue;
      Eigen::MatrixXd a(n, 3);
      Eigen::VectorXd b(n);
      for (int k = 0; k < n; ++k) {
        a.row(k) = rows[k];
        b[k] = u[k];
      }
      const double variance = (b.array() - b.mean()).square().sum();
      // A flat ultrasound patch has nothing to explain: its weight would be about 0, and the
      // division by the variance below would be meaningless.
      if (variance < 1e-9)
        continue;
      // The columns can depend on each other: with a gradient of 1 everywhere the second equals
      // the constant one. The normal equations would be singular there, so the fit uses a singular
      // value decomposition.
      const Eigen::VectorXd fit = Math::singularValueDecomposition(a).solve(b);
      const double residual = (a * fit - b).squaredNorm();
      // A fit with a constant is never worse than the mean, so the ratio lies between 0 and 1 up
      // to rounding, which the clamp removes.
      const double value = std::clamp(1.0 - residual / variance, 0.0, 1.0);
      // The variance above is a plain sum of squares, hence the division by n. Values 1, 2, 3 give
      // a sum of 2 and a weight of sqrt(2 / 3), about 0.82.
      const double weight = std::sqrt(variance / n);
      sumVW += value * weight;
      sumW += weight;
    }
  *totalWeight = patches ? sumW : 0;
  // With no usable patch the score is 0, not a division by zero.
  return sumW > 0 ? sumVW / sumW : 0;
}

// The fractional part of a large, quickly varying sine: it looks random between 0 and 1 but
// depends on (x, y) alone, so every run and thread sees the same image.
float noise(int x, int y) { return static_cast<float>(std::sin(x * 12.9898 + y * 78.233) * 43758.5453 - std::floor(std::sin(x * 12.9898 + y * 78.233) * 43758.5453)); }

struct Lc2Case {
  const char* name;
  Channels value;
};

const std::vector<Lc2Case>& lc2Cases() {
  static const std::vector<Lc2Case> cases = {
      {"ultrasound a mix of intensity and gradient plus noise",
       [](int x, int y) {
         // The ultrasound follows the mix up to noise of 0.3, so patches score high but not
         // exactly 1.
         const float i = std::sin(0.5f * x) + 0.1f * y, g = std::cos(0.3f * y) * x * 0.1f;
         return Eigen::Vector4f(i, g, 2 * i - 3 * g + 0.3f * noise(x, y), 1);
       }},
      {"ultrasound unrelated to the volume",
       [](int x, int y) { return Eigen::Vector4f(0.2f * x, 0.1f * y * y, noise(x, y), 1); }},
      {"a masked border and a constant gradient",
       [](int x, int y) {
         // On the 13 by 11 image the mask drops columns 0 to 2 and rows 9 and 10, so patches along
         // its edge have fewer samples.
         const float i = 0.3f * x + std::sin(0.7f * y);
         return Eigen::Vector4f(i, 1.0f, i * i + noise(x, y), x > 2 && y < 9 ? 1.0f : 0.0f);
       }},
  };
  return cases;
}

TEST(LC2Test, MatchesTheDefinitionOnSmallImages) {
  for (const Lc2Case& c : lc2Cases())
    for (int patch : {3, 5, 9}) {
      SCOPED_TRACE(std::string(c.name) + ", patch " + std::to_string(patch));
      const auto image = fourChannels(13, 11, c.value);
      // A weight cannot be negative, so a start value of -1 would reveal an output that was never
      // written.
      double weight = -1, referenceWeight = -1;
      const double value = LC2::compute(patch, *image, nullptr, &weight);
      const double reference = bruteForceLc2(*image, patch, &referenceWeight);
      EXPECT_NEAR(value, reference, 1e-6);
      EXPECT_NEAR(weight, referenceWeight, 1e-6);
      EXPECT_GE(weight, 0.0);
    }
}

TEST(LC2Test, ConstantUltrasoundHasNoWeightAndScoresZero) {
  const auto image = fourChannels(8, 8, [](int x, int y) { return Eigen::Vector4f(x, y, 5.0f, 1); });
  double weight = -1;
  TypedImage<float> map(8, 8);
  // The weights sum to 0, and the result has to be exactly 0 instead of the NaN that 0 / 0 would
  // give. The map must hold 0 for every pixel as well.
  EXPECT_EQ(LC2::compute(5, *image, &map, &weight), 0.0);
  EXPECT_EQ(weight, 0.0);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(map.pointer()[i], 0.0f);
}

TEST(LC2Test, AnExactFitScoresOneAndRefusesUnsuitableImages) {
  const auto image = fourChannels(10, 10, [](int x, int y) {
    const float i = std::sin(0.9f * x + y), g = 0.2f * x * y;
    // The ultrasound is exactly 0.5 I + 2 G - 1, which the fit can reach, so only float rounding
    // is left as residual.
    return Eigen::Vector4f(i, g, 0.5f * i + 2 * g - 1, 1);
  });
  EXPECT_NEAR(LC2::compute(5, *image), 1.0, 1e-6);
  // Two channels leave out the ultrasound and the weight, and the 3 by 3 map further down does not
  // match the 10 by 10 image.
  TypedImage<float> twoChannels(4, 4, 1, 2);
  EXPECT_THROW(LC2::compute(5, twoChannels), std::invalid_argument);
  TypedImage<float> wrongMap(3, 3);
  EXPECT_THROW(LC2::compute(5, *image, &wrongMap), std::invalid_argument);
}

TEST(LC2Test, ThreadsEvaluatingAtOnceGetTheSerialValues) {
  std::vector<std::unique_ptr<TypedImage<float>>> frames;
  std::vector<double> serial;
  for (int k = 0; k < 16; ++k) {
    // Each frame has its own phase, mix and noise, so a value computed from another frame's data
    // would differ.
    frames.push_back(fourChannels(40, 30, [k](int x, int y) {
      const float i = std::sin(0.1f * (x + k)) + 0.05f * y;
      return Eigen::Vector4f(i, 0.1f * y, i * (1 + 0.1f * k) + noise(x + k, y), 1);
    }));
    serial.push_back(LC2::compute(7, *frames.back()));
  }
  // Sized before the threads start. Each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<double> parallel(frames.size());
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop variable moves on while the thread may not
  // have started yet.
  for (size_t k = 0; k < frames.size(); ++k)
    threads.emplace_back([&, k] { parallel[k] = LC2::compute(7, *frames[k]); });
  for (std::thread& t : threads)
    t.join();
  // Compared bit for bit, so that scratch data shared between threads would show even as a tiny
  // difference.
  for (size_t k = 0; k < frames.size(); ++k)
    EXPECT_EQ(parallel[k], serial[k]) << "frame " << k;
}

/// A masked image (weight channel 0 or 1) whose patches differ from pixel to pixel.
Eigen::Vector4f maskedPixel(int x, int y, int shift) {
  const float i = 0.3f * x + std::sin(0.7f * (y + shift));
  // Masks two of every seven columns: 0, 1, 7 and 8 for shift 0, but 4, 5, 11 and 12 for shift 3.
  // The holes therefore cut through patches in different places.
  return {i, 0.2f * y, i * i + noise(x + shift, y), (x + shift) % 7 > 1 && y < 9 ? 1.0f : 0.0f};
}

TEST(LC2Test, ImagesAndVolumesGiveWeightOnOneScaleThatCombinesParts) {
  // A single slice as an image and as a one-voxel-thick volume: square patches of side 5 are
  // cubes of radius 2 clipped to the slice.
  const auto image = fourChannels(13, 11, [](int x, int y) { return maskedPixel(x, y, 0); });
  double imageWeight = 0, volumeWeight = 0;
  const double imageValue = LC2::compute(5, *image, nullptr, &imageWeight);
  // Radius 2 means a side of 2 * 2 + 1 = 5, the same as the patch size given to compute().
  const double volumeValue = LC2::computeVolume(2, image->pointer(), 13, 11, 1, &volumeWeight);
  EXPECT_NEAR(volumeValue, imageValue, 1e-9);
  EXPECT_NEAR(volumeWeight, imageWeight, 1e-9);
  ASSERT_GT(imageWeight, 0.0);

  // Two images of different masks: their values weighted by their weights give the value of
  // both as one image of two slices, whose weight is the sum.
  const auto other = fourChannels(13, 11, [](int x, int y) { return maskedPixel(x, y, 3); });
  double otherWeight = 0, bothWeight = 0;
  const double otherValue = LC2::compute(5, *other, nullptr, &otherWeight);
  TypedImage<float> both(13, 11, 2, 4);
  std::copy(image->pointer(), image->pointer() + 13 * 11 * 4, both.pointer());
  std::copy(other->pointer(), other->pointer() + 13 * 11 * 4, both.pointer() + 13 * 11 * 4);
  // Patches have to stay within their slice here. If they reached into the other slice, neither
  // the sum of the weights nor the weighted mean would hold.
  const double bothValue = LC2::compute(5, both, nullptr, &bothWeight);
  EXPECT_NEAR(bothWeight, imageWeight + otherWeight, 1e-9);
  EXPECT_NEAR(bothValue, (imageValue * imageWeight + otherValue * otherWeight) / (imageWeight + otherWeight), 1e-9);
}

// Bytes the allocator has handed out and not taken back. Under AddressSanitizer its own
// allocator replaces glibc's, whose statistics then stay at zero.
size_t heapInUse() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks counts the bytes in use inside the arenas and hblkhd those in separately mapped
  // blocks, which glibc uses for large requests. Without the second, big buffers could go
  // unnoticed.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(LC2Test, VolumePatchesAreCubesClippedAtEveryFace) {
  // Every voxel's patch gathered one by one from the cube about it as it fits in the volume,
  // summed and scored by the shared patch formula: the running sums must cover the same
  // voxels, the border ones included.
  const int w = 7, h = 6, d = 5;
  std::vector<float> samples(static_cast<size_t>(w) * h * d * 4);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float* s = samples.data() + 4 * ((static_cast<size_t>(z) * h + y) * w + x);
        // With x + z as column and z as shift the mask depends on x + 2 z, so the holes move from
        // slice to slice.
        const Eigen::Vector4f p = maskedPixel(x + z, y, z);
        s[0] = p[0];
        s[1] = p[1] + 0.1f * z * z;
        s[2] = p[2] + noise(z, x);
        // The weights rise from 0.5 to 0.9 over the slices, so treating them as a mere 0 or 1 mask
        // would change the result.
        s[3] = p[3] * (0.5f + 0.1f * z);
      }
  const auto sample = [&](int x, int y, int z) { return samples.data() + 4 * ((static_cast<size_t>(z) * h + y) * w + x); };
  for (int r : {1, 2}) {
    double sumVW = 0.0, sumW = 0.0;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          if (!(sample(x, y, z)[3] > 0.0f))
            continue;
          double n = 0.0, sums[9] = {};
          // Both ends are included, so the cube's side is 2 r + 1. For r = 2 a corner voxel keeps
          // 3 * 3 * 3 = 27 of the 125 positions.
          for (int zz = std::max(0, z - r); zz <= std::min(d - 1, z + r); ++zz)
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
              for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                const float* s = sample(xx, yy, zz);
                if (!(s[3] > 0.0f))
                  continue;
                const double i = s[0], g = s[1], u = s[2];
                // The order matters: patchValue() takes the sums of I, G and U first and then
                // those of their six products.
                const double products[9] = {i, g, u, i * i, i * g, i * u, g * g, g * u, u * u};
                n += 1.0;
                for (int k = 0; k < 9; ++k)
                  sums[k] += products[k];
              }
          double value = 0.0, weight = 0.0;
          LC2::patchValue(n, sums, value, weight);
          // The centre voxel's weight scales its whole patch, whereas a neighbour's weight only
          // decides whether it is counted, each time as 1.
          sumVW += value * weight * sample(x, y, z)[3];
          sumW += weight * sample(x, y, z)[3];
        }
    ASSERT_GT(sumW, 0.0);
    double weight = 0.0;
    EXPECT_NEAR(LC2::computeVolume(r, samples.data(), w, h, d, &weight), sumVW / sumW, 1e-9) << "radius " << r;
    EXPECT_NEAR(weight, sumW, 1e-9 * sumW) << "radius " << r;
  }
}

TEST(LC2Test, AVolumeLeavesNoScratchMemoryBehind) {
  // 80 bytes of sums per voxel of 2 r + 4 = 8 slices: 1.5 MB here. Below the parallel size,
  // so that every byte is the calling thread's.
  const int n = 48;
  std::vector<float> samples(static_cast<size_t>(n) * n * n * 4);
  for (size_t i = 0; i < samples.size() / 4; ++i) {
    const float v = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    samples[4 * i] = v;
    samples[4 * i + 1] = 0.5f * v * v;
    samples[4 * i + 2] = v + 0.1f * static_cast<float>(std::cos(0.11 * static_cast<double>(i)));
    samples[4 * i + 3] = 1.0f;
  }
  // Read once the samples exist, so that only what the call itself leaves behind counts.
  const size_t before = heapInUse();
  double weight = 0;
  LC2::computeVolume(2, samples.data(), n, n, n, &weight);
  EXPECT_GT(weight, 0.0);
  // The allowance of 1 MB is less than the 1.5 MB of sums, so a buffer left behind cannot hide in
  // it.
  EXPECT_LT(heapInUse(), before + (1u << 20)) << "bytes in use before the call: " << before;

  // A lent workspace keeps its memory for the next call, and frees it with itself.
  {
    LC2::Workspace workspace;
    double again = 0;
    LC2::computeVolume(2, samples.data(), n, n, n, &again, nullptr, &workspace);
    // Lending a workspace changes where the sums are kept, not the arithmetic, so the weights must
    // be identical.
    EXPECT_EQ(again, weight);
    // 8 * 48 * 48 * 80 = 1,474,560 bytes, less 64 KB of slack, must still be held. Sums for all 48
    // slices would take about 8.8 MB and break the upper bound of 4 MB.
    EXPECT_GT(heapInUse(), before + 8u * n * n * 80 - (64u << 10));
    EXPECT_LT(heapInUse(), before + (4u << 20)) << "slices of the patch's depth, not sums of the whole volume";
  }
  // The workspace has gone out of scope by now, so its memory must be back.
  EXPECT_LT(heapInUse(), before + (1u << 20));
}

// A fixture of its own, so that the tests above run without a GL context.
class LC2GpuTest : public Testing::GlTestContext {};

TEST_F(LC2GpuTest, GpuAndCpuAgreeWithAndWithoutASecondImage) {
  for (const Lc2Case& c : lc2Cases()) {
    SCOPED_TRACE(c.name);
    SharedImage pair(fourChannels(24, 20, c.value));
    SimilarityMeasureWrapper wrapper(&pair, nullptr, SimilarityMeasureWrapper::LC2);
    wrapper.setPatchSize(5);
    wrapper.setUseGPU(false);
    const auto cpu = wrapper.compute();
    wrapper.setUseGPU(true);
    // Without this check a wrapper that stayed on the CPU would pass by being compared with
    // itself.
    ASSERT_NE(dynamic_cast<SimilarityMeasureLC2_GPU*>(wrapper.measure(false)), nullptr);
    const auto gpu = wrapper.compute();
    EXPECT_NEAR(gpu.value, cpu.value, 1e-4);
    EXPECT_EQ(gpu.pixels, cpu.pixels);
    EXPECT_EQ(gpu.defined, cpu.defined);
  }
  // The ultrasound as a second image of twice the size, sampled at the first's pixel centres.
  SharedImage first(fourChannels(16, 12, [](int x, int y) { return Eigen::Vector4f(std::sin(0.4f * x), 0.1f * y, 0, 1); }));
  auto us = std::make_unique<TypedImage<float>>(32, 24);
  // Two columns here match one of the first image, so 0.2 per pixel is the same wave as 0.4 there.
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x)
      us->pointer()[y * 32 + x] = std::sin(0.2f * x) + 0.3f * noise(x, y) + 0.02f * y;
  SharedImage second(std::move(us));
  SimilarityMeasureWrapper wrapper(&first, &second, SimilarityMeasureWrapper::LC2);
  wrapper.setPatchSize(5);
  wrapper.setUseGPU(false);
  const double cpu = wrapper.compute().value;
  wrapper.setUseGPU(true);
  EXPECT_NEAR(wrapper.compute().value, cpu, 1e-4);
  auto* gpuMeasure = dynamic_cast<SimilarityMeasureLC2_GPU*>(wrapper.measure(false));
  ASSERT_NE(gpuMeasure, nullptr);
  const std::unique_ptr<SharedImage> map = gpuMeasure->computePerPixel();
  ASSERT_NE(map, nullptr);
  // The map follows the first image's grid, not the larger one of the ultrasound.
  EXPECT_EQ(map->width(), 16);
  EXPECT_EQ(map->height(), 12);
}

}  // namespace
