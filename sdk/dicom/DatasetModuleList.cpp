/*
 * Hands ModuleList one item and keeps its address, so the item must outlive this object.
 */
#include "sdk/dicom/DatasetModuleList.h"

namespace Velkaron::Dicom {

DatasetModuleList::DatasetModuleList(DcmItem& dataset, ErrorRecorder* parent)
  : ModuleList({&dataset}, parent), m_dataset(&dataset) {}

DatasetModuleList::~DatasetModuleList() = default;

}  // namespace Velkaron::Dicom
