/*
 * Keeps for one frame the number it had and a pointer to an immutable record of its file and SOP
 * instance. The constructors either build that record or take over one that other frames already
 * hold. Reading properties back swaps in a new record instead of editing the old one, so the other
 * holders see no change.
 */
#include "sdk/dicom/SourceInfoComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

namespace Velkaron::Dicom {

namespace {

// Registered with the SDK, so that data files bring the component back.
const bool sourceInfoComponentRegistered =
  DataComponentFactory::instance().registerComponent<SourceInfoComponent>("SourceInfoComponent");

}  // namespace

// Starts with an empty record, not a null pointer, because path() and sopInstanceUid() dereference
// m_origin without a check.
SourceInfoComponent::SourceInfoComponent() : m_origin(std::make_shared<const Origin>()) {}

SourceInfoComponent::SourceInfoComponent(std::string path, int frameNumber, std::string sopInstanceUid)
  : SourceInfoComponent(std::make_shared<const Origin>(Origin{std::move(path), std::move(sopInstanceUid)}),
                        frameNumber) {}

SourceInfoComponent::SourceInfoComponent(std::shared_ptr<const Origin> origin, int frameNumber)
  : m_origin(std::move(origin)), m_frameNumber(frameNumber) {}

SourceInfoComponent::~SourceInfoComponent() = default;

std::unique_ptr<DataComponent> SourceInfoComponent::clone() const {
  // The copy constructor copies the pointer, so a clone shares the record until one of the two is
  // configured.
  return std::make_unique<SourceInfoComponent>(*this);
}

void SourceInfoComponent::configure(const Properties* p) {
  if (!p)
    return;
  // A record others share is never changed under them: the configured values get their own.
  Origin origin = *m_origin;
  p->getParam("path", origin.path);
  p->getParam("frameNumber", m_frameNumber);
  p->getParam("sopInstanceUid", origin.sopInstanceUid);
  m_origin = std::make_shared<const Origin>(std::move(origin));
}

void SourceInfoComponent::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("path", m_origin->path);
  p->setParam("frameNumber", m_frameNumber);
  p->setParam("sopInstanceUid", m_origin->sopInstanceUid);
}

}  // namespace Velkaron::Dicom
