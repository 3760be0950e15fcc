/*
 * Holds plain pointers to the modules built on it, which enter and remove themselves, and records
 * errors on itself before passing them to the parent recorder, if any.
 */
#include "sdk/dicom/ModuleList.h"

#include <algorithm>

namespace Velkaron::Dicom {

ModuleList::ModuleList(std::vector<DcmItem*> items, ErrorRecorder* parent)
  : ElementList(std::move(items)), m_parent(parent) {}

ModuleList::~ModuleList() = default;

void ModuleList::registerError(const Error& error) {
  ElementList::registerError(error);
  if (m_parent)
    m_parent->registerError(error);
}

void ModuleList::addModule(Module* module) {
  m_modules.push_back(module);
}

void ModuleList::removeModule(Module* module) {
  std::erase(m_modules, module);
}

}  // namespace Velkaron::Dicom
