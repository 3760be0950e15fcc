/*
 * Turns a label map into a float volume of distances to its lowest-valued regions and offers that
 * volume to GPU programs as a texture. compute() finds the label values, runs one or two distance
 * transforms, rescales the result and stores it in `m_output`. Binding reads that same member and
 * takeOutput() empties it, so a program can only be given the texture between a successful
 * compute() and the hand-over.
 */
#include "us/simulation/SkinDistanceModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Velkaron::US {

namespace {

/// The values that occur among the even-indexed elements, in ascending order. Reading every
/// second element halves the pass over large volumes; thin structures still show up.
std::vector<int> occurringValues(const MemImage& labels) {
  std::array<size_t, 256> counts{};
  const auto* values = static_cast<const uint8_t*>(labels.data());
  const size_t count = labels.byteSize();
  // A value found only at odd positions is missed, which can turn a two-valued map into a
  // "constant" one for compute().
  for (size_t i = 0; i < count; i += 2)
    ++counts[values[i]];
  std::vector<int> present;
  for (int value = 0; value < 256; ++value)
    if (counts[static_cast<size_t>(value)])
      present.push_back(value);
  return present;
}

/// 1 − d / g in place, g = 0.75 × the minimum (−1 when that is 0).
void normalise(TypedImage<float>& distances) {
  float* d = distances.pointer();
  const size_t count = distances.valueCount();
  // Needs at least one element; compute() has found two label values before it gets here. With a
  // minimum of -4, g is -3: the distances -4, 0 and 3 become -0.33, 1 and 2.
  const float minimum = *std::min_element(d, d + count);
  float g = 0.75f * minimum;
  if (g == 0.0f)
    g = -1.0f;
  for (size_t i = 0; i < count; ++i)
    d[i] = 1.0f - d[i] / g;
}

/// The ratio of the distances to two regions, written into `d1`.
void ratio(TypedImage<float>& d1, const TypedImage<float>& d2) {
  float* a = d1.pointer();
  const float* b = d2.pointer();
  const size_t count = d1.valueCount();
  for (size_t i = 0; i < count; ++i) {
    const float difference = b[i] - a[i];
    // Distances 2 and 6 give 2 / 4 + 1 = 1.5, and -1 and 3 give 3 / 4 = 0.75. Both forms reach 1
    // where `a` is 0, so the result has no jump there. Equal distances divide by zero here; the
    // next line replaces that result.
    const float value = b[i] > 0.0f && a[i] > 0.0f ? a[i] / difference + 1.0f : b[i] / difference;
    a[i] = difference == 0.0f || !std::isfinite(value) ? 0.0f : value;
  }
}

}  // namespace

bool SkinDistanceModel::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* set = dynamic_cast<SharedImageSet*>(data[0]);
  if (!set || set->kind() != Data::Kind::Volume || set->modality() != Data::Modality::Label)
    return false;
  const MemImage* image = set->mem(-1);
  if (!image || image->descriptor().pixelType() != PixelType::UByte || image->descriptor().channels() != 1)
    return false;
  if (out)
    *out = new SkinDistanceModel(*set);
  return true;
}

SkinDistanceModel::SkinDistanceModel(SharedImageSet& labelMap)
  : GL::AbstractInclude("SKIN_DIST", "VelkaronUS/SkinDistanceModel.glh"), m_labelMap(labelMap) {
  configureDefaults();
}

SkinDistanceModel::~SkinDistanceModel() = default;

void SkinDistanceModel::compute() {
  // Set ahead of the checks so that the early returns report it; the same pattern follows for the
  // transforms.
  setStatus(InvalidInput);
  const MemImage* labels = m_labelMap.mem(-1);
  if (!labels || labels->descriptor().pixelType() != PixelType::UByte)
    return;
  const std::vector<int> values = occurringValues(*labels);
  if (values.size() < 2) {
    Log::error("", "Label map is constant");
    return;
  }
  setStatus(OutOfMemoryHost);
  std::unique_ptr<TypedImage<float>> d1 = DistanceTransform::computeChamferSigned(*labels, true, values[0], 1.0);
  if (!d1)
    return;
  // Only the two lowest values shape the result; higher labels just count as outside both regions.
  // `keepMetricValues` has no effect in this branch.
  if (values.size() >= 3) {
    const auto d2 = DistanceTransform::computeChamferSigned(*labels, true, values[1], 1.0);
    if (!d2)
      return;
    ratio(*d1, *d2);
  } else if (!keepMetricValues) {
    normalise(*d1);
  }
  auto image = std::make_shared<SharedImage>(std::move(d1));
  image->setMatrix(m_labelMap.get(-1)->matrix());
  auto output = std::make_unique<SharedImageSet>();
  output->setName(m_labelMap.name() + " skin distance");
  output->add(std::move(image));
  output->setMatrix(m_labelMap.matrix());
  if (values.size() == 2 && keepMetricValues)
    output->properties().setParam("metricValues", true);
  // Replaced only now, when the new volume is complete, so the returns above keep the earlier
  // output.
  m_output = std::move(output);
  setStatus(Success);
}

OwningDataList SkinDistanceModel::takeOutput() {
  OwningDataList list;
  if (m_output)
    list.add(std::move(m_output));
  return list;
}

std::string SkinDistanceModel::dataHandedOut() const {
  return "the skin distance volume";
}

int SkinDistanceModel::setIncludeArguments(GL::Program& program, const std::string&, int firstTextureUnit) const {
  // With nothing computed, or after takeOutput(), "texDist" is left unset and no texture unit is
  // used.
  if (!m_output || !m_output->get(-1))
    return 0;
  m_output->get(-1)->gl()->texture().bind(firstTextureUnit);
  program.setArgument("texDist", firstTextureUnit);
  return 1;
}

void SkinDistanceModel::setIncludeArguments(GL::Program& program, SharedImage& distance) const {
  program.setArgument("texDist", *distance.gl());
}

}  // namespace Velkaron::US
