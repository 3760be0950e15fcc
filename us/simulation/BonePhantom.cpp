#include "us/simulation/BonePhantom.h"

#include "sdk/core/Random.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/simulation/AcousticParametersDataComponent.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

/// One solid of the phantom, in the x-y cross-section, shifted in depth by `elevationSlope`
/// per millimetre of z: either a slab under a parabola (top y = y0 + slope (x - x0) +
/// curvature (x - x0)², from x0 + left to x0 + right, `thickness` deep) or an ellipse.
struct BonePhantom::Shape {
  enum class Kind { Slab, Ellipse } kind = Kind::Slab;
  uint8_t label = Bone;
  double x0 = 0, y0 = 0;
  double slope = 0, curvature = 0, left = 0, right = 0, thickness = 0;
  double radiusX = 0, radiusY = 0;
  double elevationSlope = 0;

  bool contains(double x, double y, double z) const {
    const double dy = y - (y0 + elevationSlope * z);
    const double dx = x - x0;
    if (kind == Kind::Ellipse)
      return (dx * dx) / (radiusX * radiusX) + (dy * dy) / (radiusY * radiusY) <= 1.0;
    if (dx < left || dx > right)
      return false;
    const double top = slope * dx + curvature * dx * dx;
    return dy >= top && dy <= top + thickness;
  }
};

namespace {

using Shape = BonePhantom::Shape;

std::unique_ptr<Shape> slab(double x0, double y0, double left, double right, double slope, double curvature,
                            double thickness, double elevationSlope, uint8_t label = BonePhantom::Bone) {
  auto s = std::make_unique<Shape>();
  s->x0 = x0;
  s->y0 = y0;
  s->left = left;
  s->right = right;
  s->slope = slope;
  s->curvature = curvature;
  s->thickness = thickness;
  s->elevationSlope = elevationSlope;
  s->label = label;
  return s;
}

std::unique_ptr<Shape> ellipse(double x0, double y0, double rx, double ry, double elevationSlope, uint8_t label) {
  auto s = std::make_unique<Shape>();
  s->kind = Shape::Kind::Ellipse;
  s->x0 = x0;
  s->y0 = y0;
  s->radiusX = rx;
  s->radiusY = ry;
  s->elevationSlope = elevationSlope;
  s->label = label;
  return s;
}

// A vertebral arch seen from behind: the spinous process on top, the laminae falling away to
// both sides, the transverse processes deeper and further out.
void addVertebra(std::vector<std::unique_ptr<Shape>>& bones, Random::Generator& random, double x0, double y0,
                 double elevationSlope) {
  const double halfWidth = random.getUniformReal(1.5, 3.5);
  bones.push_back(slab(x0, y0, -halfWidth, halfWidth, 0, random.getUniformReal(0.0, 0.15), 18, elevationSlope));
  const double laminaLength = random.getUniformReal(8, 16);
  const double laminaDrop = random.getUniformReal(3, 9);
  const double laminaSlope = laminaDrop / laminaLength;
  const double transverseDepth = y0 + laminaDrop + random.getUniformReal(3, 8);
  const double transverseLength = random.getUniformReal(6, 14);
  for (double side : {-1.0, 1.0}) {
    const double start = side * halfWidth;
    const double end = side * (halfWidth + laminaLength);
    // The lamina starts a little below the process's top and falls outwards.
    const double top = y0 + random.getUniformReal(1.0, 4.0);
    bones.push_back(slab(x0 + start, top, std::min(0.0, end - start), std::max(0.0, end - start),
                         side * laminaSlope, 0, random.getUniformReal(2.5, 4.5), elevationSlope));
    const double outer = end + side * transverseLength;
    bones.push_back(slab(x0 + end, transverseDepth, std::min(0.0, outer - end), std::max(0.0, outer - end),
                         side * random.getUniformReal(-0.1, 0.25), 0, random.getUniformReal(3, 5), elevationSlope));
  }
}

void addBone(std::vector<std::unique_ptr<Shape>>& bones, Random::Generator& random, const BonePhantom::Options& o,
             double x0) {
  const double y0 = random.getUniformReal(o.minBoneDepth, o.maxBoneDepth);
  const double elevationSlope = random.getUniformReal(-0.25, 0.25);
  const int kind = int(random.getUniformReal(0, 4));
  const double halfLength = random.getUniformReal(8, 30);
  switch (kind) {
  case 0:  // a vertebra-like arch
    addVertebra(bones, random, x0, y0, elevationSlope);
    break;
  case 1:  // a flat plate, tilted up to about 30 degrees
    bones.push_back(slab(x0, y0, -halfLength, halfLength, random.getUniformReal(-0.55, 0.55), 0,
                         random.getUniformReal(2, 8), elevationSlope));
    break;
  case 2: {  // a curved plate (a rib's or a skull's arc), convex or concave towards the probe
    const double radius = random.getUniformReal(15, 80);
    const double sign = random.getUniformReal(0, 1) < 0.7 ? 1.0 : -1.0;
    bones.push_back(slab(x0, y0, -halfLength, halfLength, random.getUniformReal(-0.3, 0.3), sign / (2 * radius),
                         random.getUniformReal(2, 6), elevationSlope));
    break;
  }
  default: {  // a round long bone or rib in cross-section
    const double rx = random.getUniformReal(3, 12);
    bones.push_back(ellipse(x0, y0 + rx, rx, rx * random.getUniformReal(0.6, 1.0), elevationSlope, BonePhantom::Bone));
    break;
  }
  }
}

}  // namespace

BonePhantom::BonePhantom(uint64_t seed, const Options& options) : m_options(options), m_seed(seed) {
  Random::Generator random(seed * 7919 + 17);
  const double halfWidth = options.width / 2;
  m_fatDepth = random.getUniformReal(1.5, 8.0);
  m_fatWave = random.getUniformReal(0.0, 1.5);
  m_fatWavelength = random.getUniformReal(15, 60);

  const int boneCount = 1 + int(random.getUniformReal(0, 2.6));
  for (int b = 0; b < boneCount; ++b) {
    const double x0 = random.getUniformReal(-halfWidth * 0.6, halfWidth * 0.6);
    addBone(m_bones, random, options, x0);
  }
  // Fascia: long sheets, the bright lines with tissue beneath that must not count as bone; some
  // stacked a few millimetres apart, as layered muscle shows them.
  const int fasciaCount = 1 + int(random.getUniformReal(0, 5));
  for (int f = 0; f < fasciaCount; ++f) {
    const double y0 = random.getUniformReal(m_fatDepth + 2, options.maxBoneDepth + 5);
    const double x0 = random.getUniformReal(-halfWidth / 2, halfWidth / 2);
    const double right = options.width * random.getUniformReal(0.3, 1.0);
    const double slope = random.getUniformReal(-0.2, 0.2), curvature = random.getUniformReal(-0.004, 0.004);
    const double elevationSlope = random.getUniformReal(-0.1, 0.1);
    const int layers = random.getUniformReal(0, 1) < 0.4 ? 2 + int(random.getUniformReal(0, 3)) : 1;
    const double gap = random.getUniformReal(1.5, 4.0);
    for (int layer = 0; layer < layers; ++layer)
      m_fascia.push_back(slab(x0, y0 + layer * gap, -options.width, right, slope, curvature,
                              random.getUniformReal(0.4, 2.0), elevationSlope, Fascia));
  }
  const int vesselCount = int(random.getUniformReal(0, 3));
  for (int v = 0; v < vesselCount; ++v) {
    const double r = random.getUniformReal(1.5, 6);
    m_vessels.push_back(ellipse(random.getUniformReal(-halfWidth, halfWidth),
                                random.getUniformReal(m_fatDepth + r, options.maxBoneDepth), r * random.getUniformReal(1, 2),
                                r, 0, random.getUniformReal(0, 1) < 0.6 ? Blood : Water));
  }
  // Half the phantoms have fascia as weak as fat against muscle, half fascia that echo nearly
  // as brightly as bone; bone echoes from faintly to strongly, and shadows always.
  m_fasciaImpedance = random.getUniformReal(0, 1) < 0.5 ? 132300 : random.getUniformReal(300000, 650000);
  m_boneImpedance = random.getUniformReal(350000, 780000);
}

BonePhantom::~BonePhantom() = default;
BonePhantom::BonePhantom(BonePhantom&&) noexcept = default;
BonePhantom& BonePhantom::operator=(BonePhantom&&) noexcept = default;

bool BonePhantom::isBone(const Eigen::Vector3d& p) const {
  return std::any_of(m_bones.begin(), m_bones.end(), [&](const auto& s) { return s->contains(p.x(), p.y(), p.z()); });
}

uint8_t BonePhantom::labelAt(const Eigen::Vector3d& p) const {
  if (isBone(p))
    return Bone;
  for (const auto& shapes : {&m_vessels, &m_fascia})
    for (const auto& s : *shapes)
      if (s->contains(p.x(), p.y(), p.z()))
        return s->label;
  const double fatBottom = m_fatDepth + m_fatWave * std::sin(2 * M_PI * p.x() / m_fatWavelength + double(m_seed % 7));
  if (p.y() < 0.8)
    return SoftTissue;  // the skin
  return p.y() < fatBottom ? Fat : Muscle;
}

namespace {

template <typename T, typename ValueOf>
std::unique_ptr<SharedImageSet> rasterise(const BonePhantom& phantom, double spacing, ValueOf valueOf) {
  const auto& o = phantom.options();
  const Eigen::Vector3i size((Eigen::Vector3d(o.width, o.depth, o.thickness) / spacing).array().ceil().cast<int>());
  auto image = std::make_unique<TypedImage<T>>(size.x(), size.y(), size.z(), 1);
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
#pragma omp parallel for
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        const Eigen::Vector3d p = (Eigen::Vector3d(x, y, z) - (size.cast<double>().array() - 1).matrix() / 2) * spacing +
                                  Eigen::Vector3d(0, o.depth / 2, 0);
        image->at(x, y, z) = valueOf(p, x, y, z);
      }
  auto set = std::make_unique<SharedImageSet>();
  auto shared = std::make_shared<SharedImage>(std::move(image));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(1, 3) = o.depth / 2;
  shared->setMatrix(pose);
  set->add(shared);
  return set;
}

}  // namespace

std::unique_ptr<SharedImageSet> BonePhantom::labelMap(double spacing) const {
  auto set = rasterise<uint8_t>(*this, spacing, [this](const Eigen::Vector3d& p, int, int, int) { return labelAt(p); });
  set->setName("Bone phantom");
  set->setModality(Data::Modality::Label);
  auto* names = set->components().getOrCreate<LabelDataComponent>();
  // Names the hybrid simulation maps to its media: muscle as myocardium, fascia as thin sheets
  // of fat between the muscles (a line that reflects without shadowing), vessel lumens and
  // cysts as the echo-free background.
  const char* const mediumNames[] = {"Soft Tissue", "Fat",        "Myocardium (muscle)", "Bone",
                                     "Fascia (fat)", "Lumen (background)", "Cyst (background)"};
  for (int value = 0; value < 7; ++value)
    names->setLabel(value, mediumNames[value]);
  // This phantom's reflectivities: the fascia as a medium of their own (liver's, which the
  // phantom has not), with little attenuation so that tissue beneath them stays visible.
  auto* acoustic = set->components().getOrCreate<AcousticParametersDataComponent>();
  acoustic->setAcousticParameters(Fascia, AcousticTissueParameters(Medium::Liver, "Fascia", 1540.0f,
                                                                   float(m_fasciaImpedance), 0.5f));
  const AcousticTissueParameters bone(Medium::Bone);
  acoustic->setAcousticParameters(Bone, AcousticTissueParameters(Medium::Bone, "Bone", bone.speedOfSound,
                                                                 float(m_boneImpedance), bone.attenuation));
  return set;
}

std::unique_ptr<SharedImageSet> BonePhantom::densityVolume(double spacing) const {
  // A CT as scanners store one: int16 Hounsfield units, which the GL simulation reads as such.
  // Tissue is textured by a hash of the voxel so that there is structure to scatter from; bone
  // is dense and uneven.
  // Fascia and bone are denser the more strongly they reflect in this phantom.
  const double fascia = 80 + (m_fasciaImpedance - 132300) / 1000;
  const double bone = 1000 - (612000 - m_boneImpedance) / 700;
  const double base[] = {40, -100, 50, bone, fascia, 40, 0};
  const double texture[] = {20, 15, 25, 300, 30, 5, 3};
  auto set = rasterise<int16_t>(*this, spacing, [&](const Eigen::Vector3d& p, int x, int y, int z) {
    const uint8_t label = labelAt(p);
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u ^ uint32_t(m_seed);
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    const double unit = double(h ^ (h >> 15)) / 4294967295.0;
    return int16_t(std::clamp(base[label] + texture[label] * (2 * unit - 1), -1024.0, 3071.0));
  });
  set->setName("Bone phantom density");
  set->setModality(Data::Modality::CT);
  return set;
}

}  // namespace Velkaron::US
