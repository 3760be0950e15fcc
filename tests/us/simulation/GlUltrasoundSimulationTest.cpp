/*
 * Checks the GPU slice simulation against an independent calculation on the CPU, then pins down
 * its settings, failure results and export. A synthetic phantom volume and a synthetic tilted
 * sweep go into a simulation object, compute() renders, and the tests download its target images
 * and compare them pixel by pixel with values sampled from the same volume in memory. The fixture
 * owns the phantom and registers the shader repository around each test. Simulations hold plain
 * pointers to the volume and the sweep, so several tests change the sweep's selection or a
 * deformation between two compute() calls and expect the next one to follow. Since a failed
 * evaluation returns 0, good() has to be read along with the score.
 */
#include "us/simulation/GlUltrasoundSimulation.h"

#include "sdk/gl/GlDenseDeformation.h"
#include "sdk/gl/IntensityMask.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/core/Log.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/torch/ModelCheckSkip.h"
#include "tests/support/torch/TorchScriptWriter.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "sdk/core/ResourceRepository.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <array>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace Velkaron::US {
namespace {

// 32 voxels of 2 mm make a cube with an edge of 64 mm. Margins given below in texture coordinates
// scale with it: 1e-3 is 0.064 mm.
constexpr int kVoxels = 32;
constexpr double kVoxelSpacing = 2.0;

/// Horizontal layers along y and a bright sphere, as an MR in unit range: its two far corners
/// hold 0 and 1, so its own value range (what the shaders read of it) is 0..1 and the values
/// reach the shaders as stored. (A CT would be read in HU: AHounsfieldCt... in
/// UltrasoundSimulationTest.)
std::unique_ptr<SharedImageSet> phantomVolume() {
  auto image = std::make_unique<TypedImage<float>>(kVoxels, kVoxels, kVoxels);
  for (int z = 0; z < kVoxels; ++z)
    for (int y = 0; y < kVoxels; ++y)
      for (int x = 0; x < kVoxels; ++x) {
        // The steps at y = 8 and y = 16 give the gradient something to find. At the centre of
        // voxel y = 7, away from the sphere, it is half of 0.5 - 0.2, so 0.15.
        float v = y < 8 ? 0.2f : (y < 16 ? 0.5f : 0.35f);
        const double dx = x - 18, dy = y - 20, dz = z - 15;
        // The comparison is strict, so the sphere reaches 5 voxels from its centre along an axis:
        // y = 15 to 25. It thus cuts the border between the two lower layers.
        if (dx * dx + dy * dy + dz * dz < 36)
          v = 0.95f;
        image->at(x, y, z) = v;
      }
  // Written after the loop, which would otherwise overwrite the two corners with layer values and
  // narrow the value range to 0.2..0.95.
  image->at(0, 0, 0) = 0.0f;
  image->at(kVoxels - 1, kVoxels - 1, kVoxels - 1) = 1.0f;
  image->setSpacing(Eigen::Vector3d::Constant(kVoxelSpacing), true);
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::MRI);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

/// Frames of w x h pixels of 1 mm, tilted about x, stepping along z; a bright stripe pattern.
std::unique_ptr<UltrasoundSweep> sweepOf(int frames, int w = 40, int h = 30, bool convex = false) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int i = 0; i < frames; ++i) {
    auto image = std::make_unique<TypedImage<uint8_t>>(w, h);
    // The pattern stays within 20..219, so no pixel is zero and no sum overflows the byte. The
    // term in i makes neighbouring frames differ.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        image->at(x, y) = static_cast<uint8_t>((x * 7 + y * 13 + i * 3) % 200 + 20);
    image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    auto frame = std::make_shared<SharedImage>(std::move(image));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    const double angle = 0.3;
    pose.block<3, 3>(0, 0) << 1, 0, 0, 0, std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle);
    // Frames lie 0.5 mm apart along z, so frame 2, which several tests render, sits at z = -5.
    // With the tilt of 0.3 rad, rows cross the phantom's layers at a slant and map to fractional
    // voxel positions, which exercises the interpolation.
    pose.block<3, 1>(0, 3) = Eigen::Vector3d(3, 2, -6 + i * 0.5);
    frame->setMatrix(pose);
    sweep->add(frame);
  }
  if (convex) {
    auto geometry = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixels);
    // For the default 40 x 30 frame this gives offset (20, 2), radii 10 and 36 and an angle of 35
    // degrees. The arc then runs from row 2 to row 28 in the middle column, so the frame has
    // pixels both inside and outside the fan.
    geometry->setOffset(Eigen::Vector2d(w / 2.0, 2));
    geometry->setShortRadius(10);
    geometry->setLongRadius(10 + h - 4);
    geometry->setOpeningAngle(35);
    sweep->setFrameGeometry(std::move(geometry));
  }
  Selection all = Selection::fromAll(frames);
  // The last frame gets the focus, and a simulation with multiFrame off renders the focus frame.
  // Tests that use sweepOf(3) therefore compare with frame 2.
  all.setFocus(frames - 1);
  sweep->setSelection(all);
  return sweep;
}

/// The model of docs/simulation.md on the CPU, sampling as GL does (texel centres at
/// (i + 0.5) / n, linear filtering, edges clamped).
struct CpuModel {
  // Both images are held by reference, so the volume and the sweep must outlive the model.
  const MemImage& volume;
  const MemImage& frame;
  // The frame in texture coordinates of the volume: o is its corner, r and u are the full edges
  // along its width and height. A point inside the volume has its three coordinates in 0..1.
  Eigen::Vector3d o, r, u;
  int W, H;
  bool convex = false;
  // The fan in pixels of the render target, with y counted upwards from the bottom. radius holds
  // the short radius in x and the long one in y; angle is the limit on either side of the
  // vertical, in degrees.
  Eigen::Vector2d center, radius;
  double angle = 0;
  float attenuation = 0, gain = 0.5f;

  static double linear(const MemImage& image, Eigen::Vector3d p) {
    const Eigen::Vector3i n(image.width(), image.height(), image.slices());
    Eigen::Vector3d f;
    Eigen::Vector3i i0;
    for (int k = 0; k < 3; ++k) {
      // Texel centres lie at half-integers, hence the shift. With n = 32 and p = 0.5, f is 15.5,
      // so i0 is 15 and the result is the mean of voxels 15 and 16.
      f[k] = p[k] * n[k] - 0.5;
      i0[k] = static_cast<int>(std::floor(f[k]));
      f[k] -= i0[k];
    }
    double sum = 0;
    for (int c = 0; c < 8; ++c) {
      Eigen::Vector3i q = i0 + Eigen::Vector3i(c & 1, (c >> 1) & 1, (c >> 2) & 1);
      double weight = 1;
      for (int k = 0; k < 3; ++k) {
        // The weight comes from the unclamped position and only the index is clamped. Beyond the
        // border both neighbours fall on the edge voxel, whose weights still add up to 1, which is
        // how edge clamping behaves in GL.
        weight *= (c >> k & 1) ? f[k] : 1 - f[k];
        q[k] = std::clamp(q[k], 0, n[k] - 1);
      }
      if (weight != 0)
        sum += weight * image.valueAsDouble(q.x(), q.y(), q.z(), 0);
    }
    // Byte images are read by GL as normalised values in 0..1, so the sum is scaled likewise;
    // float images are used as stored.
    return image.pixelType() == PixelType::UByte ? sum / 255.0 : sum;
  }
  double intensity(const Eigen::Vector3d& p) const { return linear(volume, p); }
  double gradient(const Eigen::Vector3d& p) const {
    const Eigen::Vector3d step(1.0 / volume.width(), 1.0 / volume.height(), 1.0 / volume.slices());
    Eigen::Vector3d g;
    for (int k = 0; k < 3; ++k) {
      Eigen::Vector3d d = Eigen::Vector3d::Zero();
      d[k] = step[k];
      // Central difference over one voxel to each side. The result is a change per voxel and not
      // per millimetre, as the spacing is not divided out. At the volume's border the outer sample
      // is clamped, so it repeats the edge value.
      g[k] = intensity(p + d) - intensity(p - d);
    }
    return 0.5 * g.norm();
  }
  /// -1 when the pixel lies on the fan's border (either answer is right), else 0 or 1.
  int insideFan(int x, int y) const {
    if (!convex)
      return 1;
    // The row is flipped because center counts y upwards. For the 40 x 30 convex sweep center is
    // (20, 38), so pixel (20, 2) gives d = (0, -10): a radius of exactly 10 and an angle of 0,
    // which is the border and returns -1.
    const Eigen::Vector2d d = Eigen::Vector2d(x, H - y) - center;
    const double rad = d.norm(), a = std::atan2(d.x(), -d.y()) * 180 / M_PI;
    if (std::abs(rad - radius.x()) < 1e-2 || std::abs(rad - radius.y()) < 1e-2 || std::abs(std::abs(a) - angle) < 1e-2)
      return -1;
    return rad >= radius.x() && rad <= radius.y() && std::abs(a) <= angle;
  }
  Eigen::Vector3d position(int x, int y) const {
    return o + (x + 0.5) / W * r + (y + 0.5) / H * u;
  }
  bool insideVolume(const Eigen::Vector3d& p) const { return (p.array() >= 0).all() && (p.array() <= 1).all(); }
};

class GlUltrasoundSimulationTest : public Velkaron::Testing::GlTestContext {
protected:
  void SetUp() override {
    // The base class goes first here and last in TearDown, so the shader repository is registered
    // only while the base fixture is set up. Removal must happen before the fixture ends, because
    // the registered pointer refers to a member of it.
    GlTestContext::SetUp();
    Resource::addRepository(&shaders);
  }
  void TearDown() override {
    Resource::removeRepository(&shaders);
    GlTestContext::TearDown();
  }
  Repository_VelkaronUS shaders;
  std::unique_ptr<SharedImageSet> volume = phantomVolume();

  static CpuModel modelOf(const SharedImageSet& volume, UltrasoundSweep& sweep, int frame, int W, int H) {
    CpuModel m{*volume.mem(), *sweep.mem(frame), {}, {}, {}, W, H};
    // Maps frame coordinates in millimetres to those of the volume. Both have their origin at the
    // image centre: half the frame is therefore subtracted to reach its corner, E / 2 is added to
    // count from the volume's corner, and dividing by E gives texture coordinates.
    const Eigen::Matrix4d P = volume.matrixFromWorld() * sweep.matrix(frame);
    const Eigen::Vector3d E = volume.descriptor().extent();
    const double sx = sweep.sizeX(), sy = sweep.sizeY();
    const Eigen::Vector3d c0 = P.block<3, 1>(0, 0), c1 = P.block<3, 1>(0, 1), t = P.block<3, 1>(0, 3);
    m.r = (c0 * sx).cwiseQuotient(E);
    m.u = (c1 * sy).cwiseQuotient(E);
    m.o = (t - c0 * sx / 2 - c1 * sy / 2 + E / 2).cwiseQuotient(E);
    return m;
  }
};

TEST_F(GlUltrasoundSimulationTest, EveryShaderMatchesTheCpuModelAlongLinearAndConvexSweeps) {
  int compared = 0;
  // Eight combinations, each with a new sweep and simulation, so no program or target is carried
  // over from one to the next.
  for (bool convex : {false, true})
    for (int downsampling : {1, 2})
      for (float attenuation : {0.0f, 0.7f}) {
        SCOPED_TRACE(std::string(convex ? "convex" : "linear") + ", downsampling " + std::to_string(downsampling) +
                     ", attenuation " + std::to_string(attenuation));
        auto sweep = sweepOf(3, 40, 30, convex);
        GlUltrasoundSimulation sim(volume.get(), sweep.get());
        sim.multiFrame = false;
        sim.simulationMode = true;
        sim.setDownsampling(downsampling);
        sim.setAttenuation(attenuation);
        sim.gain = 0.6f;
        sim.compute();
        ASSERT_TRUE(sim.good());
        const int W = 40 / downsampling, H = 30 / downsampling;
        // Of the render target the test reads channel 0 as intensity, 1 as gradient magnitude and
        // 3 as weight. The weight is zero outside the volume or the fan, and with attenuation it
        // holds the transmission that reached the pixel. The simulated image has the echo in
        // channel 0.
        const std::unique_ptr<MemImage> target = sim.renderTargetImage()->gl()->download();
        const std::unique_ptr<MemImage> simulated = sim.simulationTargetImage()->gl()->download();
        ASSERT_EQ(target->width(), W);
        CpuModel m = modelOf(*volume, *sweep, 2, W, H);
        if (convex) {
          const FrameGeometryConvex& g = *sweep->frameGeometry().asConvex();
          m.convex = true;
          m.center = Eigen::Vector2d(g.offset().x(), 30 - g.offset().y() + g.shortRadius());
          m.radius = Eigen::Vector2d(g.shortRadius(), g.longRadius());
          // The geometry is given in pixels of the full frame, so it has to shrink with the
          // target. At a factor of 2 the target is 20 x 15, center moves from (20, 38) to (10, 19)
          // and the radii become 5 and 18.
          if (downsampling >= 2) {
            m.center.x() *= double(W) / 40;
            m.center.y() *= double(H) / 30;
            m.radius *= double(H) / 30;
          }
          m.angle = g.openingAngle();
        }
        for (int x = 0; x < W; ++x) {
          // Each column is walked from row 0 downwards, since the transmission of a row depends on
          // the rows above it. Swapping the two loops would break the chain.
          double transmission = 1.0;
          for (int y = 0; y < H; ++y) {
            const int fan = m.insideFan(x, y);
            const Eigen::Vector3d p = m.position(x, y);
            if (fan < 0 || std::abs(p.minCoeff()) < 1e-3 || std::abs(p.maxCoeff() - 1) < 1e-3) {
              // NaN stays for the rest of the column, because the update at the end of the loop
              // body skips it. Intensity, gradient and the inside test are still compared further
              // down. The echo is too when attenuation is 0, as t is then 1 regardless.
              transmission = std::nan("");  // the chain below depends on an ambiguous pixel
              continue;
            }
            const bool inside = fan == 1 && m.insideVolume(p);
            const double value = inside ? m.intensity(p) : 0, gradient = inside ? m.gradient(p) : 0;
            const double t = attenuation == 0 ? 1.0 : transmission;
            // Example with t = 1, a value of 0.5 and a gradient of 0.15: 1.2 * (0.15 + 0.05) =
            // 0.24. The gradient dominates, while a homogeneous region still gives a faint echo
            // through the 0.1 term.
            const double echo = std::clamp(2.0 * 0.6 * t * (gradient + 0.1 * value), 0.0, 1.0);
            EXPECT_NEAR(target->valueAsDouble(x, y, 0, 0), value, 0.01) << x << ", " << y;
            EXPECT_NEAR(target->valueAsDouble(x, y, 0, 1), gradient, 0.01) << x << ", " << y;
            EXPECT_EQ(target->valueAsDouble(x, y, 0, 3) > 0, inside) << x << ", " << y;
            if (!std::isnan(t)) {
              EXPECT_NEAR(simulated->valueAsDouble(x, y, 0, 0), inside ? echo : 0.0, 0.02) << x << ", " << y;
              if (attenuation != 0 && inside) {
                EXPECT_NEAR(target->valueAsDouble(x, y, 0, 3), t, 0.01) << x << ", " << y;
              }
              ++compared;
            }
            // The next row's transmission, as the shader reads it back from this row.
            const double previous = inside ? t : 1.0;
            // With attenuation 0.7, H = 30 and a gradient of 0.15, one row multiplies the
            // transmission by exp(-0.7 * 0.1833), about 0.88. The 1 / H term makes a full
            // homogeneous column lose the same amount at either downsampling. A pixel outside
            // hands on 1, so the beam regains full strength there.
            if (!std::isnan(transmission))
              transmission = previous * std::exp(-attenuation * (gradient + 1.0 / H));
          }
        }
      }
  // Guards against a test that passes because it skipped nearly everything. The eight combinations
  // hold 6000 pixels in total, before the ambiguous ones are dropped.
  EXPECT_GT(compared, 2000);
}

TEST_F(GlUltrasoundSimulationTest, NoiseKeepsTheMeanAndAddsVariance) {
  auto sweep = sweepOf(1, 64, 48);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  sim.multiFrame = false;
  sim.simulationMode = true;
  sim.setDownsampling(1);
  auto meanAndVariance = [&](float amplitude) {
    sim.noiseAmp = amplitude;
    sim.compute();
    const auto image = sim.simulationTargetImage()->gl()->download();
    const auto plain = sim.renderTargetImage()->gl()->download();
    double sum = 0, squares = 0;
    int n = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        if (plain->valueAsDouble(x, y, 0, 3) > 0) {
          // Relative deviation from the noiseless echo of the pixel.
          const double echo = 2.0 * 0.5 * (plain->valueAsDouble(x, y, 0, 1) + 0.1 * plain->valueAsDouble(x, y, 0, 0));
          // Very small echoes would turn rounding into large ratios. The upper limit keeps noisy
          // echoes below the clamp at 1, which would bias the mean: 0.6 times 1.4 is 0.84.
          if (echo <= 0.01 || echo >= 0.6)
            continue;
          const double ratio = image->valueAsDouble(x, y, 0, 0) / echo - 1;
          sum += ratio;
          squares += ratio * ratio;
          ++n;
        }
    // If no pixel qualified, n is 0 and the mean is NaN, which fails the EXPECT_NEAR checks below.
    const double mean = sum / n;
    return std::make_pair(mean, squares / n - mean * mean);
  };
  const auto [mean0, variance0] = meanAndVariance(0.0f);
  EXPECT_NEAR(mean0, 0.0, 1e-3);
  EXPECT_NEAR(variance0, 0.0, 1e-4);
  const auto [mean, variance] = meanAndVariance(0.4f);
  EXPECT_NE(sim.defines().find("#define NOISE\n"), std::string::npos);
  // The expected variance is 0.16 / 3, about 0.053. That exceeds the tolerance of 0.025 used for
  // it, so an image without noise would fail.
  EXPECT_NEAR(mean, 0.0, 0.08) << "speckle of mean 1";
  // Uniform in 1 +- a: variance a^2 / 3.
  EXPECT_NEAR(variance, 0.4 * 0.4 / 3, 0.025);
}

TEST_F(GlUltrasoundSimulationTest, TheShaderFollowsAttenuationAndTheBloodMask) {
  auto sweep = sweepOf(2);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  EXPECT_EQ(sim.fragmentShaderName(), "VelkaronUS/UltrasoundExtraction.frag");
  sim.compute();
  ASSERT_TRUE(sim.good());
  sim.setAttenuation(0.3f);
  EXPECT_EQ(sim.currentProgram(), nullptr) << "switching to a non-zero attenuation drops the program";
  sim.compute();
  EXPECT_NE(sim.currentProgram()->name().find("VelkaronUS/UltrasoundSimulation.frag"), std::string::npos);
  // Kept only to compare addresses: a change between two non-zero attenuations must not rebuild
  // the program, whereas crossing zero selects another shader.
  GL::Program* built = sim.currentProgram();
  sim.setAttenuation(0.5f);
  EXPECT_EQ(sim.currentProgram(), built) << "0.3 -> 0.5 keeps the program";

  auto blood = phantomVolume();
  GlUltrasoundSimulation cardiac(volume.get(), sweep.get(), blood.get());
  // With a blood mask the cardiac shader is used for both attenuations, unlike the plain
  // simulation above, where zero selects the extraction shader.
  for (float a : {0.0f, 0.4f}) {
    cardiac.setAttenuation(a);
    EXPECT_EQ(cardiac.fragmentShaderName(), "VelkaronUS/UltrasoundSimulationCardiac.frag");
    cardiac.compute();
    EXPECT_TRUE(cardiac.good());
  }
  ASSERT_NE(cardiac.gradient(), nullptr);
  EXPECT_EQ(cardiac.gradient()->descriptor().channels(), 4);
}

TEST_F(GlUltrasoundSimulationTest, DefinesTargetsAndDownsamplingFollowTheSettings) {
  auto sweep = sweepOf(2, 641, 30);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  sim.setDownsampling(0);
  EXPECT_EQ(sim.downsamplingFactor(), 1);
  sim.setDownsampling(1);
  EXPECT_EQ(sim.downsamplingFactor(), 1);
  sim.setDownsampling(2);
  EXPECT_EQ(sim.defines(), "#define USTEX\n") << "LC2: no SM";
  sim.compute();
  // 641 is odd on purpose of the check: the halved width is rounded down to 320. defines() on the
  // other hand follows a new measure at once, without a compute() in between.
  EXPECT_EQ(sim.renderTargetImage()->width(), 320);
  EXPECT_EQ(sim.renderTargetImage()->descriptor().channels(), 4);
  sim.setSimilarityMeasure(SimilarityMeasureWrapper::ML);
  EXPECT_EQ(sim.defines(), "#define USTEX\n#define SM\n#define MONOMODAL\n");
  sim.setSimilarityMeasure(SimilarityMeasureWrapper::SAD);
  EXPECT_EQ(sim.defines(), "#define USTEX\n#define SM\n#define GOA\n");
  sim.setSimilarityMeasure(SimilarityMeasureWrapper::NCC);
  sim.compute();
  EXPECT_TRUE(sim.good());
  EXPECT_NE(sim.statusText().find("Similarity "), std::string::npos);
  EXPECT_NE(sim.statusText().find(", 2 frames, time "), std::string::npos);
  // Mode 7 renders one channel.
  sim.setSimilarityMeasure(SimilarityMeasureWrapper::ML);
  sim.compute();
  EXPECT_EQ(sim.renderTargetImage()->descriptor().channels(), 1);
  EXPECT_FALSE(sim.good()) << "no model configured: a failure, not a score";

  // The temporary sweep lives until the end of the full expression, so multiFrame is read while it
  // still exists. The default switches between 79 and 80 frames.
  EXPECT_TRUE(GlUltrasoundSimulation(volume.get(), sweepOf(79).get()).multiFrame);
  EXPECT_FALSE(GlUltrasoundSimulation(volume.get(), sweepOf(80).get()).multiFrame);
}

TEST_F(GlUltrasoundSimulationTest, MissingInputIsAFailureNotAScore) {
  auto sweep = sweepOf(2);
  GlUltrasoundSimulation noVolume(nullptr, sweep.get());
  EXPECT_EQ(noVolume.compute(), 0.0);
  EXPECT_FALSE(noVolume.good());
  GlUltrasoundSimulation noSweep(volume.get(), nullptr);
  EXPECT_EQ(noSweep.compute(), 0.0);
  EXPECT_FALSE(noSweep.good());
  EXPECT_EQ(noSweep.reslice(false), nullptr);
}

TEST_F(GlUltrasoundSimulationTest, TextureCoordinatesOfAFramePlaceItByItsOwnMatrixAlone) {
  auto sweep = sweepOf(3);
  // A volume moved away from the world origin: its matrix must not enter.
  Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
  moved.block<3, 1>(0, 3) = Eigen::Vector3d(12, -7, 30);
  // modelOf() multiplies by the volume's inverse matrix, whereas the coordinates expected here use
  // the frame's matrix F alone. With the volume left at the origin the two could not be told
  // apart.
  volume->setMatrixToWorld(moved, 0);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  const Eigen::Matrix4d F = sweep->matrix(1);
  const Eigen::Vector3d E = volume->descriptor().extent();
  const double sx = sweep->sizeX(), sy = sweep->sizeY();
  const Eigen::Vector3d r = (F.block<3, 1>(0, 0) * sx).cwiseQuotient(E);
  const Eigen::Vector3d u = (F.block<3, 1>(0, 1) * sy).cwiseQuotient(E);
  const Eigen::Vector3d o = (F.block<3, 1>(0, 3) - F.block<3, 1>(0, 0) * sx / 2 - F.block<3, 1>(0, 1) * sy / 2 + E / 2)
                                .cwiseQuotient(E);
  // Two triangles covering the frame, sharing the diagonal from o to o + u + r. Six vertices of
  // four floats fill the 24 values, the fourth being 1.
  const Eigen::Vector3d expected[6] = {o, o + u, o + u + r, o + u + r, o + r, o};
  std::array<float, 24> out{};
  sim.updateTexCoordsLoc(out.data(), 1);
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(out[4 * i + k], expected[i][k], 1e-6) << "vertex " << i << ", axis " << k;
    EXPECT_EQ(out[4 * i + 3], 1.0f);
  }
  // A frame the sweep lacks writes nothing.
  std::array<float, 24> untouched;
  untouched.fill(-5.0f);
  // The sweep has frames 0 to 2, so index 3 is the first one missing.
  sim.updateTexCoordsLoc(untouched.data(), 3);
  EXPECT_EQ(untouched[0], -5.0f);
}

TEST_F(GlUltrasoundSimulationTest, MaxFramesThinsACopyOfTheSelectionAndRendersTheFocusLast) {
  auto sweep = sweepOf(200, 16, 12);
  Selection selection = Selection::fromAll(200);
  selection.setFocus(101);
  sweep->setSelection(selection);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  sim.multiFrame = true;
  sim.maxFrames = 50;
  sim.setSimilarityMeasure(SimilarityMeasureWrapper::NCC);
  sim.compute();
  EXPECT_TRUE(sim.good());
  EXPECT_NE(sim.statusText().find(", 50 frames"), std::string::npos) << sim.statusText();
  EXPECT_EQ(sweep->selection(), selection) << "the sweep's selection is unchanged";
  // Skip 3: frames 0, 4, ... 196; the focus 101 is not selected, so 100 is rendered last.
  GlUltrasoundSimulation single(volume.get(), sweep.get());
  single.multiFrame = false;
  Selection only = selection;
  only.setFocus(100);
  // The simulation reads the selection from the sweep during compute(), so it is set just before
  // that call and put back right after it.
  sweep->setSelection(only);
  single.setSimilarityMeasure(SimilarityMeasureWrapper::NCC);
  single.compute();
  sweep->setSelection(selection);
  const auto expected = single.renderTargetImage()->gl()->download();
  const auto last = sim.renderTargetImage()->gl()->download();
  // The default downsampling of 2 reduces 16 x 12 to 8 x 6 pixels, with four float channels each.
  // Equality up to float rounding shows that frame 100 was the last one drawn into the target.
  for (int i = 0; i < 8 * 6 * 4; ++i)
    ASSERT_FLOAT_EQ(static_cast<float*>(last->data())[i], static_cast<float*>(expected->data())[i]);
}

TEST_F(GlUltrasoundSimulationTest, TheCpuQueueGivesTheWeightedMeanOfTheFramesLc2) {
  auto sweep = sweepOf(6);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  sim.multiFrame = true;
  sim.setSimGPU(false);
  // Has to run before the loop below, which replaces the selection of the shared sweep.
  const double queued = sim.compute();
  EXPECT_TRUE(sim.good());
  // Each frame alone, scored by LC2 on its downloaded target.
  double sumVW = 0, sumW = 0;
  for (int i = 0; i < 6; ++i) {
    Selection one = Selection::fromAll(6);
    one.setFocus(i);
    sweep->setSelection(one);
    GlUltrasoundSimulation single(volume.get(), sweep.get());
    single.multiFrame = false;
    single.setSimGPU(false);
    single.compute();
    double w = 0;
    const double v = LC2::compute(9, *single.renderTargetImage()->gl()->download(), nullptr, &w);
    // Weighting matters: scores of 0.8 with weight 3 and 0.4 with weight 1 give 2.8 / 4 = 0.7,
    // where a plain mean would give 0.6.
    sumVW += v * w;
    sumW += w;
  }
  ASSERT_GT(sumW, 0);
  EXPECT_NEAR(queued, sumVW / sumW, 1e-6);
}

TEST_F(GlUltrasoundSimulationTest, ResliceExportsEveryFrameWithItsDeformationAndRestoresTheSettings) {
  auto sweep = sweepOf(30, 24, 20);
  // Deliberately narrower than the sweep, so that an export of 30 frames proves that reslice()
  // does not go by the selection, and the later comparison proves that the selection is left as it
  // was.
  Selection selection = Selection::fromFirstLastSkip(2, 20, 1);
  selection.setFocus(4);
  sweep->setSelection(selection);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  sim.compression = 0.1f;
  sim.compute();
  ASSERT_EQ(sim.renderTargetImage()->width(), 12);
  const std::unique_ptr<SharedImageSet> exported = sim.reslice(false);
  ASSERT_NE(exported, nullptr);
  ASSERT_EQ(exported->size(), 30);
  // The export ran at full size; what is left for the next evaluation follows the restored
  // downsampling, never a full-size target under a factor of 2.
  EXPECT_TRUE(!sim.renderTargetImage() || sim.renderTargetImage()->width() == 12);
  for (int i = 0; i < 30; ++i) {
    auto* dense = dynamic_cast<GlDenseDeformation*>(exported->deformation(i).get());
    ASSERT_NE(dense, nullptr) << i;
    EXPECT_EQ(exported->get(i)->width(), 24);
    EXPECT_FALSE(dense->isIdentity()) << "the compression moves tissue";
  }
  EXPECT_EQ(sim.downsamplingFactor(), 2);
  EXPECT_EQ(sweep->selection(), selection);
  // Near the probe the tissue moves by compression * frame height; deep down hardly at all.
  auto* first = dynamic_cast<GlDenseDeformation*>(exported->deformation(0).get());
  // The frame is 20 mm high and centred on 0, so -9.5 and 9.5 are the centres of its first and
  // last rows. The upper bound checked below is 0.1 * 20 = 2 mm.
  const Eigen::Vector3d top = first->displacement(Eigen::Vector3d(0, -9.5, 0));
  const Eigen::Vector3d bottom = first->displacement(Eigen::Vector3d(0, 9.5, 0));
  EXPECT_GT(top.y(), bottom.y());
  EXPECT_LT(top.y(), 0.1 * 20 + 1e-3);
}

TEST_F(GlUltrasoundSimulationTest, ADeformedSweepSilencesTheProbeDeformation) {
  auto sweep = sweepOf(2);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  sim.compression = 0.3f;
  sim.deformation = 0.7f;
  auto uniform = [&](const char* name) {
    // The program is looked up at each call because compute() may have replaced it. For a name
    // without an active uniform GL leaves value untouched, and the -1 matches none of the expected
    // numbers.
    GLfloat value = -1;
    glGetUniformfv(sim.currentProgram()->id(), glGetUniformLocation(sim.currentProgram()->id(), name), &value);
    return value;
  };
  sim.compute();
  EXPECT_FLOAT_EQ(uniform("compression"), 0.3f);
  sweep->setDeformation(std::make_shared<GlDenseDeformation>(40, 30, 1));
  sim.compute();
  EXPECT_FLOAT_EQ(uniform("compression"), 0.0f);
  EXPECT_FLOAT_EQ(uniform("deformation"), 0.0f);
}

/// A folder of its own for files a test writes, removed afterwards.
struct ScratchFolder {
  // Process id and test name keep test processes that run at the same time apart.
  // current_test_info() is null outside a running test, so an object of this type has to be
  // created inside a test body.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("gl_simulation_" + std::to_string(::getpid()) + "_" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name());
  ScratchFolder() { std::filesystem::create_directories(folder); }
  ~ScratchFolder() { std::filesystem::remove_all(folder); }
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(folder / name, std::ios::binary) << text;
    return (folder / name).string();
  }
  std::string path(const std::string& name) const { return (folder / name).string(); }
};

TEST_F(GlUltrasoundSimulationTest, TheLearnedMeasureScoresTheRenderingPairedWithTheFrame) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // A model of known answer: the product of the two channels pairMriUs gives it (the rendered
  // value and the ultrasound frame), so the score is the mean of that product over the pixels.
  const ScratchFolder scratch;
  Velkaron::Testing::writeTorchScriptModule(scratch.path("product.pt"),
                                            "def forward(self, x):\n    return x[:, 0:1] * x[:, 1:2]\n");
  const std::string config = scratch.write(
      "product.yaml", "engine: torch\nmodel_file: product.pt\ninput_channels: 2\nnormalization: none\n");
  auto sweep = sweepOf(3, 40, 30);
  GlUltrasoundSimulation sim(volume.get(), sweep.get());
  sim.multiFrame = false;
  sim.setDownsampling(1);
  sim.setSimilarityMeasure(SimilarityMeasureWrapper::ML);
  sim.predictionModelConfig = config;
  const double score = sim.compute();
  ASSERT_TRUE(sim.good());
  EXPECT_NE(sim.defines().find("#define MONOMODAL\n"), std::string::npos);
  const std::unique_ptr<MemImage> target = sim.renderTargetImage()->gl()->download();
  ASSERT_EQ(target->descriptor().channels(), 1);
  const MemImage& frame = *sweep->mem(2);
  double sum = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      sum += target->valueAsDouble(x, y) * frame.valueAsDouble(x, y);
  const double expected = sum / (40 * 30);
  // An empty rendering would make both the score and the expected value 0, and the next check
  // would pass without proving anything. Grey values enter unscaled as 20 to 219, so even a faint
  // overlap exceeds 1.
  EXPECT_GT(expected, 1.0) << "the rendering must meet the frame";
  EXPECT_NEAR(score, expected, 1e-4 * expected);

  // A model file that is cut short or a configuration that is a FIFO: a failure with the
  // reason in the log, never a score.
  std::string whole;
  {
    std::ifstream in(scratch.path("product.pt"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  scratch.write("truncated.pt", whole.substr(0, whole.size() / 2));
  const std::string truncated = scratch.write(
      "truncated.yaml", "engine: torch\nmodel_file: truncated.pt\ninput_channels: 2\nnormalization: none\n");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // test thus also shows that compute() returns instead of hanging.
  ASSERT_EQ(::mkfifo(scratch.path("fifo.yaml").c_str(), 0600), 0);
  for (const std::string& hostile : {truncated, scratch.path("fifo.yaml")}) {
    SCOPED_TRACE(hostile);
    Log::Capture capture;
    // The same simulation object has just succeeded, so good() must be reset by the failing run
    // and not keep its earlier result.
    sim.predictionModelConfig = hostile;
    EXPECT_EQ(sim.compute(), 0.0);
    EXPECT_FALSE(sim.good());
    EXPECT_TRUE(capture.contains("The similarity could not be evaluated: "));
  }
}

/// Renders frame 2 of a linear sweep in simulation mode and hands each unambiguous pixel
/// (not on the volume's border) with its CPU model to `check`.
template <typename Check>
int compareWithModel(SharedImageSet& volume, Check check) {
  auto sweep = sweepOf(3, 40, 30);
  GlUltrasoundSimulation sim(&volume, sweep.get());
  sim.multiFrame = false;
  sim.simulationMode = true;
  sim.setDownsampling(1);
  sim.compute();
  EXPECT_TRUE(sim.good());
  // An ASSERT macro needs a function returning void, hence the explicit exit. Returning 0 also
  // fails the callers' checks on the number of compared pixels.
  if (!sim.good())
    return 0;
  const std::unique_ptr<MemImage> target = sim.renderTargetImage()->gl()->download();
  const std::unique_ptr<MemImage> simulated = sim.simulationTargetImage()->gl()->download();
  CpuModel m{*volume.mem(), *sweep->mem(2), {}, {}, {}, 40, 30};
  const Eigen::Matrix4d P = volume.matrixFromWorld() * sweep->matrix(2);
  const Eigen::Vector3d E = volume.descriptor().extent();
  const Eigen::Vector3d c0 = P.block<3, 1>(0, 0), c1 = P.block<3, 1>(0, 1), t = P.block<3, 1>(0, 3);
  m.r = (c0 * sweep->sizeX()).cwiseQuotient(E);
  m.u = (c1 * sweep->sizeY()).cwiseQuotient(E);
  m.o = (t - c0 * sweep->sizeX() / 2 - c1 * sweep->sizeY() / 2 + E / 2).cwiseQuotient(E);
  int compared = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      compared += check(m, m.position(x, y), *target, *simulated, x, y) ? 1 : 0;
  return compared;
}

TEST_F(GlUltrasoundSimulationTest, AVolumeWithADeformationIsSimulatedThroughIt) {
  auto deformation = std::make_shared<GlProbeDeformation>();
  deformation->setProbeParameters(Eigen::Vector3d(3, -8, 0), 5, 60);
  deformation->setParameters({8, 0});
  volume->setDeformation(deformation);
  const Eigen::Vector3d E = volume->descriptor().extent();
  double changed = 0;
  const int compared = compareWithModel(*volume, [&](const CpuModel& m, const Eigen::Vector3d& p, const MemImage& target,
                                                     const MemImage&, int x, int y) {
    // A set carrying a deformation shows at x what its image holds at x + displacement(x).
    const Eigen::Vector3d read = (deformation->displacePoint(p.cwiseProduct(E) - E / 2) + E / 2).cwiseQuotient(E);
    // Both the pixel and the place it reads from must lie inside the volume. The margin of 1e-2,
    // or 0.64 mm, is ten times that of the undeformed comparison and applies to the displaced
    // point.
    if (!m.insideVolume(read) || std::abs(read.minCoeff()) < 1e-2 || std::abs(read.maxCoeff() - 1) < 1e-2 ||
        !m.insideVolume(p))
      return false;
    EXPECT_NEAR(target.valueAsDouble(x, y, 0, 0), m.intensity(read), 0.01) << x << ", " << y;
    EXPECT_NEAR(target.valueAsDouble(x, y, 0, 1), m.gradient(read), 0.01) << x << ", " << y;
    // Records the largest difference the displacement makes. Without it, a deformation that is
    // ignored on both sides would go unnoticed.
    changed = std::max(changed, std::abs(m.intensity(read) - m.intensity(p)));
    return true;
  });
  EXPECT_GT(compared, 400);
  EXPECT_GT(changed, 0.1) << "the deformation must change what the frame shows";
}

TEST_F(GlUltrasoundSimulationTest, AMaskedVolumeShowsNothingOutsideItsMask) {
  // The deep layer (0.35) is outside the mask: neither a weight nor an echo there.
  volume->get()->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.35));
  ASSERT_NE(volume->mask(-1), nullptr);
  int hidden = 0, shown = 0;
  const int compared = compareWithModel(*volume, [&](const CpuModel& m, const Eigen::Vector3d& p, const MemImage& target,
                                                     const MemImage& simulated, int x, int y) {
    if (!m.insideVolume(p))
      return false;
    // The mask is decided by the voxel containing the point, without interpolation: p = 0.6 gives
    // 19.2, so voxel 19 with a fraction of 0.2. The clamp covers p = 1, which would otherwise
    // index voxel 32.
    const Eigen::Vector3i voxel = (p * kVoxels).array().floor().cast<int>().cwiseMax(0).cwiseMin(kVoxels - 1);
    const Eigen::Vector3d fraction = p * kVoxels - voxel.cast<double>();
    if ((fraction.array() < 1e-3).any() || (fraction.array() > 1 - 1e-3).any())
      return false;  // on a voxel face either answer is right
    // The volume stores floats, and 0.35f converted to double differs from the double 0.35.
    // Comparing with the plain literal would match no voxel.
    const bool masked = m.volume.valueAsDouble(voxel.x(), voxel.y(), voxel.z(), 0) == static_cast<double>(0.35f);
    EXPECT_EQ(target.valueAsDouble(x, y, 0, 3) > 0, !masked) << x << ", " << y;
    if (masked) {
      EXPECT_EQ(target.valueAsDouble(x, y, 0, 0), 0.0) << x << ", " << y;
      EXPECT_EQ(simulated.valueAsDouble(x, y, 0, 0), 0.0) << x << ", " << y;
    }
    (masked ? hidden : shown) += 1;
    return true;
  });
  EXPECT_GT(compared, 400);
  // Both kinds of pixel must occur in number; otherwise a mask that hides everything or nothing
  // could pass.
  EXPECT_GT(hidden, 50);
  EXPECT_GT(shown, 50);
}

}  // namespace
}  // namespace Velkaron::US
