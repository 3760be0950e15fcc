/*
 * Keeps a module entered in its list for exactly its own lifetime and records its errors on both
 * itself and the list.
 */
#include "sdk/dicom/Module.h"

#include "sdk/dicom/ModuleList.h"

namespace Velkaron::Dicom {

Module::Module(ModuleList& list, int type) : ElementList(list.items()), m_list(&list), m_type(type) {
  list.addModule(this);
}

Module::~Module() {
  m_list->removeModule(this);
}

void Module::registerError(const Error& error) {
  ElementList::registerError(error);
  m_list->registerError(error);
}

}  // namespace Velkaron::Dicom
