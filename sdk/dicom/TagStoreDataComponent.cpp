/*
 * Holds DICOM data sets through pointers to const, so that clones of the component cost no more
 * than a list of pointers. The public constructors fill the list with copies that lack the pixel
 * data, while keeping() takes a data set as it is. What is written to properties is a summary in
 * two counts, not the tags.
 */
#include "sdk/dicom/TagStoreDataComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/dicom/ContainerWalk.h"
#include "sdk/lib/DataComponentFactory.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

namespace Velkaron::Dicom {

namespace {

// Registered with the SDK, so that data files bring the component back.
const bool tagStoreDataComponentRegistered =
  DataComponentFactory::instance().registerComponent<TagStoreDataComponent>("TagStoreDataComponent");

/// A copy of `dataset`, made element by element, so that the pixel data is never copied.
std::shared_ptr<const DcmDataset> withoutPixelData(DcmDataset& dataset) {
  // Tests the top-level elements only: pixel data nested in a sequence is cloned along with that
  // sequence. The copy owns the clones inserted into it.
  auto copy = std::make_shared<DcmDataset>();
  for (DcmElement* element : ContainerWalk::elements(dataset)) {
    if (element->getTag() != DCM_PixelData)
      copy->insert(static_cast<DcmElement*>(element->clone()), true);
  }
  return copy;
}

}  // namespace

TagStoreDataComponent::TagStoreDataComponent(const std::vector<std::shared_ptr<DcmDataset>>& datasets) {
  // Null entries are skipped, so the store can hold fewer data sets than it was given, and
  // positions may shift.
  for (const auto& dataset : datasets)
    if (dataset)
      m_datasets.push_back(withoutPixelData(*dataset));
}

TagStoreDataComponent::TagStoreDataComponent(DcmDataset& dataset) {
  m_datasets.push_back(withoutPixelData(dataset));
}

TagStoreDataComponent::~TagStoreDataComponent() = default;

// The pointer must not be null, because configuration() dereferences each entry. Changes made
// through another reference to the data set show up in this store and its clones.
std::unique_ptr<TagStoreDataComponent> TagStoreDataComponent::keeping(std::shared_ptr<const DcmDataset> dataset) {
  auto store = std::make_unique<TagStoreDataComponent>();
  store->m_datasets.push_back(std::move(dataset));
  return store;
}

std::unique_ptr<DataComponent> TagStoreDataComponent::clone() const {
  auto copy = std::make_unique<TagStoreDataComponent>();
  copy->m_datasets = m_datasets;
  return copy;
}

void TagStoreDataComponent::configuration(Properties* p) const {
  if (!p)
    return;
  // card() counts top-level elements, so a sequence adds one however many items it has.
  long elements = 0;
  for (const auto& dataset : m_datasets)
    elements += static_cast<long>(dataset->card());
  p->setParam("datasets", static_cast<long>(m_datasets.size()));
  p->setParam("elements", elements);
}

}  // namespace Velkaron::Dicom
