/*
 * Keeps the non-image part of a frame-grabbing configuration and moves it to and from Properties.
 * The preset tree is held by unique_ptr and may be null, so copying, comparing and writing each
 * treat that case separately. The generic DataComponent calls clone, assign and equals check the
 * type where needed and then use the typed copy and comparison.
 */
#include "us/processing/FrameGrabbingConfigComponent.h"

#include "sdk/core/Properties.h"

namespace Velkaron::US {

FrameGrabbingConfigComponent::FrameGrabbingConfigComponent() = default;

// The tree is duplicated, so later changes to one component's tree do not show in the other.
FrameGrabbingConfigComponent::FrameGrabbingConfigComponent(const FrameGrabbingConfigComponent& other)
    : DataComponent(other),
      m_depthRoi(other.m_depthRoi),
      m_properties(other.m_properties ? std::make_unique<Properties>(*other.m_properties) : nullptr),
      m_speedOfSound(other.m_speedOfSound) {}

FrameGrabbingConfigComponent& FrameGrabbingConfigComponent::operator=(const FrameGrabbingConfigComponent& other) {
  if (this == &other)
    return *this;
  m_depthRoi = other.m_depthRoi;
  m_properties = other.m_properties ? std::make_unique<Properties>(*other.m_properties) : nullptr;
  m_speedOfSound = other.m_speedOfSound;
  return *this;
}

FrameGrabbingConfigComponent::~FrameGrabbingConfigComponent() = default;

bool FrameGrabbingConfigComponent::operator==(const FrameGrabbingConfigComponent& other) const {
  // Trees are compared by content, not by address. A null tree equals only another null tree, not
  // an empty one.
  const bool sameTree = (!m_properties && !other.m_properties) ||
                        (m_properties && other.m_properties && *m_properties == *other.m_properties);
  return m_depthRoi == other.m_depthRoi && sameTree;
}

std::unique_ptr<DataComponent> FrameGrabbingConfigComponent::clone() const {
  return std::make_unique<FrameGrabbingConfigComponent>(*this);
}

// A component of another type is ignored without notice and this one keeps its values.
void FrameGrabbingConfigComponent::assign(const DataComponent& other) {
  if (const auto* same = dynamic_cast<const FrameGrabbingConfigComponent*>(&other))
    *this = *same;
}

bool FrameGrabbingConfigComponent::equals(const DataComponent& other) const {
  const auto* same = dynamic_cast<const FrameGrabbingConfigComponent*>(&other);
  return same && *this == *same;
}

void FrameGrabbingConfigComponent::configure(const Properties* p) {
  if (!p)
    return;
  // A missing speed falls back to the default, whereas missing region corners keep their present
  // values.
  m_speedOfSound = p->param<double>("speedOfSound", kDefaultSpeedOfSound);
  if (const Properties* roi = p->subProperties("depthRoi")) {
    roi->getParam("topLeft", m_depthRoi.topLeft);
    roi->getParam("bottomRight", m_depthRoi.bottomRight);
  }
  if (const Properties* templates = p->subProperties("templates")) {
    // Kept without the block's name, as FrameGrabbingPresets makes the tree.
    m_properties = std::make_unique<Properties>(*templates);
    m_properties->setName({});
  }
}

void FrameGrabbingConfigComponent::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("speedOfSound", m_speedOfSound);
  Properties* roi = p->addSubProperties("depthRoi");
  roi->setParam("topLeft", m_depthRoi.topLeft);
  roi->setParam("bottomRight", m_depthRoi.bottomRight);
  Properties* templates = p->addSubProperties("templates");
  if (m_properties) {
    *templates = *m_properties;
    // Copying the tree also copies its name, which configure clears. The block needs its name
    // back, or configure would not find it under "templates".
    templates->setName("templates");
  }
}

}  // namespace Velkaron::US
