// Feature-map registration on OpenCL (PoCL): the cost and its analytic gradient against a CPU
// reference, weights and batches, a hosted deformation, and the recovery of known offsets.

#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ClDeformation.h"
#include "sdk/reg/ClFeatureMapsCost.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/PointCorrespondences.h"
#include "sdk/reg/WorstScore.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkaron {
namespace {

// Two smooth channels that pin every rigid degree of freedom.
Eigen::Vector2d smoothFeaturesAt(const Eigen::Vector3d& p) {
  const Eigen::Vector3d a(8, -6, 4), b(-12, 10, -8);
  // The Gaussians fall off over about 10 mm and 12 mm, several voxels of the 2 mm grids used
  // below, so interpolating between voxels loses little of them.
  return {std::exp(-(p - a).squaredNorm() / 200.0) - std::exp(-(p - b).squaredNorm() / 300.0),
          0.5 * std::sin(p.x() / 15.0) * std::cos(p.y() / 20.0) + 0.3 * std::sin(p.z() / 12.0 + p.x() / 30.0)};
}

// Two channels of small sharp blobs (1.5 mm): maps moved by more than that share no
// structure, and only a cost that looks further than the blobs reach can bring them together.
Eigen::Vector2d sharpBlobsAt(const Eigen::Vector3d& p) {
  const Eigen::Vector3d centres[] = {{8, -6, 4}, {-10, 9, -7}, {3, 12, 10}, {-6, -11, 8}, {12, 5, -9}};
  Eigen::Vector2d f = Eigen::Vector2d::Zero();
  // Blobs alternate between the channels: centres 0, 2 and 4 go to channel 0, centres 1 and 3 to
  // channel 1.
  for (int i = 0; i < 5; ++i)
    f[i % 2] += std::exp(-(p - centres[i]).squaredNorm() / (2 * 1.5 * 1.5));
  return f;
}

using FeatureFunction = Eigen::Vector2d (*)(const Eigen::Vector3d&);

// Samples the feature function at the world position of each voxel, so two maps built at different
// poses agree wherever they overlap in the world, up to interpolation error. The pose is stored on
// the returned set; changing it later misplaces the map without touching its voxels, which is how
// makeMoving creates a known offset.
std::shared_ptr<SharedImageSet> featureMap(const Eigen::Vector3i& size, double spacing, const Eigen::Matrix4d& pose,
                                           FeatureFunction featuresAt = &smoothFeaturesAt) {
  auto image = std::make_unique<TypedImage<float>>(size.x(), size.y(), size.z(), 2);
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  const Eigen::Matrix4d toWorld = pose * image->descriptor().pixelToImageMatrix();
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        const Eigen::Vector2d f = featuresAt((toWorld * Eigen::Vector4d(x, y, z, 1)).head<3>());
        // The two channels are interleaved per voxel and x runs fastest. In a 48 x 44 x 40 map,
        // voxel (1, 2, 3) starts at 2 * ((3 * 44 + 2) * 48 + 1) = 12866.
        float* v = image->pointer() + 2 * ((size_t(z) * size.y() + y) * size.x() + x);
        v[0] = float(f[0]);
        v[1] = float(f[1]);
      }
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setMatrixToWorld(pose);
  return set;
}

// The CPU reference of ClFeatureMapsCost: the same formula in double precision, at the points
// and with the values the cost compares.
double referenceCost(const SharedImageSet& fixed, const SharedImageSet& moving,
                     const ClFeatureMapsCost::MovingSamples& samples, const Eigen::Matrix4d& movingPose,
                     const std::vector<float>& weights) {
  // The casts are unchecked: both sets must hold float images with two channels, as featureMap
  // builds them.
  const auto& f = static_cast<const TypedImage<float>&>(*fixed.mem());
  const auto& m = static_cast<const TypedImage<float>&>(*moving.mem());
  // Takes a moving voxel index through the world to a fixed voxel index, so everything below is
  // measured in voxels rather than millimetres.
  const Eigen::Matrix4d toFixed = FeatureMapsRegistrationAlgorithm::pixelToWorld(fixed).inverse() * movingPose;
  const Eigen::Vector3i fs(f.width(), f.height(), f.slices());
  const Eigen::Vector3d last = fs.cast<double>() - Eigen::Vector3d::Ones();
  double sumW = 0.0, sum = 0.0;
  for (int z = 0; z < m.slices(); ++z)
    for (int y = 0; y < m.height(); ++y)
      for (int x = 0; x < m.width(); ++x) {
        const size_t v = (size_t(z) * m.height() + y) * m.width() + x;
        const double w = weights.empty() ? 1.0 : weights[v];
        // Written as a negation so that a NaN weight is skipped along with zero and negative ones.
        if (!(w > 0.0))
          continue;
        const Eigen::Vector3d at = Eigen::Vector3d(x, y, z) + Eigen::Vector3d(samples.offsets[3 * v], samples.offsets[3 * v + 1],
                                                                               samples.offsets[3 * v + 2]);
        // A point outside the fixed grid is compared with the nearest border value instead of
        // being dropped. The sum of weights therefore does not depend on the pose, and moving the
        // data out of the fixed map cannot lower the cost by shedding voxels.
        const Eigen::Vector3d c = (toFixed * at.homogeneous()).head<3>().cwiseMax(0.0).cwiseMin(last);
        // The lower corner stops at size - 2 so that its upper neighbour exists. With a width of
        // 48 and c = 47 the corner is 46 and t = 1, which reads voxel 47 alone. An axis with a
        // single voxel gets corner 0, and the clamp of i below keeps the upper neighbour inside.
        const Eigen::Vector3i i0 = c.array().floor().cast<int>().min((fs.array() - 2).max(0));
        const Eigen::Vector3d t = c - i0.cast<double>();
        double cost = 0.0;
        for (int k = 0; k < 2; ++k) {
          double value = 0.0;
          for (int corner = 0; corner < 8; ++corner) {
            // The bits of the corner number choose the upper neighbour in x, y and z: corner 5 is
            // (1, 0, 1).
            const Eigen::Vector3i o(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
            const Eigen::Vector3i i = (i0 + o).cwiseMin(fs - Eigen::Vector3i::Ones());
            double weight = 1.0;
            for (int a = 0; a < 3; ++a)
              weight *= o[a] ? t[a] : 1.0 - t[a];
            value += weight * f.pointer()[2 * ((size_t(i.z()) * fs.y() + i.y()) * fs.x() + i.x()) + k];
          }
          const double d = value - samples.values[2 * v + k];
          cost += d * d;
        }
        sumW += w;
        sum += w * cost;
      }
  // The result is a weighted mean of the squared differences summed over both channels, so scaling
  // every weight by the same factor changes nothing. Without any weight there is no mean, and the
  // worst score stands in for it.
  return sumW > 0.0 ? sum / sumW : WorstScore::in(ScoreDirection::Minimised);
}

/// A deformation that shifts every point along x by its one parameter (mm).
class ShiftAlongX : public ClDeformation {
public:
  std::string argumentDefinitions() const override { return ", __global const float* shiftParams"; }
  // The host code indexes the buffer by batch, so each parameter set evaluated together reads its
  // own shift.
  std::string displacementCode() const override { return "pWorld.x += shiftParams[batch];"; }
  // The displaced x grows one for one with the parameter, so by the chain rule the derivative is
  // just the x component of the spatial gradient, times the voxel's weight w.
  std::string gradientCode() const override { return "localGrad[DEF_GRAD_INDEX] += w * grad.x;"; }
  std::string functionsCode() const override { return ""; }
  // Packs one float per parameter set, in the order of the sets, because displacementCode looks
  // them up by batch. The offset skips the parameters that precede the deformation's own: with six
  // pose parameters the shift is p[6]. Returns the next free argument index, here one further,
  // matching the single argument in argumentDefinitions.
  int addArguments(ClKernel& kernel, int first, const std::vector<Eigen::VectorXd>& sets, int offset) override {
    std::vector<float> values;
    for (const Eigen::VectorXd& p : sets)
      values.push_back(float(p[offset]));
    m_buffer = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadOnly,
                                         ImageDescriptor(PixelType::Float, int(values.size()), 1));
    m_buffer->update(values.data());
    kernel.setArgument(first, *m_buffer);
    return first + 1;
  }
  std::unique_ptr<Deformation> getDeformation() override { return nullptr; }
  // The CPU counterpart of displacementCode. It uses the shift from setParameters, whereas the
  // device takes its shifts from the sets passed to addArguments; neither updates the other.
  Eigen::Vector3d displacePoint(const Eigen::Vector3d& p) override { return p + Eigen::Vector3d(m_shift, 0, 0); }
  void setParameters(const double* p) override { m_shift = p[0]; }
  void getParameters(double* p) const override { p[0] = m_shift; }
  std::vector<OptimizationParameter> parameters() const override { return {{"shift", -10, 10}}; }

private:
  double m_shift = 0.0;
  // Held as a member because an OpenCL kernel does not keep the memory objects set as its
  // arguments alive; the buffer has to last until the kernel has run.
  std::unique_ptr<ClImage> m_buffer;
};

// Provides a fixed map of 96 x 88 x 80 mm and, through makeMoving, a smaller moving map with a
// known misplacement. A test calls makeMoving first, then builds a cost or a registration from the
// members, and checks the resulting pose of movingData with expectAtTruePose. The device check
// comes before any map is built.
class FeatureMapsRegistrationTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
    fixed = featureMap({48, 44, 40}, 2.0, fixedPose);
  }

  /// A moving map that truly sits at `truePose`, handed over at `offset`^-1 * truePose.
  void makeMoving(const Eigen::Matrix4d& truePose, const Eigen::Matrix4d& offset,
                  FeatureFunction featuresAt = &smoothFeaturesAt) {
    // The parameter hides the fixture member of the same name; what was passed is kept for
    // expectAtTruePose.
    trueMovingPose = truePose;
    moving = featureMap({22, 20, 18}, 2.0, truePose, featuresAt);
    // This image stands for the data being registered. Its voxel values are never set here, since
    // the tests look at its pose and the landmarks placed on it, while the features come from the
    // separate map.
    movingData.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
    // The map was sampled at truePose, so a registration has to find the world transform `offset`:
    // offset * offset^-1 * truePose = truePose. The data and its map get the same start pose, on
    // the next line, so that they move as one.
    movingData.setMatrixToWorld(offset.inverse() * truePose);
    moving->setMatrixToWorld(offset.inverse() * truePose);
  }

  void expectAtTruePose(double millimetres, double degrees) const {
    double translation = 0.0, rotation = 0.0;
    // Measures the pose of movingData, not that of the feature map; the two limits are then
    // checked separately.
    Pose::distance(trueMovingPose, movingData.matrixToWorld(), translation, rotation, nullptr, false);
    EXPECT_LT(translation, millimetres);
    EXPECT_LT(rotation, degrees);
  }

  // SetUp builds this from the smooth features. A test may replace it, but must do so before
  // constructing the registration that is to use it.
  std::shared_ptr<SharedImageSet> fixed;
  std::shared_ptr<SharedImageSet> moving;
  SharedImageSet movingData;
  Eigen::Matrix4d trueMovingPose;
  const Eigen::Matrix4d truePose = Pose::eulerToMat(Eigen::Vector3d(4, -3, 2), Eigen::Vector3d(5, -4, 8));
  // The fixed grid is shifted and rotated against the world, so a cost that left out or misapplied
  // the inverse of its pose would not match the reference.
  const Eigen::Matrix4d fixedPose = Pose::eulerToMat(Eigen::Vector3d(1, -2, 0.5), Eigen::Vector3d(2, -1, 3));
};

// Checks one batch in three ways: against the CPU reference, against evaluating each set on its
// own, and, for the gradients, against finite differences of the reference.
TEST_F(FeatureMapsRegistrationTest, CostAndGradientMatchTheCpuReference) {
  makeMoving(truePose, Eigen::Matrix4d::Identity());
  std::vector<float> weights(size_t(22 * 20 * 18));
  // Every seventh voxel gets weight 0 and the others 0.5 to 0.9, so both exclusion and uneven
  // weighting are exercised. Voxel 7 gets 0, voxel 8 gets 0.5 + 0.1 * 3 = 0.8.
  for (size_t i = 0; i < weights.size(); ++i)
    weights[i] = float(i % 7 == 0 ? 0.0 : 0.5 + 0.1 * double(i % 5));
  ClFeatureMapsCost cost(*fixed->mem(), FeatureMapsRegistrationAlgorithm::pixelToWorld(*fixed), *moving->mem(),
                         FeatureMapsRegistrationAlgorithm::pixelToWorld(*moving), weights);
  // The reference must compare the same points and values as the cost, so the samples are drawn
  // with the same map and the same weights the cost was given.
  const ClFeatureMapsCost::MovingSamples samples = ClFeatureMapsCost::movingSamples(*moving->mem(), weights);
  // Parameters 0 to 2 are translations in millimetres and 3 to 5 rotations in degrees. The cases
  // are the start pose, a translation alone, a rotation alone and both together, so a mistake in
  // one part is not hidden by the other.
  const std::vector<Eigen::VectorXd> cases = {
      Eigen::VectorXd::Zero(6), (Eigen::VectorXd(6) << 2.3, -1.1, 0.7, 0, 0, 0).finished(),
      (Eigen::VectorXd(6) << 0, 0, 0, 4, -7, 11).finished(), (Eigen::VectorXd(6) << -3, 5, 1.5, -9, 3, -6).finished()};
  std::vector<Eigen::VectorXd> gradients;
  const std::vector<double> batch = cost.evaluate(cases, 1, &gradients);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const Eigen::VectorXd& p = cases[c];
    const double expected = referenceCost(*fixed, *moving, samples, cost.movingPose(p), weights);
    // The absolute part of the tolerance matters at the start pose, where the maps coincide and
    // the cost is little more than interpolation error.
    EXPECT_NEAR(batch[c], expected, 1e-4 * expected + 1e-6);
    Eigen::VectorXd single;
    EXPECT_NEAR(cost.evaluate(p, &single), batch[c], 1e-6 * batch[c]);
    EXPECT_TRUE(single.isApprox(gradients[c], 1e-5));
    for (int k = 0; k < 6; ++k) {
      // Central differences have an error that shrinks with h squared. So small a step works
      // because the reference sums in double precision.
      const double h = 1e-3;
      Eigen::VectorXd plus = p, minus = p;
      plus[k] += h;
      minus[k] -= h;
      const double numeric = (referenceCost(*fixed, *moving, samples, cost.movingPose(plus), weights) -
                              referenceCost(*fixed, *moving, samples, cost.movingPose(minus), weights)) / (2 * h);
      // Near the minimum the slope itself approaches zero, so the relative tolerance alone would
      // demand more than the difference can deliver.
      EXPECT_NEAR(gradients[c][k], numeric, 2e-2 * std::abs(numeric) + 2e-5) << "parameter " << k;
    }
  }
}

// Each moving voxel is compared at a point within half a voxel of its centre, with the moving
// map interpolated there from the voxels that carry a weight.
TEST_F(FeatureMapsRegistrationTest, MovingVoxelsAreComparedNearTheirCentresWithTheMapInterpolatedThere) {
  const Eigen::Vector3i size(10, 9, 8);
  const auto linear = [](const Eigen::Vector3d& p) { return Eigen::Vector2d(p.x() + 2 * p.y() - p.z(), 3 - 0.5 * p.y()); };
  auto map = std::make_unique<TypedImage<float>>(size.x(), size.y(), size.z(), 2);
  std::vector<float> weights(size_t(size.prod()), 1.0f);
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        const size_t v = (size_t(z) * size.y() + y) * size.x() + x;
        const Eigen::Vector2d f = linear(Eigen::Vector3d(x, y, z));
        map->pointer()[2 * v] = float(f[0]);
        map->pointer()[2 * v + 1] = float(f[1]);
      }
  // One voxel outside the imaged region, holding what no interpolation may take in.
  const size_t hole = (size_t(4) * size.y() + 4) * size.x() + 5;
  // Index (4 * 9 + 4) * 10 + 5 = 405, the voxel at (5, 4, 4). Its weight and value must be set
  // before movingSamples runs, which reads both.
  weights[hole] = 0.0f;
  map->pointer()[2 * hole] = 1e6f;
  const Eigen::Vector3d last = (size - Eigen::Vector3i::Ones()).cast<double>();
  const ClFeatureMapsCost::MovingSamples samples = ClFeatureMapsCost::movingSamples(*map, weights);
  double spread = 0.0;
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        const size_t v = (size_t(z) * size.y() + y) * size.x() + x;
        const Eigen::Vector3d offset(samples.offsets[3 * v], samples.offsets[3 * v + 1], samples.offsets[3 * v + 2]);
        ASSERT_LE(offset.cwiseAbs().maxCoeff(), 0.5);
        // Adds up to the mean squared offset per axis. The voxel without weight is counted too, as
        // this comes before it is skipped.
        spread += offset.squaredNorm() / (3.0 * double(size.prod()));
        if (v == hole)
          continue;
        // The lower corner of the cell that the sample is interpolated in; the cell reaches one
        // voxel further along each axis.
        const Eigen::Vector3i neighbour = (Eigen::Vector3i(x, y, z).cast<double>() + offset).array().floor().cast<int>();
        // Deliberately one layer wider than needed: a cell touches the hole when its lower corner
        // is at the hole or one below it, but one above counts as near as well. A sample at x =
        // 6.6 has corner 6 and reads voxels 6 and 7, yet goes to the looser check.
        const bool nearHole = (neighbour - Eigen::Vector3i(5, 4, 4)).cwiseAbs().maxCoeff() <= 1;
        const Eigen::Vector2d value(samples.values[2 * v], samples.values[2 * v + 1]);
        if (nearHole) {
          // Away from the hole the first channel lies between -7 and 25, so 40 leaves room for
          // renormalised weights. With 1e6 in the hole, even a share of 0.0001 would add 100 and
          // fail.
          EXPECT_LT(std::abs(value[0]), 40.0) << "voxel " << v;  // the hole's value stays out
        } else {
          // Trilinear interpolation of a linear map is exact (up to the map's border).
          const Eigen::Vector2d expected = linear((Eigen::Vector3d(x, y, z) + offset).cwiseMax(0.0).cwiseMin(last));
          // The expected point was clamped to the grid first: voxel 0 with an offset of -0.3 along
          // x is expected to read the value at x = 0, not an extrapolated one.
          EXPECT_NEAR(value[0], expected[0], 1e-4) << "voxel " << v;
          EXPECT_NEAR(value[1], expected[1], 1e-4) << "voxel " << v;
        }
      }
  // Offsets spread over the voxel (uniform: a variance of 1/12 per axis), not all at the centre.
  EXPECT_NEAR(spread, 1.0 / 12.0, 0.01);
}

// Moving and fixed grids parallel, as a world-aligned compounding and a scanner's volume are:
// compared at the voxel centres, every voxel crossed a fixed voxel boundary at the same
// translation, and the trilinear fixed map bent the cost there, every voxel (its slope jumped
// by three quarters of its largest value; on simulated sweeps the bends held local runs in
// false minima).
TEST_F(FeatureMapsRegistrationTest, CostAlongATranslationOfParallelGridsBendsSmoothly) {
  // There is no rotation, which keeps the grids parallel, and the translation is a fraction of a
  // voxel: 0.3 mm is 0.15 of the 2 mm spacing. Both maps sample the same world function, so the
  // best shift is zero.
  const Eigen::Matrix4d fixedAt = Pose::eulerToMat(Eigen::Vector3d(0.3, -0.6, 0.2), Eigen::Vector3d::Zero());
  const auto fixedMap = featureMap({48, 44, 40}, 2.0, fixedAt, &sharpBlobsAt);
  const auto movingMap = featureMap({22, 20, 18}, 2.0, Eigen::Matrix4d::Identity(), &sharpBlobsAt);
  ClFeatureMapsCost cost(*fixedMap->mem(), FeatureMapsRegistrationAlgorithm::pixelToWorld(*fixedMap), *movingMap->mem(),
                         FeatureMapsRegistrationAlgorithm::pixelToWorld(*movingMap), {});
  std::vector<Eigen::VectorXd> shifts;
  // 61 poses from -3 to 3 mm along x in steps of 0.1 mm, with a smaller share along y, so the line
  // crosses voxel boundaries on two axes.
  for (int i = -30; i <= 30; ++i)
    shifts.push_back((Eigen::VectorXd(6) << 0.1 * i, 0.03 * i, 0, 0, 0, 0).finished());
  const std::vector<double> profile = cost.evaluate(shifts, 1, nullptr);
  double steepest = 0.0, sharpestBend = 0.0;
  int minima = 0;
  for (size_t i = 1; i < profile.size(); ++i) {
    steepest = std::max(steepest, std::abs(profile[i] - profile[i - 1]));
    if (i + 1 < profile.size()) {
      // The second difference is the change in slope from one step to the next. Comparing it with
      // the steepest single step makes the limit independent of the scale of the cost.
      sharpestBend = std::max(sharpestBend, std::abs(profile[i - 1] - 2 * profile[i] + profile[i + 1]));
      // Counts strict local minima inside the profile; its two end points cannot count.
      minima += profile[i] < profile[i - 1] && profile[i] < profile[i + 1];
    }
  }
  EXPECT_LT(sharpestBend, 0.25 * steepest);
  EXPECT_EQ(minima, 1);
  const size_t lowest = size_t(std::min_element(profile.begin(), profile.end()) - profile.begin());
  // Converts the index back to millimetres: index 30 is shift 0, and the limit accepts indices 28
  // to 32.
  EXPECT_NEAR(0.1 * (double(lowest) - 30.0), 0.0, 0.25);
}

TEST_F(FeatureMapsRegistrationTest, ZeroWeightsAndNoOverlap) {
  makeMoving(truePose, Eigen::Matrix4d::Identity());
  const std::vector<float> none(size_t(22 * 20 * 18), 0.0f);
  ClFeatureMapsCost empty(*fixed->mem(), FeatureMapsRegistrationAlgorithm::pixelToWorld(*fixed), *moving->mem(),
                          FeatureMapsRegistrationAlgorithm::pixelToWorld(*moving), none);
  Eigen::VectorXd gradient;
  // The gradient has to be zero rather than the NaN that dividing by a zero sum of weights would
  // give.
  EXPECT_EQ(empty.evaluate(Eigen::VectorXd::Zero(6), &gradient), WorstScore::in(ScoreDirection::Minimised));
  EXPECT_TRUE(gradient.isZero());
  // A registration with nothing to weigh fails and moves nothing.
  auto zeroWeights = std::make_shared<SharedImageSet>();
  zeroWeights->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(22, 20, 18)));
  static_cast<TypedImage<float>&>(*zeroWeights->mem()).fill(0.0f);
  FeatureMapsRegistrationAlgorithm registration(fixed, moving, zeroWeights, movingData);
  const Eigen::Matrix4d before = movingData.matrixToWorld();
  registration.compute();
  EXPECT_EQ(registration.status(), Algorithm::Error);
  EXPECT_TRUE(movingData.matrixToWorld().isApprox(before));
  // Nor do maps that are not numbers (a broken feature model): no result, no candidate.
  auto& map = static_cast<TypedImage<float>&>(*moving->mem());
  // This overwrites the shared map in place, so checks that need real feature values have to come
  // before it. The constructor check at the end depends on the number of voxels alone.
  std::fill(map.pointer(), map.pointer() + map.valueCount(), std::numeric_limits<float>::quiet_NaN());
  FeatureMapsRegistrationAlgorithm broken(fixed, moving, nullptr, movingData);
  broken.compute();
  EXPECT_EQ(broken.status(), Algorithm::Error);
  EXPECT_TRUE(broken.globalSearch().empty());
  EXPECT_TRUE(movingData.matrixToWorld().isApprox(before));
  // Five weights for 7920 moving voxels: a count that does not match is refused on construction,
  // before the weights could be indexed by voxel.
  EXPECT_THROW(ClFeatureMapsCost(*fixed->mem(), Eigen::Matrix4d::Identity(), *moving->mem(),
                                 Eigen::Matrix4d::Identity(), std::vector<float>(5, 1.0f)),
               std::invalid_argument);
}

TEST_F(FeatureMapsRegistrationTest, HostedDeformationGradientMatchesFiniteDifferences) {
  makeMoving(truePose, Eigen::Matrix4d::Identity());
  ShiftAlongX shift;
  ClFeatureMapsCost cost(*fixed->mem(), FeatureMapsRegistrationAlgorithm::pixelToWorld(*fixed), *moving->mem(),
                         FeatureMapsRegistrationAlgorithm::pixelToWorld(*moving), {}, &shift);
  // Six pose parameters followed by the one of the deformation, which therefore sits at index 6.
  ASSERT_EQ(cost.parameterCount(), 7);
  Eigen::VectorXd p = (Eigen::VectorXd(7) << 1, 0.5, -1, 2, 1, -3, 2.5).finished();
  Eigen::VectorXd gradient;
  cost.evaluate(p, &gradient);
  // The difference is taken on the device cost here, not on the double-precision reference, and
  // its rounding error is divided by 2h. Hence a step ten times larger than in the reference test.
  const double h = 1e-2;
  Eigen::VectorXd plus = p, minus = p;
  plus[6] += h;
  minus[6] -= h;
  const double numeric = (cost.evaluate(plus, nullptr) - cost.evaluate(minus, nullptr)) / (2 * h);
  EXPECT_NEAR(gradient[6], numeric, 3e-2 * std::abs(numeric) + 1e-5);
  // A shift of the fixed points along x is a translation of the moving data along -x.
  Eigen::VectorXd asTranslation = p;
  // Moves the whole shift into the first translation parameter, 1 + 2.5 = 3.5, and clears the
  // deformation. The cost has to stay the same, which ties displacementCode to the pose
  // parameters.
  asTranslation[0] += p[6];
  asTranslation[6] = 0.0;
  EXPECT_NEAR(cost.evaluate(p, nullptr), cost.evaluate(asTranslation, nullptr), 1e-4);
}

TEST_F(FeatureMapsRegistrationTest, LocalRegistrationRecoversASmallOffset) {
  makeMoving(truePose, Pose::eulerToMat(Eigen::Vector3d(2.0, -1.5, 1.5), Eigen::Vector3d(2, -1, 1.5)));
  FeatureMapsRegistrationAlgorithm registration(fixed, moving, nullptr, movingData);
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  expectAtTruePose(0.1, 0.2);
  // The registration has to move the feature map along with the data; otherwise a second run would
  // start from a stale map pose.
  EXPECT_TRUE(moving->matrixToWorld().isApprox(movingData.matrixToWorld(), 1e-9));
}

TEST_F(FeatureMapsRegistrationTest, LocalRunStaysWithinItsReachOfTheStart) {
  // The truth 24 mm and 24 degrees away down a smooth cost: the run goes towards it, but each
  // parameter moves at most 10 mm or 10 degrees from where the local run began, however many
  // restarts and levels it takes.
  makeMoving(truePose, Pose::eulerToMat(Eigen::Vector3d(24, -24, 0), Eigen::Vector3d(0, 0, 24)));
  FeatureMapsRegistrationAlgorithm registration(fixed, moving, nullptr, movingData);
  const double before = registration.evaluate(registration.currentParameters(), nullptr);
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  const Eigen::VectorXd& moved = registration.currentParameters();
  EXPECT_LT(registration.evaluate(moved, nullptr), before);
  EXPECT_LE(moved.cwiseAbs().maxCoeff(), 10.0 + 1e-9) << moved.transpose();
  // A lower bound as well, since a run that barely left the start would also satisfy the limit of
  // 10.
  EXPECT_GT(moved.cwiseAbs().maxCoeff(), 5.0) << moved.transpose();
}

TEST_F(FeatureMapsRegistrationTest, LocalRunBringsTogetherStructuresThatDoNotOverlapAtTheStart) {
  // 8 mm and 4 degrees off, blobs of 1.5 mm: at the start no blob of the moving map meets its
  // twin on the fixed map; the first level, against the smoothed fixed map, sees them.
  fixed = featureMap({48, 44, 40}, 2.0, fixedPose, &sharpBlobsAt);
  // Both maps have to come from the same feature function, so the fixed map of SetUp was replaced
  // above, before the registration is constructed.
  makeMoving(truePose, Pose::eulerToMat(Eigen::Vector3d(6, -4, 3.5), Eigen::Vector3d(3, -2, 2)), &sharpBlobsAt);
  FeatureMapsRegistrationAlgorithm registration(fixed, moving, nullptr, movingData);
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  expectAtTruePose(0.3, 0.5);
}

TEST_F(FeatureMapsRegistrationTest, GlobalSearchFindsALargeOffsetAndMovesNothing) {
  // Offsets of 11 mm, 13 and 16 degrees exceed the 10 mm or 10 degrees that a single local run may
  // move a parameter, so the search has to cover more than one start.
  makeMoving(truePose, Pose::eulerToMat(Eigen::Vector3d(-11, 7, 9), Eigen::Vector3d(-13, 9, 16)));
  FeatureMapsRegistrationAlgorithm registration(fixed, moving, nullptr, movingData);
  const Eigen::Matrix4d before = movingData.matrixToWorld();
  const auto candidates = registration.globalSearch();
  ASSERT_FALSE(candidates.empty());
  EXPECT_TRUE(movingData.matrixToWorld().isApprox(before));
  // Candidates come sorted by ascending cost, which is what lets the front one be applied as the
  // best.
  for (size_t i = 1; i < candidates.size(); ++i)
    EXPECT_LE(candidates[i - 1].second, candidates[i].second);
  registration.applyRegistration(candidates.front().first);
  expectAtTruePose(0.5, 0.5);
}

/// A landmark penalty module: pairs of points on the moving data and in the world, as a
/// point-correspondence module keeps them.
class LandmarkModule : public ErrorFunction {
public:
  explicit LandmarkModule(SharedImageSet& moving) : onMoving(&moving), pairs(onMoving, inWorld) {}
  void add(const Eigen::Vector3d& movingWorld, const Eigen::Vector3d& fixedWorld) {
    // Adds one point to each list per call, so the two lists keep the same length and order, and
    // selects each new point through the value its add call returned.
    onMoving.setSelected(onMoving.addWorldPoint(movingWorld), true);
    inWorld.setSelected(inWorld.addPoint(fixedWorld), true);
  }
  void evaluateError(std::vector<double>& errors) override { errors = {pairs.computePairwiseDistances(2)}; }
  // Leaves the value unchanged, so whatever the tests see added to the feature cost comes from
  // setPointCorrespondencesPenalty and not from this module's own penalty.
  double penalize(double value, const std::vector<double>&) override { return value; }

  // The order of these members matters: pairs is built from the two point lists, so they must be
  // declared before it, which also means they are destroyed after it.
  PointsOnImage onMoving;
  PointsOnData inWorld;
  PointCorrespondences pairs;
};

TEST_F(FeatureMapsRegistrationTest, LandmarkPenaltyScalesTheCostWithItsGradientBeyondTheRange) {
  makeMoving(truePose, Eigen::Matrix4d::Identity());
  FeatureMapsRegistrationAlgorithm registration(fixed, moving, nullptr, movingData);
  LandmarkModule module(movingData);
  const Eigen::Vector3d centre = movingData.matrixToWorld().block<3, 1>(0, 3);
  for (const Eigen::Vector3d& offset : {Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, -12, 3), Eigen::Vector3d(-5, 6, -9)})
    module.add(centre + offset, centre + offset + Eigen::Vector3d(6, -2, 3));  // 7 mm apart
  // The module owning the pairs has to be attached with setPenalty first; setting its pairs before
  // that is a logic error.
  EXPECT_THROW(registration.setPointCorrespondencesPenalty(&module.pairs, 4.0, 1.0), std::logic_error);
  registration.setPenalty(&module);
  const Eigen::VectorXd p = (Eigen::VectorXd(6) << 1, -0.5, 2, 3, -2, 4).finished();
  Eigen::VectorXd plain;
  // The baseline is taken with the module attached but no landmark penalty set.
  const double featureCost = registration.evaluate(p, &plain);
  for (double weight : {1.0, 2.0}) {
    SCOPED_TRACE(weight);
    registration.setPointCorrespondencesPenalty(&module.pairs, 4.0, weight);
    Eigen::VectorXd gradient;
    const double distance = registration.landmarkDistance(p, nullptr);
    ASSERT_GT(distance, 4.0);
    // Beyond the range the cost is multiplied by (distance / range)^weight: a distance of 6 with
    // range 4 gives 1.5 at weight 1 and 2.25 at weight 2. The distance is the one at p, not at the
    // current pose, and the assertion above makes sure this branch applies.
    EXPECT_NEAR(registration.evaluate(p, &gradient), featureCost * std::pow(distance / 4.0, weight), 1e-9 * featureCost);
    for (int k = 0; k < 6; ++k) {
      const double h = 1e-3;
      Eigen::VectorXd plus = p, minus = p;
      plus[k] += h;
      minus[k] -= h;
      // The penalised cost is a product, so its gradient has a term for the changing feature cost
      // and one for the changing distance. The difference exposes either one missing.
      const double numeric = (registration.evaluate(plus, nullptr) - registration.evaluate(minus, nullptr)) / (2 * h);
      EXPECT_NEAR(gradient[k], numeric, 2e-2 * std::abs(numeric) + 1e-4) << "parameter " << k;
    }
  }
  // Within the range the landmarks cost nothing.
  registration.setPointCorrespondencesPenalty(&module.pairs, 50.0, 1.0);
  Eigen::VectorXd within;
  // Exact equality: within the range the factor is 1 and must leave no rounding behind.
  EXPECT_EQ(registration.evaluate(p, &within), featureCost);
  EXPECT_TRUE(within.isApprox(plain));
}

TEST_F(FeatureMapsRegistrationTest, LandmarksThatDisagreePullTheResultTowardThem) {
  makeMoving(truePose, Eigen::Matrix4d::Identity());
  // Maps of two modalities never match exactly: a residual that no pose removes, which the
  // multiplicative penalty scales.
  auto& map = static_cast<TypedImage<float>&>(*moving->mem());
  // Steps by two to raise channel 0 alone, as the channels are interleaved. The resulting squared
  // difference of about 0.04 is needed: a cost near zero at the true pose would stay near zero
  // under any factor, and the landmarks could not pull.
  for (size_t i = 0; i < map.valueCount(); i += 2)
    map.pointer()[i] += 0.2f;
  FeatureMapsRegistrationAlgorithm registration(fixed, moving, nullptr, movingData);
  LandmarkModule module(movingData);
  const Eigen::Vector3d centre = movingData.matrixToWorld().block<3, 1>(0, 3);
  const Eigen::Vector3d disagreement(8, 0, 0);
  for (const Eigen::Vector3d& offset : {Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, -12, 3), Eigen::Vector3d(-5, 6, -9)})
    module.add(centre + offset, centre + offset + disagreement);
  registration.setPenalty(&module);
  // At the true pose each pair is 8 mm apart, four times the range, so the penalty acts from the
  // start.
  registration.setPointCorrespondencesPenalty(&module.pairs, 2.0, 1.0);
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  // The feature maps alone stay at the true pose; the landmarks draw the data along +x.
  const Eigen::Vector3d moved = movingData.matrixToWorld().block<3, 1>(0, 3) - trueMovingPose.block<3, 1>(0, 3);
  // Projecting on the unit vector gives the signed distance moved towards the landmarks, which
  // must exceed 1 mm; moving away would be negative.
  EXPECT_GT(moved.dot(disagreement.normalized()), 1.0);
  EXPECT_LT(module.pairs.computePairwiseDistances(2), 7.0);
}

TEST_F(FeatureMapsRegistrationTest, LandmarkPenaltyNeverOutlivesItsModule) {
  makeMoving(truePose, Eigen::Matrix4d::Identity());
  FeatureMapsRegistrationAlgorithm registration(fixed, moving, nullptr, movingData);
  const Eigen::VectorXd p = (Eigen::VectorXd(6) << 1, -0.5, 2, 3, -2, 4).finished();
  const double featureCost = registration.evaluate(p, nullptr);
  {
    // The inner scope destroys the module while the registration lives on, still holding pointers
    // to it and to its pairs unless they are cleared.
    LandmarkModule module(movingData);
    module.add(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, 0, 0));
    registration.setPenalty(&module);
    registration.setPointCorrespondencesPenalty(&module.pairs, 1.0, 1.0);
    EXPECT_GT(registration.evaluate(p, nullptr), featureCost);
  }
  EXPECT_EQ(registration.penalty(), nullptr);
  EXPECT_EQ(registration.pointCorrespondencesPenalty(), nullptr);
  // Evaluating again shows that the pairs are really no longer used, and the cost returns exactly
  // to the value without a penalty.
  EXPECT_EQ(registration.evaluate(p, nullptr), featureCost);
  // A module that attaches elsewhere takes its pairs along.
  LandmarkModule first(movingData), second(movingData);
  registration.setPenalty(&first);
  registration.setPointCorrespondencesPenalty(&first.pairs, 1.0, 1.0);
  // Attaching the second module detaches the first, whose pairs must go too even though they are
  // still alive.
  registration.setPenalty(&second);
  EXPECT_EQ(registration.pointCorrespondencesPenalty(), nullptr);
  // The registration going first leaves the module with no consumer to call.
  auto shortLived = std::make_unique<FeatureMapsRegistrationAlgorithm>(fixed, moving, nullptr, movingData);
  shortLived->setPenalty(&first);
  // The first module has already lost the longer-lived registration to the second one, so this was
  // its last consumer and the list must now be empty.
  shortLived.reset();
  EXPECT_FALSE(first.isPenaltyOf(nullptr));
  EXPECT_EQ(first.consumers().size(), 0u);
}

}  // namespace
}  // namespace Velkaron
