/*
 * Builds a labelled test cube by evaluating one analytic shape function at each voxel centre. The
 * shapes are set in fractions of the cube, so the resolution changes without moving them.
 */
#include "us/simulation/LabelPhantom.h"

#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

namespace Velkaron::US {

namespace {

/// The label at a point given in fractions of the cube (0..1 along each axis; y grows
/// downwards from the top face).
uint8_t labelAt(const Eigen::Vector3d& p) {
  // The first match wins, so the vessel has to be tested before the liver, whose ellipsoid
  // encloses its axis at mid-cube.
  if (p.y() < 0.1)
    return 0;
  const Eigen::Vector2d acrossBone(p.y() - 0.85, p.z() - 0.5);
  if (acrossBone.norm() < 0.08)
    return 4;
  const Eigen::Vector2d acrossVessel(p.y() - 0.45, p.z() - 0.55);
  if (acrossVessel.norm() < 0.05)
    return 3;
  const Eigen::Vector3d inLiver((p.x() - 0.5) / 0.35, (p.y() - 0.45) / 0.2, (p.z() - 0.5) / 0.3);
  if (inLiver.norm() < 1.0)
    return 2;
  return 1;
}

}  // namespace

std::unique_ptr<SharedImageSet> LabelPhantom::create(int size, double spacing) {
  auto image = std::make_unique<TypedImage<uint8_t>>(size, size, size, 1);
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  // Adding 0.5 samples the voxel centre: at size 10, y = 0 gives 0.05 (background) and y = 1 gives
  // 0.15 (tissue).
  for (int z = 0; z < size; ++z)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        image->at(x, y, z) = labelAt((Eigen::Vector3d(x, y, z).array() + 0.5) / size);
  auto labels = std::make_unique<SharedImageSet>();
  labels->setName("Label phantom");
  labels->setModality(Data::Modality::Label);
  labels->add(std::make_shared<SharedImage>(std::move(image)));
  auto* names = labels->components().getOrCreate<LabelDataComponent>();
  const char* const labelNames[] = {"Background", "Soft Tissue", "Liver", "Vessel", "Bone"};
  // The position in labelNames must equal the value labelAt() returns.
  for (int value = 0; value < 5; ++value)
    names->setLabel(value, labelNames[value]);
  return labels;
}

}  // namespace Velkaron::US
