/*
 * Runs image filters on the GPU and compares them with results computed on the CPU. GlFilterSet is
 * given images, a kind of filter and a kernel size; compute() then fills separate images fetched
 * with takeOutput(), if output is enabled, or else changes the images where they are. convolved()
 * supplies the reference for smoothing, and central differences written out in the test supply the
 * one for the gradient. A ramp and a single spike cover the normalised gradient and filtering in
 * place with numbers that can be worked out by hand.
 */
#include "sdk/gl/GlFilterSet.h"

#include "sdk/gl/GlDenseDeformation.h"
#include "sdk/gl/GlGradient.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlIntensityNormalizedSmoothedGradient.h"
#include "sdk/gl/GlSeparableConvolutionFilter.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace Velkaron {
namespace {

using Field = std::function<float(int, int, int)>;

// Evaluates the function once per voxel, giving a single-channel image whose content is known
// exactly.
std::unique_ptr<TypedImage<float>> imageOf(int w, int h, int d, const Field& value) {
  auto image = std::make_unique<TypedImage<float>>(w, h, d);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        image->at(x, y, z) = value(x, y, z);
  return image;
}

/// Separable convolution on the CPU, edges repeated.
std::vector<double> convolved(const MemImage& in, const std::vector<float>& kernel) {
  // The kernel length is odd, 2 * r + 1, so five weights give r = 2.
  const int w = in.width(), h = in.height(), d = in.slices(), r = static_cast<int>(kernel.size() / 2);
  std::vector<double> values(static_cast<size_t>(w) * h * d);
  // Takes the linear index apart, x running fastest. For 9 x 8 pixels per slice, i = 100 is x = 1,
  // y = 11 % 8 = 3, z = 11 / 8 = 1.
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = in.valueAsDouble(static_cast<int>(i % w), static_cast<int>(i / w % h), static_cast<int>(i / w / h));
  const int dims[3] = {w, h, d};
  // One pass per axis. A single slice gets no pass along z, where clamping would make every weight
  // hit the same voxel.
  for (int axis = 0; axis < (d > 1 ? 3 : 2); ++axis) {
    // Each pass writes to a separate buffer; in place, later voxels would read neighbours already
    // filtered.
    std::vector<double> next(values.size());
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          double sum = 0;
          for (int k = -r; k <= r; ++k) {
            int p[3] = {x, y, z};
            // Moves along the current axis alone and stops at the border: from 0, a step of -2
            // reads voxel 0 again.
            p[axis] = std::clamp(p[axis] + k, 0, dims[axis] - 1);
            sum += kernel[k + r] * values[(static_cast<size_t>(p[2]) * h + p[1]) * w + p[0]];
          }
          next[(static_cast<size_t>(z) * h + y) * w + x] = sum;
        }
    values.swap(next);
  }
  return values;
}

class GlFilterSetTest : public Testing::GlTestContext {};

TEST_F(GlFilterSetTest, SmoothingAndGradientMatchTheCpuIn2dAnd3d) {
  struct Case {
    int w, h, d, halfKernel;
  };
  for (const Case& c : {Case{17, 13, 1, 1}, Case{17, 13, 1, 4}, Case{9, 8, 7, 2}}) {
    SCOPED_TRACE(std::to_string(c.d) + " slices, half kernel " + std::to_string(c.halfKernel));
    const auto input = imageOf(c.w, c.h, c.d, [](int x, int y, int z) {
      return static_cast<float>(std::sin(0.7 * x) + 0.3 * y * y / 10.0 + (z % 3));
    });
    SharedImageSet set;
    // The set works on a clone, which leaves `input` unchanged as the basis of the reference.
    set.add(std::make_shared<SharedImage>(input->clone()));
    GlFilterSet smoothing(&set, GlFilterSet::kindSmoothing, nullptr);
    smoothing.setHalfKernelSize(c.halfKernel);
    EXPECT_EQ(smoothing.kernelSize(), 2 * c.halfKernel + 1);
    // Asks for separate result images. Without this call takeOutput() returns nothing, as the
    // in-place test further down shows.
    smoothing.setOutputEnabled(true);
    ASSERT_TRUE(smoothing.compute());
    auto output = smoothing.takeOutput();
    ASSERT_EQ(output.size(), 1u);
    const MemImage& smoothed = *output[0]->get(0)->mem();
    const auto* filter = dynamic_cast<GlSmoothingFilter*>(smoothing.filter());
    ASSERT_NE(filter, nullptr);
    // The reference uses the weights of the filter itself, so this compares the convolution and
    // its edges, not the choice of weights.
    const std::vector<double> expected = convolved(*input, filter->kernel());
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_NEAR(static_cast<const float*>(smoothed.data())[i], expected[i], 1e-4) << i;

    // The gradient of that image by central differences.
    GlGradient gradient;
    GlImage in(*input);
    // Four channels: the derivatives along x, y and z, then the length of the gradient.
    GlImage out(PixelType::Float, c.w, c.h, c.d, 4);
    gradient.apply(in, out);
    const auto g = out.download();
    auto at = [&](int x, int y, int z) {
      return input->valueAsDouble(std::clamp(x, 0, c.w - 1), std::clamp(y, 0, c.h - 1), std::clamp(z, 0, c.d - 1));
    };
    for (int z = 0; z < c.d; ++z)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          // At a border the clamped neighbour is the voxel itself, so x = 0 yields 0.5 * (v(1) -
          // v(0)), half the one-sided difference.
          const double gx = 0.5 * (at(x + 1, y, z) - at(x - 1, y, z)), gy = 0.5 * (at(x, y + 1, z) - at(x, y - 1, z));
          const double gz = c.d > 1 ? 0.5 * (at(x, y, z + 1) - at(x, y, z - 1)) : 0.0;
          ASSERT_NEAR(g->valueAsDouble(x, y, z, 0), gx, 1e-5);
          ASSERT_NEAR(g->valueAsDouble(x, y, z, 2), gz, 1e-5);
          // The y derivative enters the comparison here, through the length.
          ASSERT_NEAR(g->valueAsDouble(x, y, z, 3), std::sqrt(gx * gx + gy * gy + gz * gz), 1e-5);
        }
  }
}

TEST_F(GlFilterSetTest, TheNormalisedGradientIsScaledByTheIntensityRangeAndInPlaceFilteringKeepsTheImages) {
  // Values run from 100 at x = 0 to 320 at x = 11, a range of 220. Smoothing keeps the slope of a
  // linear ramp wherever the kernel does not reach an edge.
  const auto ramp = imageOf(12, 10, 6, [](int x, int, int) { return static_cast<float>(100 + 20 * x); });
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(ramp->clone()));
  GlFilterSet gradient(&set, GlFilterSet::kindOwnFilter, std::make_unique<GlIntensityNormalizedSmoothedGradient>());
  gradient.setHalfKernelSize(1);
  gradient.setOutputEnabled(true);
  ASSERT_TRUE(gradient.compute());
  const auto output = gradient.takeOutput();
  const MemImage& g = *output[0]->get(0)->mem();
  // Inner pixels of a ramp of 20 per pixel over a range of 220: 20 / 220 along x.
  EXPECT_NEAR(g.valueAsDouble(5, 5, 3, 0), 20.0 / 220.0, 1e-4);
  EXPECT_NEAR(g.valueAsDouble(5, 5, 3, 1), 0.0, 1e-5);
  EXPECT_THROW(GlFilterSet(&set, 3, nullptr), std::invalid_argument);
  // A filter of one's own has to be handed over; a null pointer is refused at construction.
  EXPECT_THROW(GlFilterSet(&set, GlFilterSet::kindOwnFilter, nullptr), std::invalid_argument);

  // In place: a displacement field of a dense deformation is smoothed where it is.
  GlDenseDeformation deformation(10, 8, 1);
  float* field = static_cast<float*>(deformation.displacementField().mem()->data());
  // Pixel (5, 4) in rows of 10 with four channels each; channel 1 is the y component.
  field[(4 * 10 + 5) * 4 + 1] = 8.0f;  // one spike in y
  // The spike was written through a raw pointer, which the image cannot notice. It has to be told
  // that its main memory copy is now the current one.
  deformation.displacementField().setDirtyMem();
  GlFilterSet inPlace(std::vector<SharedImage*>{&deformation.displacementField()}, GlFilterSet::kindSmoothing, nullptr);
  // Five weights per axis spread the spike over x = 3 to 7 and y = 2 to 6. That stays inside the
  // 10 x 8 field, so no weight is repeated at an edge and the sum remains 8.
  inPlace.setHalfKernelSize(2);
  ASSERT_TRUE(inPlace.compute());
  EXPECT_TRUE(inPlace.takeOutput().empty());
  const MemImage& smoothed = *deformation.displacementField().mem();
  EXPECT_LT(smoothed.valueAsDouble(5, 4, 0, 1), 8.0);
  EXPECT_GT(smoothed.valueAsDouble(6, 4, 0, 1), 0.0);
  double total = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x)
      total += smoothed.valueAsDouble(x, y, 0, 1);
  EXPECT_NEAR(total, 8.0, 1e-3) << "a normalised kernel keeps the sum away from the edges";
}

}  // namespace
}  // namespace Velkaron
