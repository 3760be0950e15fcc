/*
 * Keeps the annotations in one list whose entries hold the owned object, its data set and its
 * frame; lookups search that list by address. add appends and then signals, while remove signals
 * first, with the object still alive, and destroys it afterwards.
 */
#include "sdk/gui/AnnotationModel.h"

#include "sdk/gui/InteractiveObject.h"

#include <algorithm>

namespace Velkaron {

AnnotationModel::AnnotationModel() = default;

AnnotationModel::~AnnotationModel() {
  // Going through remove lets listeners hear of each annotation before it dies. Working from the
  // back means that erasing shifts no other entries.
  while (!m_entries.empty())
    remove(m_entries.back().annotation.get());
}

InteractiveObject* AnnotationModel::add(std::unique_ptr<InteractiveObject> annotation, Data* parent) {
  return add(std::move(annotation), parent, -1);
}

InteractiveObject* AnnotationModel::add(std::unique_ptr<InteractiveObject> annotation, Data* parent, int frame) {
  if (!annotation)
    return nullptr;
  // Taken before the move below, which leaves annotation null.
  InteractiveObject* added = annotation.get();
  m_entries.push_back({std::move(annotation), parent, frame});
  signalAnnotationAdded(added);
  return added;
}

bool AnnotationModel::remove(InteractiveObject* annotation) {
  auto found = std::find_if(m_entries.begin(), m_entries.end(),
                            [&](const Entry& e) { return e.annotation.get() == annotation; });
  if (found == m_entries.end())
    return false;
  signalAnnotationAboutToBeRemoved(annotation);
  // The slots may have changed the list: look the entry up again.
  found = std::find_if(m_entries.begin(), m_entries.end(),
                       [&](const Entry& e) { return e.annotation.get() == annotation; });
  if (found != m_entries.end()) {
    // Moved out so that the object dies at the end of this block, after its entry is gone.
    std::unique_ptr<InteractiveObject> doomed = std::move(found->annotation);
    m_entries.erase(found);
  }
  // Also true when a slot removed the annotation during the signal.
  return true;
}

void AnnotationModel::removeAnnotationsOf(const Data* parent) {
  // getAnnotations returns a separate list, so remove may change m_entries during the loop. With a
  // null parent this removes the annotations tied to no data set, not all of them.
  for (InteractiveObject* annotation : getAnnotations(parent, true))
    remove(annotation);
}

std::vector<InteractiveObject*> AnnotationModel::getAnnotations(const Data* parent, bool onlyThis) const {
  std::vector<InteractiveObject*> found;
  for (const Entry& e : m_entries)
    if (e.parent == parent || (!parent && !onlyThis))
      found.push_back(e.annotation.get());
  return found;
}

// The result points into m_entries and holds only until the list next changes.
const AnnotationModel::Entry* AnnotationModel::find(const InteractiveObject* annotation) const {
  for (const Entry& e : m_entries)
    if (e.annotation.get() == annotation)
      return &e;
  return nullptr;
}

Data* AnnotationModel::getParentDataset(const InteractiveObject* annotation) const {
  const Entry* entry = find(annotation);
  return entry ? entry->parent : nullptr;
}

int AnnotationModel::getParentFrame(const InteractiveObject* annotation) const {
  const Entry* entry = find(annotation);
  return entry ? entry->frame : -1;
}

}  // namespace Velkaron
