/*
 * Registers a synthetic CT volume with an ultrasound-like volume computed from the same analytic
 * function, so the right alignment is known before anything is optimised. ct() gives the intensity
 * at a point, ctSet() and ultrasoundSet() sample it on two grids, and the first test displaces one
 * volume and expects the registration to bring it back. The second test drives the parametric part
 * directly: parameter counts, the effect of single parameters, a penalty, and settings read from
 * nested properties. Its steps share the ultrasound set, so what one step leaves on it is still
 * there for the later steps that use it.
 */
#include "sdk/reg/ImageRegistration.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/ParametricImageRegistration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace Velkaron;

namespace {

// Waves of a different frequency along each axis plus a blob centred off the origin at (3, -2, 1),
// so that shifts and turns about any axis change the picture. The blob adds 90 at its centre and
// 90 / e, about 33, at a distance of sqrt(40), about 6.3 mm.
double ct(const Eigen::Vector3d& p) {
  return 100.0 + 40.0 * std::sin(0.25 * p.x() + 0.3) * std::cos(0.2 * p.y()) + 25.0 * std::sin(0.3 * p.z()) +
         90.0 * std::exp(-(p - Eigen::Vector3d(3, -2, 1)).squaredNorm() / 40.0);
}

std::unique_ptr<SharedImageSet> ctSet() {
  auto image = std::make_unique<TypedImage<float>>(44, 44, 44);
  image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  // Each voxel takes the function at its image coordinates, not at its index, so the CT and the
  // coarser ultrasound sample one and the same function in mm.
  for (int z = 0; z < 44; ++z)
    for (int y = 0; y < 44; ++y)
      for (int x = 0; x < 44; ++x)
        image->at(x, y, z) = static_cast<float>(ct(image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z))));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

/// An ultrasound-like view of the CT's centre on a coarser grid: intensity mixed with the
/// gradient magnitude, as LC2 models ultrasound.
std::unique_ptr<SharedImageSet> ultrasoundSet() {
  // 16 voxels of 1.5 mm span 24 mm against the CT's 44 mm, so a displacement of a few mm still
  // leaves the ultrasound covered by CT data.
  auto image = std::make_unique<TypedImage<float>>(16, 16, 16);
  image->setSpacing(Eigen::Vector3d(1.5, 1.5, 1.5), true);
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const Eigen::Vector3d p = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        Eigen::Vector3d g;
        for (int k = 0; k < 3; ++k) {
          Eigen::Vector3d e = Eigen::Vector3d::Zero();
          // Half a mm to each side puts the two points 1 mm apart, so their difference is already
          // the derivative per mm and needs no division.
          e[k] = 0.5;
          g[k] = (ct(p + e) - ct(p - e));
        }
        // Linear in intensity and gradient magnitude, the very form that the LC2 fit can
        // reproduce, so the similarity comes close to 1 at the true pose.
        image->at(x, y, z) = static_cast<float>(0.3 * ct(p) + 1.5 * g.norm() + 5.0);
      }
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

/// A penalty that halves the value whenever the ultrasound's x translation exceeds 1 mm.
class ShiftPenalty : public ErrorFunction {
public:
  explicit ShiftPenalty(const SharedImageSet& moving) : m_moving(moving) {}
  // Entry (0, 3) of the pose is the x translation. It is read from the set when called, so it
  // belongs to the pose being tried at that moment.
  void evaluateError(std::vector<double>& errors) override { errors = {m_moving.matrix(-1)(0, 3)}; }
  double penalize(double value, const std::vector<double>& errors) override {
    // One error against one threshold of 1. The test below expects a factor of 0.25 for an x
    // translation of 4 mm.
    return value * errorsToMultPenalty(errors, {1.0});
  }

private:
  // Held by reference only, so the set must outlive the penalty.
  const SharedImageSet& m_moving;
};

// Translation and rotation are bounded separately, because mm and degrees cannot share one
// tolerance.
void expectPose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double mm, double degrees) {
  double t = 0, r = 0;
  Pose::distance(a, b, t, r, nullptr, false);
  EXPECT_LT(t, mm);
  EXPECT_LT(r, degrees);
}

}  // namespace

TEST(ImageRegistration, RecoversARigidOffsetOfEitherVolume) {
  // The one flag picks both the volume displaced here and the volume the registration may move, so
  // the displaced one has to come back to its own start.
  for (const bool moveImage2 : {false, true}) {
    SCOPED_TRACE(moveImage2 ? "CT moves" : "ultrasound moves");
    std::unique_ptr<SharedImageSet> fixedCt = ctSet(), us = ultrasoundSet();
    SharedImageSet& moving = moveImage2 ? *fixedCt : *us;
    const Eigen::Matrix4d truth = moving.matrix(-1);
    // Multiplied from the left, the offset acts in world coordinates: a shift of about 2.7 mm and
    // turns of 3, -2 and 2 degrees, well outside the tolerances checked at the end.
    moving.setMatrixToWorld(Pose::eulerToMat(Eigen::Vector3d(2.0, -1.5, 1.0), Eigen::Vector3d(3, -2, 2)) * truth);
    ImageRegistration reg(us.get(), fixedCt.get(), ImageRegistration::ModelLinear, moveImage2);
    reg.parametric()->similarityMeasure().useGPU = false;
    reg.parametric()->similarityMeasure().patchSize = 2;
    reg.setPreprocessingOptions(ImageRegistration::PreprocessingIgnoreZeros);
    // The first argument is the number of parameters and has to match the model: six for a linear
    // one that is not affine.
    auto optimizer = std::make_shared<OptimizerNL>(6, 34);
    optimizer->setTolerance(0.01);
    optimizer->setStepSize(2.0);
    reg.setOptimizer(optimizer);
    reg.compute();
    EXPECT_EQ(reg.status(), 0);
    expectPose(moving.matrix(-1), truth, 0.3, 0.3);
    EXPECT_GT(optimizer->bestValue(), 0.95);
  }
}

TEST(ImageRegistration, ModelsParametersPenaltyAndConfiguration) {
  std::unique_ptr<SharedImageSet> fixedCt = ctSet(), us = ultrasoundSet();
  ImageRegistration rigid(us.get(), fixedCt.get(), ImageRegistration::ModelLinear, false);
  EXPECT_EQ(rigid.parametric()->numberOfParameters(), 6);
  rigid.parametric()->setAffine(true);
  EXPECT_EQ(rigid.parametric()->numberOfParameters(), 12);
  ImageRegistration gated(us.get(), fixedCt.get(), ImageRegistration::ModelLinearGated, false);
  EXPECT_EQ(gated.parametric()->numberOfParameters(), 7);
  ImageRegistration deformable(us.get(), fixedCt.get(), ImageRegistration::ModelDeformable, false);
  EXPECT_EQ(deformable.parametric()->numberOfParameters(), 0);  // no deformation, linear off
  // 5 names no model, and the constructor itself has to refuse it.
  EXPECT_THROW(ImageRegistration(us.get(), fixedCt.get(), 5, false), std::invalid_argument);

  // Affine entries: scale in percent, shear in hundredths, about the reference frame.
  ParametricImageRegistration& p = *rigid.parametric();
  p.setReferenceFrame(Pose::eulerToMat(Eigen::Vector3d(-5, 0, 0), Eigen::Vector3d::Zero()));
  p.begin();
  // Entry 6 is the x scale: 10 percent makes a factor of 1.1. About the centre at 5 the origin
  // goes to 5 + 1.1 * (0 - 5) = -0.5.
  const double x[12] = {0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0};
  p.apply(12, x);
  // A point at the reference centre (5, 0, 0) stays; the image origin moves by -0.5 in x.
  EXPECT_NEAR(us->matrix(-1)(0, 0), 1.1, 1e-12);
  EXPECT_NEAR(us->matrix(-1)(0, 3), -0.5, 1e-12);

  // Gating offset in percent of a cycle.
  us->components().add(std::make_unique<GatingMetadata>(std::vector<double>{0.1}, 0.2));
  ParametricImageRegistration& g = *gated.parametric();
  g.begin();
  // The seventh value follows the six rigid ones: 5 percent is 0.05, added to the 0.2 that the
  // metadata started with.
  const double y[7] = {0, 0, 0, 0, 0, 0, 5};
  g.apply(7, y);
  EXPECT_NEAR(us->components().get<GatingMetadata>()->offset(), 0.25, 1e-12);

  // The penalty multiplies the similarity and its errors reach the optimiser.
  std::unique_ptr<SharedImageSet> us2 = ultrasoundSet();
  ImageRegistration penalised(us2.get(), fixedCt.get(), ImageRegistration::ModelLinear, false);
  penalised.parametric()->similarityMeasure().useGPU = false;
  ShiftPenalty penalty(*us2);
  penalised.parametric()->setPenalty(&penalty);
  penalised.parametric()->begin();
  // A shift of 0.5 mm stays below the penalty's threshold of 1, so this value is the plain
  // similarity. The lambda keeps its array apart from the one of the same name below.
  const double unpenalised = [&] {
    const double shift[6] = {0.5, 0, 0, 0, 0, 0};
    return penalised.parametric()->evaluate(6, shift, nullptr);
  }();
  const double shift[6] = {4.0, 0, 0, 0, 0, 0};
  const double far = penalised.parametric()->evaluate(6, shift, nullptr);
  penalised.parametric()->setPenalty(nullptr);
  // The same shift is evaluated again, now without the penalty. Parameters count from the state at
  // begin() and do not add up over calls, so the two values differ by the penalty's factor alone.
  EXPECT_NEAR(penalised.parametric()->evaluate(6, shift, nullptr) * 0.25, far, 1e-9);
  EXPECT_GT(unpenalised, far);

  // An "Optimizer" block below a child block gives a configured optimiser.
  Properties settings("Registration Algorithm");
  Properties* child = settings.addSubProperties("ImageRegistration");
  Properties* block = child->addSubProperties("Optimizer");
  block->setParam("maxEval", 17);
  block->setParam("algorithm", 0);
  // This block hangs directly below the top level, unlike the optimiser's, which sits one level
  // deeper.
  Properties* measure = settings.addSubProperties("SimilarityMeasure");
  measure->setParam("patchSize", 5);
  ImageRegistration configured(us.get(), fixedCt.get(), ImageRegistration::ModelLinear, false);
  configured.configure(&settings);
  // Stops the test here on failure, since the next lines dereference the optimiser.
  ASSERT_NE(configured.optimizer(), nullptr);
  EXPECT_EQ(configured.optimizer()->maxEval(), 17);
  EXPECT_EQ(dynamic_cast<OptimizerNL*>(configured.optimizer())->algorithm(), 0);
  EXPECT_EQ(configured.parametric()->similarityMeasure().patchSize.value(), 5);
}
