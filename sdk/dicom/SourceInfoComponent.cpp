#include "sdk/dicom/SourceInfoComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

namespace Velkaron::Dicom {

namespace {

// Registered with the SDK, so that data files bring the component back.
const bool sourceInfoComponentRegistered =
  DataComponentFactory::instance().registerComponent<SourceInfoComponent>("SourceInfoComponent");

}  // namespace

SourceInfoComponent::SourceInfoComponent(std::string path, int frameNumber, std::string sopInstanceUid)
  : m_path(std::move(path)), m_frameNumber(frameNumber), m_sopInstanceUid(std::move(sopInstanceUid)) {}

SourceInfoComponent::~SourceInfoComponent() = default;

std::unique_ptr<DataComponent> SourceInfoComponent::clone() const {
  return std::make_unique<SourceInfoComponent>(*this);
}

void SourceInfoComponent::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("path", m_path);
  p->getParam("frameNumber", m_frameNumber);
  p->getParam("sopInstanceUid", m_sopInstanceUid);
}

void SourceInfoComponent::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("path", m_path);
  p->setParam("frameNumber", m_frameNumber);
  p->setParam("sopInstanceUid", m_sopInstanceUid);
}

}  // namespace Velkaron::Dicom
