/*
 * These tests check how deformations are attached to single frames of an image set, and how a
 * posed image maps world positions to texture coordinates. A minimal deformation stands in for a
 * real one, since the set only has to store, return and drop the pointers.
 */
#include "sdk/lib/Deformation.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

// A fixed shift of 1 along x. setIdentity() does nothing, which agrees with isIdentity() returning
// false at all times.
class ConstantShiftDeformation : public Deformation {
public:
  ConstantShiftDeformation() : Deformation("Test/Shift.glh") {}
  std::unique_ptr<Deformation> clone() const override { return std::make_unique<ConstantShiftDeformation>(); }
  Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return Eigen::Vector3d(1, 0, 0); }
  bool isIdentity() const override { return false; }
  void setIdentity() override {}
  int setIncludeArguments(GL::Program&, const SharedImage*, const std::string&) override { return 0; }
  int dimension() const override { return 2; }
  std::string id() const override { return "ConstantShift"; }
};

std::unique_ptr<SharedImageSet> framesForDeformation(int count) {
  auto set = std::make_unique<SharedImageSet>();
  for (int k = 0; k < count; ++k)
    set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 3)));
  return set;
}

TEST(ImageSetDeformationTest, FramesCarryTheirOwnDeformationAndCopiesNone) {
  auto set = framesForDeformation(3);
  const auto shared = std::make_shared<ConstantShiftDeformation>();
  // Frames 0 and 2 share one object while frame 1 has none, so removing frame 1 shows whether the
  // remaining deformation moves along to index 1.
  set->setDeformation(shared, 0);
  set->setDeformation(shared, 2);
  EXPECT_EQ(set->deformation(0), shared);
  EXPECT_EQ(set->deformation(1), nullptr);
  set->remove(1);
  EXPECT_EQ(set->deformation(1), shared);  // follows its frame
  // A cloned set starts without deformations, so it does not share this object with the original.
  EXPECT_EQ(set->clone()->deformation(0), nullptr);
  EXPECT_THROW(set->setDeformation(shared, 5), std::out_of_range);
  // Reading from an empty set gives null, whereas setting at a missing index throws.
  EXPECT_EQ(SharedImageSet().deformation(-1), nullptr);

  int heard = 0;
  // The lambda counts by reference and the count is read right after the call, so listeners must
  // run before notifyListeners() returns.
  shared->signalChanged.connect([&](DeformationEvent e) { heard += e.deformation == shared.get() ? 1 : 0; });
  shared->notifyListeners({shared.get(), 0});
  EXPECT_EQ(heard, 1);
}

TEST(ImageSetDeformationTest, WorldToTextureMapsTheImageCornersToZeroAndOne) {
  auto image = std::make_unique<TypedImage<float>>(10, 20, 5);
  image->setSpacing(Eigen::Vector3d(2, 1, 4), true);  // 20 x 20 x 20 mm
  SharedImage shared(std::move(image));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // The pose puts the image centre at (100, 0, -5). With 10 mm to each side the corners are (90,
  // -10, -15) and (110, 10, 5), which must become texture 0 and 1.
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(100, 0, -5);
  shared.setMatrix(pose);
  const Eigen::Matrix4d w = shared.worldToTextureMatrix();
  EXPECT_TRUE((w * Eigen::Vector4d(90, -10, -15, 1)).isApprox(Eigen::Vector4d(0, 0, 0, 1)));
  EXPECT_TRUE((w * Eigen::Vector4d(110, 10, 5, 1)).isApprox(Eigen::Vector4d(1, 1, 1, 1)));
  EXPECT_TRUE((w * Eigen::Vector4d(100, 0, -5, 1)).isApprox(Eigen::Vector4d(0.5, 0.5, 0.5, 1)));
}

}  // namespace
