/*
 * Lets the user draw the two splines of a synthetic sweep as annotations and passes their curves
 * to the algorithm. init() adds one button per role and adopts splines that are already on the
 * reference data. A button press runs onSpline(), which replaces the panel's annotation of that
 * role and starts point placement. Both routes end in attach(), which picks the role by the
 * annotation's name, so a spline must be named before it is attached.
 */
#include "us/simulation/SyntheticUltrasoundSweepController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlSpline.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PointBasedAnnotationManipulator.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"

#include <algorithm>

namespace Velkaron::US {

namespace {
// New annotations get these names and attach() compares against them, so a changed name no longer
// matches annotations that carry the old one.
constexpr const char* kTransducerName = "Transducer Spline";
constexpr const char* kDirectionName = "Direction Spline";
}  // namespace

SyntheticUltrasoundSweepController::SyntheticUltrasoundSweepController(SyntheticUltrasoundSweepAlgorithm* algorithm)
  : DefaultAlgorithmController(algorithm, QString()), m_algorithm(algorithm) {}

SyntheticUltrasoundSweepController::~SyntheticUltrasoundSweepController() = default;

void SyntheticUltrasoundSweepController::init() {
  // The lambdas hand over the member pointers by reference, which lets onSpline() store the new
  // annotation in the panel.
  addButton(tr("Add center spline"), [this] { onSpline(m_transducerSplineAnnotation, kTransducerName); });
  addButton(tr("Add direction spline"), [this] { onSpline(m_directionSplineAnnotation, kDirectionName); });
  DefaultAlgorithmController::init();
  if (!m_algorithm || !m_algorithm->referenceData() || !mainWindowBase())
    return;
  // If several annotations match one role, the last in the list wins, because each attach()
  // replaces the spline set before it.
  for (InteractiveObject* object : mainWindowBase()->annotationModel().getAnnotations(m_algorithm->referenceData(), true))
    if (const auto* spline = dynamic_cast<const GlSpline*>(object->object()))
      attach(*spline);
}

bool SyntheticUltrasoundSweepController::attach(const GlSpline& spline) {
  const std::string& name = spline.name();
  if (name == kTransducerName || name == "SplineCenter")
    m_algorithm->attachTransducerSpline(spline.spline());
  else if (name == kDirectionName || name == "SplineDirection")
    m_algorithm->attachDirectionSpline(spline.spline());
  else
    return false;
  return true;
}

bool SyntheticUltrasoundSweepController::stillAnnotated(const InteractiveObject* annotation) const {
  // Only addresses are compared and the pointer is not dereferenced, so it may point to an
  // annotation that has been deleted.
  const std::vector<InteractiveObject*> all = mainWindowBase()->annotationModel().getAnnotations(nullptr, false);
  return std::find(all.begin(), all.end(), annotation) != all.end();
}

void SyntheticUltrasoundSweepController::onSpline(SplineAnnotation*& annotation, const std::string& name) {
  MainWindowBase* window = mainWindowBase();
  if (!m_algorithm || !window) {
    Log::warning("", "Cannot add annotation: the panel is not part of a main window.");
    return;
  }
  SharedImageSet* reference = m_algorithm->referenceData();
  std::vector<GlView*> views;
  if (DisplayWidgetMulti* display = window->display()) {
    if (reference)
      views = display->dataViews(reference);
    else
      views.push_back(display->view2D(0));
  }
  // The loop that adds the annotation dereferences each view, so null entries must go first.
  views.erase(std::remove(views.begin(), views.end(), nullptr), views.end());
  // An empty list is an error only with reference data; without it the annotation still enters the
  // model.
  if (reference && views.empty()) {
    Dialogs::information(this, "Add annotation",
                         "Cannot add annotation to data set. The image is not displayed in any of the views.");
    Log::warning("", "Cannot add annotation to data set. The label volume is not displayed in any of the views.");
    return;
  }
  AnnotationModel& model = window->annotationModel();
  // The user may have deleted the earlier annotation already; then the model has forgotten it.
  if (annotation && stillAnnotated(annotation))
    model.remove(annotation);
  annotation = nullptr;

  auto* spline = new GlSpline();
  spline->setName(name);
  auto manipulator = std::make_unique<PointBasedAnnotationManipulator>(*spline);
  // Both raw pointers are taken before the owning pointers are moved away, as they are still
  // needed below.
  PointBasedAnnotationManipulator* placing = manipulator.get();
  auto created = std::make_unique<SplineAnnotation>(spline, std::move(manipulator), true);
  annotation = created.get();
  model.add(std::move(created), reference);
  for (GlView* view : views)
    view->addInteractiveObject(annotation);
  attach(*spline);
  placing->setCreating(true, 0);
  if (window->display())
    window->display()->updateViews();
}

}  // namespace Velkaron::US
