/*
 * Keeps the display's MPR views, rulers and fan outlines in step with the sweeps shown in the view
 * groups. The state lives in each sweep's SweepDisplayOptions: buttons write it for the first
 * visible sweep of each group, and updateGUI() copies it back from the first group's sweep. A
 * change of visible data tears down signals and overlays, rebuilds them and ends in
 * configureViews(), which links or unlinks the views. Between such rebuilds, sweep signals run
 * through matrixChanged(), which re-poses linked views and moves the overlays. init() has to run
 * once a main window exists, since it makes the connections that drive all this.
 */
#include "us/display/SweepDisplayDataController.h"

#include "sdk/core/QtHelpers.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/InteractionView2D.h"
#include "sdk/gui/MultiSizeIcon.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Selection.h"
#include "us/display/LinkedSweepInteractionView2D.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/display/USPluginSettings.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

#include <algorithm>

namespace Velkaron::US {

namespace {

UltrasoundSweep* firstSweepOf(const DataList& data) {
  return data.getFirst<UltrasoundSweep>();
}

// A sweep counts as live by its type alone: a ring buffer is live whether or not frames are
// arriving.
bool isLiveSweep(const UltrasoundSweep& sweep) {
  return dynamic_cast<const UltrasoundSweepRingBuffer*>(&sweep) != nullptr;
}

QToolButton* makeSweepToolButton(QWidget* parent, const QString& text, const char* icon, bool checkable) {
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setIcon(QtHelpers::generateMultiSizeIcon(icon));
  button->setCheckable(checkable);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  return button;
}

}  // namespace

// Accepts null, so callers can pass the result of a failed cast. configureViews() relies on the
// answer to avoid giving a view a second linked interaction.
LinkedSweepInteractionView2D* getSweepLinkInteraction(ImageView2D* view) {
  if (!view)
    return nullptr;
  for (GUI::ViewInteraction* interaction : view->interactions())
    if (auto* linked = dynamic_cast<LinkedSweepInteractionView2D*>(interaction))
      return linked;
  return nullptr;
}

// Creates the options on first access, so even a read leaves the component behind. Code that must
// tell a new sweep from a known one has to ask components().get() before calling this.
SweepDisplayOptions& SweepDisplayDataController::sweepOptions(UltrasoundSweep& sweep) {
  return *sweep.components().getOrCreate<SweepDisplayOptions>(sweep);
}

bool SweepDisplayDataController::createCompatible(const DataList& data, DataController** out) {
  if (data.empty() || data.getAll<UltrasoundSweep>().empty())
    return false;
  if (out)
    *out = new SweepDisplayDataController(data);
  return true;
}

SweepDisplayDataController::SweepDisplayDataController(const DataList& data) : DataController(data) {
  readSettings();
  auto* layout = new QHBoxLayout(this);
  layout->setSpacing(10);
  m_showButton = makeSweepToolButton(this, tr("Show"), "View.png", true);
  m_showButton->setPopupMode(QToolButton::MenuButtonPopup);
  auto* menu = new QMenu(m_showButton);
  m_showInMpr = menu->addAction(tr("Show in MPR Views"));
  m_showInMpr->setCheckable(true);
  m_showIn3d = menu->addAction(tr("Show in 3D View"));
  m_showIn3d->setCheckable(true);
  m_showButton->setMenu(menu);
  m_rulerButton = makeSweepToolButton(this, tr("Ruler"), "Ruler.png", true);
  m_linkButton = makeSweepToolButton(this, tr("Link MPRs"), "IconViewMPR.png", true);
  m_centerButton = makeSweepToolButton(this, tr("Center"), "MeshCenterInteraction.png", false);
  for (QToolButton* button : {m_showButton, m_rulerButton, m_linkButton, m_centerButton})
    layout->addWidget(button);
  // toggled also fires when code calls setChecked(). init() uses that for the ruler button, while
  // updateGUI() has to silence it.
  connect(m_showButton, &QToolButton::toggled, this, &SweepDisplayDataController::onShow);
  connect(m_rulerButton, &QToolButton::toggled, this, &SweepDisplayDataController::onRuler);
  connect(m_linkButton, &QToolButton::toggled, this, &SweepDisplayDataController::onLink);
  connect(m_centerButton, &QToolButton::clicked, this, &SweepDisplayDataController::onCenter);
  // triggered, unlike toggled, does not fire on setChecked(), so this runs only when the user
  // picks the menu entry.
  connect(m_showInMpr, &QAction::triggered, this, [this](bool checked) {
    forEachGroupSweep([checked](UltrasoundSweep&, SweepDisplayOptions& o) { o.showInMPR = checked; });
    updateGUI();
  });
  connect(m_showIn3d, &QAction::triggered, this, [this](bool checked) {
    forEachGroupSweep([checked](UltrasoundSweep&, SweepDisplayOptions& o) { o.showIn3d = checked; });
    updateGUI();
  });
}

// Sweeps, slices and views can outlive the panel, so its slots, overlays and linked interactions
// are taken out of them here. The views keep their current poses; nothing is reset.
SweepDisplayDataController::~SweepDisplayDataController() {
  disconnectSignals();
  clearRulers();
  clearFanGeometries();
  removeCustomerViewInteractions();
  for (const QMetaObject::Connection& connection : m_interactionConnections)
    disconnect(connection);
}

QString SweepDisplayDataController::title() const {
  return tr("Sweep Display");
}

void SweepDisplayDataController::readSettings() {
  const USPluginSettings settings;
  // Any mode above 0 selects the sagittal second plane; setSecondLinkPlaneSagittal() writes back 1
  // or 0.
  m_secondPlaneSagittal = settings.mprLinkMode > 0;
  m_scanlineScrolling = settings.enableScanlineScrolling;
  m_rulerOnRightSide = settings.rulerOnRightSide;
}

// Yields an empty list without a window or display, which turns the loops over groups into no-ops.
std::vector<ViewGroup*> SweepDisplayDataController::viewGroups() const {
  MainWindowBase* window = mainWindowBase();
  return window && window->display() ? window->display()->viewGroups() : std::vector<ViewGroup*>{};
}

// A sweep that is first in two groups gets the change twice, so the change must give the same
// result when repeated. Plain assignments do.
void SweepDisplayDataController::forEachGroupSweep(
    const std::function<void(UltrasoundSweep&, SweepDisplayOptions&)>& change) {
  for (ViewGroup* group : viewGroups())
    if (UltrasoundSweep* sweep = firstSweepOf(group->visibleData()))
      change(*sweep, sweepOptions(*sweep));
}

void SweepDisplayDataController::init() {
  MainWindowBase* window = mainWindowBase();
  if (!window)
    return;
  connect(window, &MainWindowBase::settingsChanged, this, &SweepDisplayDataController::onSettingsChanged);
  connectToBlendFactors();
  connect(window->display(), &DisplayWidgetMulti::viewDeleted, this, &SweepDisplayDataController::onViewRemovedOrDeleted);
  connect(window->display(), &DisplayWidgetMulti::viewRemoved, this, &SweepDisplayDataController::onViewRemovedOrDeleted);
  connect(window, &MainWindowBase::dataAboutToBeRemoved, this, &SweepDisplayDataController::onDataAboutToBeRemoved);
  // Fires onRuler(), which turns rulerVisible on for sweeps already displayed, before the call
  // below builds their rulers.
  m_rulerButton->setChecked(true);
  onVisibleDataChanged(window->selectedData());
}

void SweepDisplayDataController::onVisibleDataChanged(const DataList& visible) {
  // The gated set is replaced only when exactly one volume set is visible. With none or several
  // the earlier one stays, until onDataAboutToBeRemoved() clears it.
  if (const auto volumeSets = visible.getImages(Data::Kind::VolumeSet); volumeSets.size() == 1)
    m_gatedVolumeSet = volumeSets.front();
  std::vector<UltrasoundSweep*> sweeps;
  // The sweeps come from the view groups, not from the argument, which serves only the volume set
  // lookup above.
  for (ViewGroup* group : viewGroups())
    for (UltrasoundSweep* sweep : group->visibleData().getAll<UltrasoundSweep>())
      sweeps.push_back(sweep);
  // Identity means "no earlier link pose": the next setPlanes() then puts the views on their
  // default planes instead of keeping offsets.
  for (UltrasoundSweep* sweep : sweeps)
    m_linkBases[sweep] = Eigen::Matrix4d::Identity();
  // The old connections must go before connectToSignals() runs below, or handlers would be
  // connected twice.
  disconnectSignals();
  clearRulers();
  clearFanGeometries();
  if (!sweeps.empty())
    connectToInteraction();
  // configureViews() skips groups without a sweep, so views left linked by the last sweep are
  // unlinked here. m_hadSweeps limits this to the change from some sweeps to none.
  if (sweeps.empty() && m_linkButton->isChecked() && m_hadSweeps)
    for (ViewGroup* group : viewGroups())
      for (ImageView2D* view : group->mprViews())
        if (const auto reset = m_resetMatrices.find(view); reset != m_resetMatrices.end()) {
          const Eigen::Matrix4d pose = reset->second;  // kept for a later link
          clearView(view, pose);
        }
  for (UltrasoundSweep* sweep : sweeps) {
    // An empty selection becomes all frames with the focus kept. The panel's signals are
    // disconnected at this point, so this does not re-enter matrixChanged().
    if (sweep->selection().size() == 0 && sweep->size() > 0)
      sweep->setSelection(Selection(Selection::fromAll(sweep->size()).selectedIndices(), sweep->focus()));
    // Only a sweep without options takes over the link button's state; one seen before keeps its
    // own choice. Calling sweepOptions() for the test would create the options and defeat it.
    if (!sweep->components().get<SweepDisplayOptions>())
      sweepOptions(*sweep).linkMPR = m_linkButton->isChecked();
  }
  // Overlays are created hidden, and configureViews() ends by placing them and deciding which
  // show, so they must exist before it runs.
  connectToSignals();
  createRulers();
  createFanGeometries();
  configureViews();
  updateGUI();
  setEnabled(!sweeps.empty());
  // Read by the next call, so it is set only after this call has used the old value.
  m_hadSweeps = !sweeps.empty();
}

void SweepDisplayDataController::onSelectedDataChanged(const DataList& selected) {
  // The display shows the visible selection.
  onVisibleDataChanged(selected);
}

void SweepDisplayDataController::updateGUI() {
  const std::vector<ViewGroup*> groups = viewGroups();
  UltrasoundSweep* sweep = groups.empty() ? nullptr : firstSweepOf(groups.front()->visibleData());
  for (QToolButton* button : {m_showButton, m_rulerButton, m_linkButton, m_centerButton})
    button->setEnabled(sweep != nullptr);
  if (sweep) {
    const SweepDisplayOptions& options = sweepOptions(*sweep);
    // Without the silencing, a sweep with showInMPR on and showIn3d off would check the button,
    // fire onShow(true) and switch the 3D view on as well.
    QtHelpers::setSilent(m_showButton, [&] { m_showButton->setChecked(options.showIn3d || options.showInMPR); });
    QtHelpers::setSilent(m_showInMpr, [&] { m_showInMpr->setChecked(options.showInMPR); });
    QtHelpers::setSilent(m_showIn3d, [&] { m_showIn3d->setChecked(options.showIn3d); });
    QtHelpers::setSilent(m_linkButton, [&] { m_linkButton->setChecked(options.linkMPR); });
    QtHelpers::setSilent(m_rulerButton, [&] { m_rulerButton->setChecked(options.rulerVisible); });
    m_centerButton->setEnabled(options.showIn3d || options.showInMPR);
  }
  updateDisplay();
}

// Looks at all groups, whereas the buttons mirror the first one. With the ruler off in the first
// group and on in the second, isRulerVisible() is true although the button is unchecked.
bool SweepDisplayDataController::anyGroupSweep(const std::function<bool(const SweepDisplayOptions&)>& test) const {
  for (ViewGroup* group : viewGroups())
    if (UltrasoundSweep* sweep = firstSweepOf(group->visibleData()); sweep && test(sweepOptions(*sweep)))
      return true;
  return false;
}

bool SweepDisplayDataController::isRulerVisible() const {
  return anyGroupSweep([](const SweepDisplayOptions& o) { return o.rulerVisible.value(); });
}

bool SweepDisplayDataController::isMprLinked() const {
  return anyGroupSweep([](const SweepDisplayOptions& o) { return o.linkMPR.value(); });
}

// Overwrites both flags, so a choice made for only one of them in the menu is lost after switching
// off and on.
void SweepDisplayDataController::onShow(bool checked) {
  forEachGroupSweep([checked](UltrasoundSweep&, SweepDisplayOptions& o) {
    o.showInMPR = checked;
    o.showIn3d = checked;
  });
  updateGUI();
}

// The rulers are updated first because updateGUI() ends with the redraw.
void SweepDisplayDataController::onRuler(bool checked) {
  forEachGroupSweep([checked](UltrasoundSweep&, SweepDisplayOptions& o) { o.rulerVisible = checked; });
  updateRuler();
  updateGUI();
}

void SweepDisplayDataController::on3dMode(bool) {
  updateGUI();
}

void SweepDisplayDataController::onCenter() {
  for (ViewGroup* group : viewGroups()) {
    UltrasoundSweep* sweep = firstSweepOf(group->visibleData());
    if (!sweep)
      continue;
    if (group->volumeViews().empty())
      break;
    Eigen::Vector3d centre;
    Eigen::Vector3d extent;
    sweep->globalBoundingBox(true, true, centre, extent);
    ImageView3D* view = group->volumeViews().front();
    if (InteractionView3D* interaction = view->interaction3D())
      interaction->setSceneCenter(centre);
    // The offset is twice the largest extent, along negative y. Extents of 40, 60 and 100 give
    // -200, or -500 for a live sweep.
    const double distance = -2.0 * extent.maxCoeff() * (isLiveSweep(*sweep) ? 2.5 : 1.0);
    Eigen::Matrix4d camera;
    camera << 1, 0, 0, 0,  //
        0, 0, -1, distance,  //
        0, 1, 0, 0,          //
        0, 0, 0, 1;
    // Multiplying from the left shifts the finished camera pose in world axes. With the centre at
    // (10, 20, 30) and a distance of -200, the view's matrix gets the translation (10, -180, 30).
    Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
    toCentre.block<3, 1>(0, 3) = centre;
    view->setMatrix(toCentre * camera);
    group->centerSlices(centre);
  }
  updateDisplay();
}

void SweepDisplayDataController::updateDisplay() {
  if (mainWindowBase() && mainWindowBase()->display())
    mainWindowBase()->display()->updateViews();
}

void SweepDisplayDataController::onSettingsChanged() {
  readSettings();
  configureViews();
}

// Each connection made here needs its counterpart in disconnectSignals(), which finds the sweeps
// through m_connectedSweeps.
void SweepDisplayDataController::connectToSignals() {
  for (ViewGroup* group : viewGroups()) {
    UltrasoundSweep* sweep = firstSweepOf(group->visibleData());
    if (!sweep)
      continue;
    sweep->signalTransformationChanged.connect(this, [this](Data* data) { matrixChanged(data); });
    sweep->signalSelectionChanged.connect(this, [this](Data* data) {
      matrixChanged(data);
      updateDisplay();
    });
    // The deleted sweep must leave m_connectedSweeps, or disconnectSignals() would use a dangling
    // pointer. The handler uses the data pointer and the captured options pointer only as
    // addresses to compare.
    sweep->signalDeleted.connect(this, [this, options = &sweepOptions(*sweep)](Data* data) {
      std::erase(m_connectedSweeps, data);
      m_linkBases.erase(data);
      forgetRulerOptions(options);
    });
    // A changed fan changes what the views draw of the sweep, and the fan outlines.
    if (auto* geometry = sweep->components().get<FrameGeometryMetadata>())
      geometry->signalGeometryChanged.connect(this, [this](const FrameGeometryMetadata*) {
        // The frame's shape has changed, so the outline points are rebuilt; matrixChanged() passes
        // false because there only the pose moves.
        updateRuler();
        updateFanGeometry(true);
        updateDisplay();
      });
    // A live sweep's focus frame gets new pixels and a new pose with every inserted frame.
    if (auto* live = dynamic_cast<UltrasoundSweepRingBuffer*>(sweep))
      live->signalFrameInserted.connect(this, [this, sweep] {
        matrixChanged(sweep);
        updateDisplay();
      });
    connectToMprSlices(*group, sweep);
    m_connectedSweeps.push_back(sweep);
  }
}

void SweepDisplayDataController::disconnectSignals() {
  // Walks the recorded sweeps rather than the visible ones, since the groups may already show
  // other data when this runs.
  for (UltrasoundSweep* sweep : m_connectedSweeps) {
    sweep->signalTransformationChanged.disconnect(this);
    sweep->signalSelectionChanged.disconnect(this);
    sweep->signalDeleted.disconnect(this);
    if (auto* geometry = sweep->components().get<FrameGeometryMetadata>())
      geometry->signalGeometryChanged.disconnect(this);
    if (auto* live = dynamic_cast<UltrasoundSweepRingBuffer*>(sweep))
      live->signalFrameInserted.disconnect(this);
  }
  m_connectedSweeps.clear();
  for (ViewGroup* group : viewGroups())
    for (ImageView2D* view : group->mprViews())
      view->slice().signalChanged.disconnect(this);
}

void SweepDisplayDataController::matrixChanged(const Data* data) {
  const auto* changed = dynamic_cast<const UltrasoundSweep*>(data);
  if (!changed)
    return;
  for (ViewGroup* group : viewGroups()) {
    UltrasoundSweep* sweep = firstSweepOf(group->visibleData());
    // During an image drag the views stay where the user moves them; configureViews() catches up
    // when the drag ends.
    if (sweep == changed && sweepOptions(*sweep).linkMPR && !m_imageMoveInProgress)
      setPlanes(sweep, group->mprViews(), true);
  }
  // The volume set follows the sweep's focus only if the gating data has a phase for the sweep's
  // present number of frames.
  if (m_gatedVolumeSet)
    if (const auto* gating = changed->components().get<GatingMetadata>(); gating && gating->hasPhase(changed->size()))
      m_gatedVolumeSet->setFocus(gating->referenceIndex(changed->focus(), m_gatedVolumeSet->size()));
  // Overlays follow the sweep even when it is unlinked or the re-posing above was held back.
  updateRuler();
  updateFanGeometry(false);
}

void SweepDisplayDataController::onSelectionChanged() {
  for (ViewGroup* group : viewGroups())
    if (UltrasoundSweep* sweep = firstSweepOf(group->visibleData()))
      matrixChanged(sweep);
  updateDisplay();
}

// The maps are keyed by raw view pointers, and updateRuler() and updateFanGeometry() dereference
// the keys, so a view's entries must go along with it. Other kinds of view cast to null, which
// matches no entry.
void SweepDisplayDataController::onViewRemovedOrDeleted(GUI::InteractiveView* view) {
  auto* view2D = dynamic_cast<ImageView2D*>(view);
  dropOverlaysOf(view2D);
  m_resetMatrices.erase(view2D);
}

void SweepDisplayDataController::onDataAboutToBeRemoved(Data* data) {
  // A later sweep could be allocated at the same address and would otherwise inherit this one's
  // link pose.
  m_linkBases.erase(data);
  // The gated volume set must not be used once it left the data model.
  if (data == m_gatedVolumeSet)
    m_gatedVolumeSet = nullptr;
}

// -- linking ----------------------------------------------------------------------------

void SweepDisplayDataController::setPlanes(UltrasoundSweep* sweep, const std::vector<ImageView2D*>& views,
                                           bool renderNow) {
  if (!sweep || views.empty() || sweep->size() == 0)
    return;
  // Plane 1 is the focus frame itself; the other planes are expressed relative to it.
  const Eigen::Matrix4d frame = getLinkedMprViewMatrix(*sweep, 1, m_secondPlaneSagittal);
  const auto base = m_linkBases.find(sweep);
  const Eigen::Matrix4d previous = base == m_linkBases.end() ? Eigen::Matrix4d::Identity() : base->second;
  for (size_t i = 0; i < views.size(); ++i) {
    // Views count from 0, linked planes from 1.
    const int index = static_cast<int>(i) + 1;
    // The plane's default pose relative to the frame pose.
    Eigen::Matrix4d relative = frame.inverse() * getLinkedMprViewMatrix(*sweep, index, m_secondPlaneSagittal);
    // The zero tolerance makes only an exact identity count as the "no earlier pose" marker. The
    // first view never keeps an offset and sits on the frame.
    if (i >= 1 && m_keepPlaneOffsets && !previous.isIdentity(0.0)) {
      // Keeps what the user scrolled. With pure shifts along z, an old frame at 10 and a view at
      // 13 give an offset of 3, so a new frame at 11 puts the view at 14.
      relative = previous.inverse() * views[i]->matrix();
      // Tested with the new frame pose, as a kept offset may take the second plane away from the
      // fan apex.
      if (i == 1 && !isLinkedMprViewMatrixAllowed(*sweep, frame * relative))
        relative = frame.inverse() * getLinkedMprViewMatrix(*sweep, 2, m_secondPlaneSagittal);
    }
    views[i]->setMatrix(frame * relative, renderNow, 1);
  }
  // The next call measures the views' offsets against this pose, so it is stored only after the
  // loop has used the old one.
  m_linkBases[sweep] = frame;
}

void SweepDisplayDataController::configureViews() {
  for (ViewGroup* group : viewGroups()) {
    UltrasoundSweep* sweep = firstSweepOf(group->visibleData());
    if (!sweep)
      continue;
    const std::vector<ImageView2D*>& views = group->mprViews();
    if (sweepOptions(*sweep).linkMPR) {
      for (size_t i = 0; i < views.size(); ++i) {
        ImageView2D* view = views[i];
        // Stores the pose only if none is stored yet. This method runs repeatedly while linked,
        // and a plain assignment would replace the pose to come back to with a linked one.
        m_resetMatrices.try_emplace(view, view->slice().matrix());
        if (getSweepLinkInteraction(view))
          continue;
        auto mode = LinkedSweepInteractionView2D::FocusFrame;
        // Switching scan-line scrolling off wins over the plane choice: the second view then steps
        // slices, sagittal or not.
        if (i == 1)
          mode = !m_scanlineScrolling                ? LinkedSweepInteractionView2D::NextSlice
                 : m_secondPlaneSagittal ? LinkedSweepInteractionView2D::RotateAboutY
                                         : LinkedSweepInteractionView2D::RotateAboutX;
        else if (i == 2)
          mode = LinkedSweepInteractionView2D::NextSlice;
        auto* interaction = new LinkedSweepInteractionView2D(*view, mode);
        interaction->invertScrollDirection = m_invertScroll;
        interaction->setLimitAxialScrollToSelection(m_limitAxialScroll);
        view->addInteraction(interaction, 0);
      }
      setPlanes(sweep, views, isLiveSweep(*sweep));
    } else {
      // Only views with a stored pose are touched, so views that were never linked keep theirs.
      for (ImageView2D* view : views)
        if (const auto reset = m_resetMatrices.find(view); reset != m_resetMatrices.end()) {
          const Eigen::Matrix4d pose = reset->second;
          clearView(view, pose);
          // Forgetting the pose lets the next link record wherever the view stands by then.
          m_resetMatrices.erase(view);
        }
      m_linkBases[sweep] = Eigen::Matrix4d::Identity();
    }
    // The flag is set at the first group with a sweep, whether or not centring happened, so later
    // calls leave the user's camera and slices alone.
    if (!m_centredOnce) {
      DisplayWidgetMulti* display = mainWindowBase() ? mainWindowBase()->display() : nullptr;
      if (display && display->viewSlice(0) && display->viewSlice(0)->slice().data().empty())
        onCenter();
      m_centredOnce = true;
    }
  }
  // Comes after the posing, because a ruler in an MPR view shows only if the plane coincides with
  // the focus frame.
  updateFanGeometry(true);
  updateRuler();
}

void SweepDisplayDataController::connectToInteraction() {
  // Older connections are dropped first; otherwise each change of data would add another
  // configureViews() call per finished drag.
  for (const QMetaObject::Connection& connection : m_interactionConnections)
    disconnect(connection);
  m_interactionConnections.clear();
  for (ViewGroup* group : viewGroups())
    for (ImageView2D* view : group->mprViews()) {
      m_interactionConnections.push_back(connect(view->interaction2D(), &InteractionView2D::moveImageStart, this,
                                                 [this] { m_imageMoveInProgress = true; }));
      m_interactionConnections.push_back(connect(view->interaction2D(), &InteractionView2D::moveImageEnd, this, [this] {
        // Cleared before configureViews(), which returns the first view to the frame and takes the
        // dragged poses of the others as their new offsets.
        m_imageMoveInProgress = false;
        configureViews();
      }));
    }
}

void SweepDisplayDataController::onLink(bool checked) {
  forEachGroupSweep([this, checked](UltrasoundSweep& sweep, SweepDisplayOptions& o) {
    o.linkMPR = checked;
    // Starts the link afresh: the views take their default planes, not offsets left from an
    // earlier link.
    m_linkBases[&sweep] = Eigen::Matrix4d::Identity();
  });
  updateGUI();
  configureViews();
  Q_EMIT mprLinked(checked);
}

// Works for data other than sweeps too; there are then no options to suspend.
void SweepDisplayDataController::updateMPRResetMatrices(ViewGroup* group, Data* data) {
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data);
  if (!group || !data)
    return;
  SweepDisplayOptions* options = sweep ? &sweepOptions(*sweep) : nullptr;
  const bool wasLinked = options && options->linkMPR;
  // The default poses are computed with the sweep marked as unlinked, and the flag is put back
  // afterwards.
  if (wasLinked)
    options->linkMPR = false;
  for (ImageView2D* view : group->mprViews())
    m_resetMatrices[view] = view->slice().defaultPose(*data, view->anatomicalPlane());
  if (wasLinked)
    options->linkMPR = true;
}

// Leaves m_resetMatrices alone: the caller decides whether the pose is kept for another link or
// erased.
void SweepDisplayDataController::clearView(ImageView2D* view, const Eigen::Matrix4d& matrix) {
  if (!view)
    return;
  view->setMatrix(matrix, false, 1);
  if (LinkedSweepInteractionView2D* interaction = getSweepLinkInteraction(view))
    view->removeInteraction(interaction);
}

void SweepDisplayDataController::removeCustomerViewInteractions() {
  for (ViewGroup* group : viewGroups())
    for (ImageView2D* view : group->mprViews())
      if (LinkedSweepInteractionView2D* interaction = getSweepLinkInteraction(view))
        view->removeInteraction(interaction);
}

// Poses nothing by itself; the new plane is read when setPlanes() next runs.
void SweepDisplayDataController::setSecondLinkPlaneSagittal(bool sagittal) {
  m_secondPlaneSagittal = sagittal;
  USPluginSettings settings;
  settings.mprLinkMode = sagittal ? 1 : 0;
}

// configureViews() reads the flag only when it adds an interaction, so a view that already has one
// keeps its mode until it is unlinked.
void SweepDisplayDataController::setEnableScanlineScrolling(bool enable) {
  m_scanlineScrolling = enable;
  USPluginSettings settings;
  settings.enableScanlineScrolling = enable;
}

void SweepDisplayDataController::setInvertFocusFrameScrollDir(bool invert) {
  if (mainWindowBase() && mainWindowBase()->display())
    for (GlView* view : mainWindowBase()->display()->views())
      if (auto* linked = getSweepLinkInteraction(qobject_cast<ImageView2D*>(view)))
        linked->invertScrollDirection = invert;
  // Also set without a display, as configureViews() hands the value to interactions it adds later.
  m_invertScroll = invert;
}

}  // namespace Velkaron::US
