#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/GuiExport.h"

#include <memory>
#include <vector>

namespace Velkaron {

class Data;
class InteractiveObject;

/// The annotations the user drew, each owned here and tied to the data set it was drawn on.
/// Panels learn of new and departing annotations through the two signals.
class VELKARON_GUI_EXPORT AnnotationModel {
public:
  AnnotationModel();
  ~AnnotationModel();
  AnnotationModel(const AnnotationModel&) = delete;
  AnnotationModel& operator=(const AnnotationModel&) = delete;

  /// Takes `annotation` over, tied to `parent` (may be null); emits signalAnnotationAdded.
  InteractiveObject* add(std::unique_ptr<InteractiveObject> annotation, Data* parent);
  /// The same for an annotation drawn on frame `frame` of the image set `parent`.
  InteractiveObject* add(std::unique_ptr<InteractiveObject> annotation, Data* parent, int frame);
  /// Emits signalAnnotationAboutToBeRemoved, then destroys the annotation. False when it is
  /// not one of the model's.
  bool remove(InteractiveObject* annotation);
  /// Removes every annotation tied to `parent` (when its data set goes away).
  void removeAnnotationsOf(const Data* parent);

  /// The annotations tied to `parent` (all of them when `parent` is null and `onlyThis` false).
  std::vector<InteractiveObject*> getAnnotations(const Data* parent, bool onlyThis = true) const;
  /// The data set `annotation` is tied to, or null.
  Data* getParentDataset(const InteractiveObject* annotation) const;
  /// The frame `annotation` was drawn on; -1 when it was given none or is not the model's.
  int getParentFrame(const InteractiveObject* annotation) const;

  Signal<InteractiveObject*> signalAnnotationAdded;
  Signal<InteractiveObject*> signalAnnotationAboutToBeRemoved;

private:
  struct Entry {
    std::unique_ptr<InteractiveObject> annotation;
    Data* parent;
    int frame;
  };
  const Entry* find(const InteractiveObject* annotation) const;
  std::vector<Entry> m_entries;
};

}  // namespace Velkaron
