/*
 * Runs the same 3D scan conversion on the CPU, in a compute shader and in a fragment shader, and
 * compares the volumes voxel by voxel. A case picks the beam shape, interpolation, masking and
 * direction; its input is built once, converted on the three paths, and the CPU result serves as
 * the reference. An inverse case first needs a forward CPU conversion to get its Cartesian input.
 * Further tests cover the fallback without compute shaders, the refusal of too high a memory
 * limit, and the round trip back to scanlines.
 */
#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/IntensityMask.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "tests/us/scanconversion/ScanConversion3DTestSupport.h"
#include "us/scanconversion/ScanConversion3D.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace Velkaron::US {
namespace {

using Testing::makeUltrasoundVolume;
using Testing::smoothScanlinePattern;

// One parameter set of the path comparison. An interpolation of 0 is nearest and 1 is linear.
struct PathCase {
  bool pyramid;
  int interpolation;
  bool masked;
  bool inverse;
};

// The text serves both as test name and as printed value, so two cases with equal fields would
// clash. For example {true, 0, true, false} becomes PyramidNearestMaskedForward.
std::string describePathCase(const PathCase& c) {
  return std::string(c.pyramid ? "Pyramid" : "Convex") + (c.interpolation ? "Linear" : "Nearest") +
         (c.masked ? "Masked" : "Unmasked") + (c.inverse ? "Inverse" : "Forward");
}

std::string pathCaseName(const ::testing::TestParamInfo<PathCase>& info) { return describePathCase(info.param); }

void PrintTo(const PathCase& c, std::ostream* out) { *out << describePathCase(c); }

// Holes of value 0 in the pattern, which an intensity mask of 0 leaves out.
int patternWithHoles(int i, int j, int k) { return (i / 5 + j / 4 + k / 4) % 4 == 0 ? 0 : smoothScanlinePattern(i, j, k); }

// Compute is the path taken when neither the CPU nor the approximation is asked for.
enum class ForcedPath { Cpu, Compute, Fragment };

void configureGeometry(ScanConversion3D& algorithm, const PathCase& c) {
  algorithm.beamStartDepth = 20.0;
  algorithm.beamEndDepth = 60.0;
  algorithm.pyramidMode = c.pyramid;
  algorithm.interpolationMode = c.interpolation;
}

// Both switches are written on every call. For Compute both end up false, which leaves the
// algorithm free to fall back to the fragment shader; the fallback test depends on that.
void forcePath(ScanConversion3D& algorithm, ForcedPath path) {
  algorithm.forceCPU = path == ForcedPath::Cpu;
  algorithm.useGlApproximation = path == ForcedPath::Fragment;
}

// The direction is an argument of its own and not read from the case, because an inverse case also
// needs a forward run to make its input. Returns null when the conversion gave no output.
std::unique_ptr<SharedImageSet> runConversion(SharedImageSet& input, const PathCase& c, ForcedPath path,
                                              bool inverse) {
  ScanConversion3D algorithm(&input);
  configureGeometry(algorithm, c);
  forcePath(algorithm, path);
  algorithm.inverse = inverse;
  // The inverse grid has the 48 x 24 x 20 size of the scanline volume from caseInput; the forward
  // grid is set by its voxel size and takes its extent from the beams.
  if (inverse)
    algorithm.outputDimensions = Eigen::Vector3i(48, 24, 20);
  else
    algorithm.outputSpacing = Eigen::Vector3d(1.5, 1.5, 1.5);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  auto out = algorithm.takeOutput().release();
  if (out.empty())
    return nullptr;
  // Ownership moves from the list to the caller; without the release the volume would be deleted
  // together with the list.
  return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(out.front().release()));
}

// The input of a case: a scanline volume, or for the inverse direction the CPU's Cartesian
// volume made from it (with its intensity mask when masked).
std::unique_ptr<SharedImageSet> caseInput(const PathCase& c) {
  auto scanline = makeUltrasoundVolume(48, 24, 20, c.masked ? patternWithHoles : smoothScanlinePattern);
  if (c.masked)
    scanline->setMask(std::make_shared<IntensityMask>(PixelType::UByte, 0.0));
  if (!c.inverse)
    return scanline;
  // The CPU makes this input for the three paths, so a difference found later comes from the
  // inverse step alone.
  auto cartesian = runConversion(*scanline, c, ForcedPath::Cpu, false);
  // The forward conversion attaches a mask to its output, so an unmasked case has to drop it.
  if (!c.masked)
    cartesian->setMask(nullptr);
  return cartesian;
}

struct Differences {
  long voxels = 0;
  long border = 0;       // inside on one path only
  long aboveOne = 0;     // inside on both, differing by more than one grey level
  int maximum = 0;       // over voxels inside on both
  double meanAbsolute = 0.0;
};

// Takes value 0 as outside and other values as inside, without looking at the masks.
Differences compare(const SharedImageSet& reference, const SharedImageSet& other) {
  const auto& a = static_cast<const TypedImage<uint8_t>&>(*reference.mem(0));
  const auto& b = static_cast<const TypedImage<uint8_t>&>(*other.mem(0));
  EXPECT_EQ(a.descriptor().dimensions(), b.descriptor().dimensions());
  Differences d;
  double sum = 0.0;
  for (size_t v = 0; v < a.valueCount(); ++v) {
    const int x = a.pointer()[v], y = b.pointer()[v];
    ++d.voxels;
    // Added before the border check, so border voxels count in the mean but not in the maximum. A
    // pair 0 and 100 adds 100 to the sum and 1 to border, and leaves maximum and aboveOne as they
    // were.
    sum += std::abs(x - y);
    if ((x == 0) != (y == 0)) {
      ++d.border;
      continue;
    }
    d.maximum = std::max(d.maximum, std::abs(x - y));
    d.aboveOne += std::abs(x - y) > 1;
  }
  d.meanAbsolute = sum / static_cast<double>(d.voxels);
  return d;
}

class ScanConversion3DPaths : public US::Testing::PluginShadersTest, public ::testing::WithParamInterface<PathCase> {};

// Compute shader = CPU within one grey level off the border (border voxels counted and
// bounded); fragment shader vs CPU: mean difference below 0.75, maximum 6 off the border (the
// texture unit's interpolation weights are coarse).
TEST_P(ScanConversion3DPaths, AgreeWithCpu) {
  const PathCase c = GetParam();
  auto input = caseInput(c);
  ASSERT_NE(input, nullptr);
  auto cpu = runConversion(*input, c, ForcedPath::Cpu, c.inverse);
  auto compute = runConversion(*input, c, ForcedPath::Compute, c.inverse);
  auto fragment = runConversion(*input, c, ForcedPath::Fragment, c.inverse);
  ASSERT_TRUE(cpu && compute && fragment);

  const Differences exact = compare(*cpu, *compute);
  EXPECT_EQ(exact.aboveOne, 0) << "maximum " << exact.maximum;
  // The bound is an integer division: the 48 x 24 x 20 inverse grid has 23040 voxels, so fewer
  // than 230 may be on the border.
  EXPECT_LT(exact.border, exact.voxels / 100) << exact.border << " border voxels of " << exact.voxels;

  const Differences approximate = compare(*cpu, *fragment);
  EXPECT_LT(approximate.meanAbsolute, 0.75);
  EXPECT_LE(approximate.maximum, 6);
  EXPECT_LT(approximate.border, approximate.voxels / 100);
}

// The eight unmasked cases combine both shapes, both interpolations and both directions. Masks are
// tried in both directions with linear convex and nearest pyramid only.
INSTANTIATE_TEST_SUITE_P(Paths, ScanConversion3DPaths,
                         ::testing::Values(PathCase{false, 0, false, false}, PathCase{false, 1, false, false},
                                           PathCase{true, 0, false, false}, PathCase{true, 1, false, false},
                                           PathCase{false, 1, true, false}, PathCase{true, 0, true, false},
                                           PathCase{false, 0, false, true}, PathCase{false, 1, false, true},
                                           PathCase{true, 0, false, true}, PathCase{true, 1, false, true},
                                           PathCase{false, 1, true, true}, PathCase{true, 0, true, true}),
                         pathCaseName);

using ScanConversion3DGpu = US::Testing::PluginShadersTest;

TEST_F(ScanConversion3DGpu, WithoutComputeShadersTheFragmentPathRunsWithAWarning) {
  const PathCase c{false, 1, false, false};
  auto input = caseInput(c);
  // Made while compute shaders are still allowed, by asking for the fragment path directly; the
  // fallback has to give the same grey levels.
  auto reference = runConversion(*input, c, ForcedPath::Fragment, false);
  GL::ContextManager::get().forceOpenGL43(false);
  Log::Capture log;
  auto fallback = runConversion(*input, c, ForcedPath::Compute, false);
  // The override sits in the shared context manager, so it is lifted before the first fatal
  // assertion could leave the test and pass it on to later ones.
  GL::ContextManager::get().forceOpenGL43(std::nullopt);
  EXPECT_TRUE(log.contains("GPU Compute shader not supported (OpenGL >= 4.3 required), falling back to GPU Fragment shader."));
  ASSERT_TRUE(reference && fallback);
  EXPECT_EQ(compare(*reference, *fallback).maximum, 0);
}

TEST_F(ScanConversion3DGpu, LimitAboveTheGpuMemoryIsRefusedWithStatusFive) {
  auto input = makeUltrasoundVolume(16, 8, 8, smoothScanlinePattern);
  ScanConversion3D algorithm(input.get());
  // A forced CPU would be checked against system memory and end with status 4 instead.
  ASSERT_FALSE(algorithm.forceCPU.value());
  // The one is added before the cast cuts off a fraction, so the limit stays above the available
  // amount.
  algorithm.memoryLimitMB = static_cast<int>(algorithm.getAvailableMemory(true).numMB() + 1);
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 5);
  EXPECT_EQ(log.count(4, "ScanConversion3D", "Insufficient GPU memory"), 1u);
  EXPECT_TRUE(algorithm.takeOutput().empty());
  algorithm.maxMemory = true;  // clamped to what there is, the small volume fits
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
}

// Forward then inverse gives the scanline volume back, off the border of the beam ranges,
// within a mean of 2 and a maximum of 12 grey levels (the Cartesian grid is 0.5 mm).
TEST_F(ScanConversion3DGpu, ForwardThenInverseReturnsTheScanlineVolume) {
  for (bool pyramid : {false, true}) {
    auto scanline = makeUltrasoundVolume(48, 24, 20, smoothScanlinePattern);
    ScanConversion3D forward(scanline.get());
    forward.beamStartDepth = 20.0;
    forward.beamEndDepth = 60.0;
    forward.pyramidMode = pyramid;
    // Finer than the sample step along a beam, (60 - 20) / 47 = 0.85 mm, which keeps the loss from
    // resampling twice small.
    forward.outputSpacing = Eigen::Vector3d(0.5, 0.5, 0.5);
    forward.compute();
    ASSERT_EQ(forward.status(), 0);
    auto cartesian = forward.takeOutput().release();
    // Borrowed from cartesian, which has to live until the inverse conversion has run.
    auto* volume = static_cast<SharedImageSet*>(cartesian.front().get());
    ScanConversion3D inverse(volume);  // takes geometry and scanline size from the volume
    inverse.inverse = true;
    inverse.compute();
    ASSERT_EQ(inverse.status(), 0);
    auto back = inverse.takeOutput().release();
    const auto& result = static_cast<const TypedImage<uint8_t>&>(*static_cast<SharedImageSet*>(back.front().get())->mem(0));
    ASSERT_EQ(result.descriptor().dimensions(), Eigen::Vector3i(48, 24, 20));
    double sum = 0.0;
    int count = 0, maximum = 0;
    // Two samples are left out at both ends of each axis, where a beam point lies at or near the
    // edge of the volume. That leaves 44 x 20 x 16 = 14080 compared values.
    for (int k = 2; k < 18; ++k)
      for (int j = 2; j < 22; ++j)
        for (int i = 2; i < 46; ++i) {
          const int difference = std::abs(result.at(i, j, k) - smoothScanlinePattern(i, j, k));
          sum += difference;
          maximum = std::max(maximum, difference);
          ++count;
        }
    EXPECT_LT(sum / count, 2.0) << (pyramid ? "pyramid" : "convex");
    EXPECT_LE(maximum, 12) << (pyramid ? "pyramid" : "convex");
  }
}

}  // namespace
}  // namespace Velkaron::US
