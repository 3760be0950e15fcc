/*
 * Keeps three views of one processing object in step: the parameter widgets, the geometry editor
 * and the fan outline drawn in the 2D view. Edits are written to the processing object, and its
 * signals lead back to onParametersChanged() and onFrameGeometryChanged(), which reload the
 * widgets with their signals blocked so that a refresh is not taken for an edit. The panel itself
 * holds display flags, the ratio that links depth to the fan, and an optional sub-panel for
 * duplicate removal. Signals and widgets are connected in init(), so the panel does not follow the
 * object before that call. The processing pointer may be null, which leaves the panel disabled.
 */
#include "us/processing/ProcessUltrasoundController.h"

#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtWidgetHelpers.h"
#include "sdk/lib/FactoryRegistry.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/Ui_ProcessUltrasoundController.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLayout>
#include <QPushButton>
#include <QSpinBox>

#include <cmath>

namespace Velkaron::US {

namespace {

constexpr const char* kLockedGeometryTooltip = "Can't edit FrameGeometry while cropping, masking, or depth is set";

}  // namespace

ProcessUltrasoundController::ProcessUltrasoundController(ProcessUltrasound* processing, QWidget* parent)
  : Controller(parent), m_processing(processing), m_ui(std::make_unique<Ui_ProcessUltrasoundController>()) {
  m_ui->setupUi(this);
  m_geometryEditor = new FrameGeometryWidget(m_ui->groupBox_2);
  // A placeholder of 100 x 100 pixels gives the editor something to show until a real geometry
  // arrives. The editor is not connected yet, so this one does not reach the processing object.
  m_geometryEditor->setFrameGeometry(
      FrameGeometryUtils::entireImage(ImageDescriptor(PixelType::UByte, 100, 100, 1, 1)));
  m_ui->geometryLayout->addWidget(m_geometryEditor);
}

ProcessUltrasoundController::~ProcessUltrasoundController() {
  // The connected lambdas capture this, so they must be gone before the panel is. The processing
  // object has to outlive the panel for these calls.
  if (m_processing) {
    m_processing->signalParametersChanged.disconnect(this);
    m_processing->signalFrameGeometryChanged.disconnect(this);
    m_processing->signalProcessedGeometryChanged.disconnect(this);
  }
  // The view was given a raw pointer to the annotation, which is therefore taken out of the view
  // before the member frees it.
  if (m_fanAnnotation) {
    setAnnotationInteractive(false);
    showAnnotation(false);
  }
  removeDuplicatesPanel();
}

QString ProcessUltrasoundController::title() const { return tr("Process Ultrasound Sweep"); }

void ProcessUltrasoundController::init() {
  for (QGroupBox* group : {m_ui->groupBox_2, m_ui->groupBox_3, m_ui->groupBox})
    QtHelpers::makeExpandable(group);
  connectControls();
  m_ui->spinBox_colorRemovalThreshold->setRange(0, 255);
  if (m_processing) {
    // Signals may come from a frame-grabbing thread: the slots run on the panel's thread.
    m_processing->signalParametersChanged.connect(
        this, [this] { QMetaObject::invokeMethod(this, "onParametersChanged", Qt::AutoConnection); });
    // invokeMethod finds the slot by its name at run time: renaming the slot without changing the
    // string still compiles, but the call then fails.
    const auto geometryChanged = [this] {
      QMetaObject::invokeMethod(this, "onFrameGeometryChanged", Qt::AutoConnection);
    };
    m_processing->signalProcessedGeometryChanged.connect(this, geometryChanged);
    m_processing->signalFrameGeometryChanged.connect(this, geometryChanged);
  }
  // Hidden before the first refresh, which shows the margins again if the parameters already hold
  // some.
  m_ui->widget_margins->hide();
  onParametersChanged();
}

void ProcessUltrasoundController::connectControls() {
  using Parameters = ProcessUltrasoundParameters;
  // The slots below copy this helper along with their other captures, because it is a local that
  // ends with this function. Without a processing object an edit has no effect.
  const auto update = [this](std::function<void(Parameters&)> change) {
    if (m_processing)
      m_processing->updateParameters(change);
  };
  connect(m_geometryEditor, &FrameGeometryWidget::frameGeometryChanged, this,
          &ProcessUltrasoundController::onGeometryEdited);
  // The parameter is stored first: with the link on, updateFrameGeometry() ends in updateGUI(),
  // which would otherwise put the old depth back into the spin box.
  connect(m_ui->doubleSpinBoxDepth, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [=, this](double v) {
    update([v](Parameters& p) { p.depth = v; });
    updateFrameGeometry(v);
  });
  connect(m_ui->checkBox_applyMask, &QCheckBox::toggled, this,
          [=](bool b) { update([b](Parameters& p) { p.applyMask = b; }); });
  // Switching the crop either way clears the extra margins, so margins from an earlier crop do not
  // come back with it.
  connect(m_ui->checkBox_applyCrop, &QCheckBox::toggled, this, [=, this](bool b) {
    update([b](Parameters& p) {
      p.applyCrop = b;
      p.extraCrop = Eigen::Vector4i::Zero();
    });
    if (!b) {
      m_ui->widget_margins->hide();
      // Silent, because the margins are already cleared and the box's own handler would clear them
      // again.
      QtHelpers::setSilent(m_ui->checkBox_extraCrop, false);
    }
  });
  connect(m_ui->checkBox_applyDepth, &QCheckBox::toggled, this,
          [=](bool b) { update([b](Parameters& p) { p.applyDepth = b; }); });
  connect(m_ui->spinBox_colorRemovalThreshold, qOverload<int>(&QSpinBox::valueChanged), this,
          [=](int v) { update([v](Parameters& p) { p.removeColorThreshold = v; }); });
  connect(m_ui->checkBox_inpaint, &QCheckBox::toggled, this,
          [=](bool b) { update([b](Parameters& p) { p.inpaint = b; }); });
  // Ticking starts from four zero margins, and unticking discards what was entered.
  connect(m_ui->checkBox_extraCrop, &QCheckBox::toggled, this, [=, this](bool b) {
    update([](Parameters& p) { p.extraCrop = Eigen::Vector4i::Zero(); });
    m_ui->widget_margins->setVisible(b);
  });
  // The order is that of the components of extraCrop: 0 left, 1 right, 2 top, 3 bottom.
  // updateGUI() reads them back by the same indices, so both places must change together.
  const QSpinBox* margins[] = {m_ui->spinBox_marginLeft, m_ui->spinBox_marginRight, m_ui->spinBox_marginTop,
                               m_ui->spinBox_marginBottom};
  for (int side = 0; side < 4; ++side)
    connect(margins[side], qOverload<int>(&QSpinBox::valueChanged), this,
            [=](int v) { update([side, v](Parameters& p) { p.extraCrop[side] = v; }); });
  connect(m_ui->checkBox_extraCropAbsolute, &QCheckBox::toggled, this,
          [=](bool b) { update([b](Parameters& p) { p.extraCropAbsolute = b; }); });
  // Affects the drawing alone and is not passed to the processing object.
  connect(m_ui->checkBox_showOutline, &QCheckBox::toggled, this, [this](bool b) {
    m_showOutline = b;
    updateGeometryOutline();
  });
  connect(m_ui->checkBox_duplicateFrames, &QCheckBox::toggled, this,
          &ProcessUltrasoundController::updateDuplicateFramesRemoval);
}

// -- following the processing object -----------------------------------------------------

void ProcessUltrasoundController::onParametersChanged() {
  bool editable = true;
  if (m_processing) {
    const ProcessUltrasoundParameters p = m_processing->parameters();
    // onManipulatorChanged() stores the drawn fan as the input geometry. With crop or depth on,
    // the drawn fan can be the processed one, so a drag would overwrite the input geometry with
    // it.
    editable = !p.applyCrop && !p.applyMask && !p.applyDepth;
  }
  // Overwrites what setAllowInteraction() set, so a caller's choice lasts until the next parameter
  // change.
  m_allowInteraction = editable;
  setAnnotationInteractive(shouldAllowInteraction());
  updateGUI();
  m_geometryEditor->setEnabled(editable);
  m_geometryEditor->setToolTip(editable ? QString() : tr(kLockedGeometryTooltip));
  updateGeometryOutline();
  updateGUI();
  // Emitted last, so that listeners find the widgets already refreshed.
  Q_EMIT parametersChanged();
}

void ProcessUltrasoundController::onFrameGeometryChanged() {
  updateGeometryOutline();
  updateGUI();
}

void ProcessUltrasoundController::updateGUI() {
  // Set ahead of the null check because this flag belongs to the panel, not to the processing
  // object.
  QtHelpers::setSilent(m_ui->checkBox_showOutline, m_showOutline);
  setEnabled(m_processing != nullptr);
  if (!m_processing)
    return;
  // One copy serves the whole refresh, so the parameter widgets show a single state even if
  // another thread changes the parameters meanwhile.
  const ProcessUltrasoundParameters p = m_processing->parameters();
  QtHelpers::setSilent(m_ui->doubleSpinBoxDepth, p.depth);
  QtHelpers::setSilent(m_ui->spinBox_colorRemovalThreshold, p.removeColorThreshold);
  QtHelpers::setSilent(m_ui->checkBox_inpaint, p.inpaint);
  QtHelpers::setSilent(m_ui->checkBox_applyMask, p.applyMask);
  QtHelpers::setSilent(m_ui->checkBox_applyCrop, p.applyCrop);
  QtHelpers::setSilent(m_ui->checkBox_applyDepth, p.applyDepth);
  QtHelpers::setSilent(m_ui->spinBox_marginLeft, p.extraCrop[0]);
  QtHelpers::setSilent(m_ui->spinBox_marginRight, p.extraCrop[1]);
  QtHelpers::setSilent(m_ui->spinBox_marginTop, p.extraCrop[2]);
  QtHelpers::setSilent(m_ui->spinBox_marginBottom, p.extraCrop[3]);
  QtHelpers::setSilent(m_ui->checkBox_extraCropAbsolute, p.extraCropAbsolute);
  // Shows whether a remover exists, also one that a configuration brought.
  QtHelpers::setSilent(m_ui->checkBox_duplicateFrames, m_processing->getRemoveDuplicates() != nullptr);
  // With the crop on and all margins zero the box is left as it is. Otherwise a user who has just
  // ticked it would see it cleared before entering a value.
  if (!p.applyCrop)
    QtHelpers::setSilent(m_ui->checkBox_extraCrop, false);
  m_ui->checkBox_inpaint->setEnabled(p.removeColorThreshold > 0);
  m_ui->doubleSpinBoxDepth->setEnabled(p.applyDepth);
  m_ui->checkBox_extraCrop->setVisible(p.applyCrop);
  // Margins that did not come from these widgets, for example from a configuration, open the
  // margin fields too.
  if (p.applyCrop && p.extraCrop != Eigen::Vector4i::Zero()) {
    QtHelpers::setSilent(m_ui->checkBox_extraCrop, true);
    m_ui->widget_margins->show();
  }
  // Without a geometry the editor keeps its last one. updateMarginMaxima() dereferences the
  // geometry unchecked and relies on this return.
  std::unique_ptr<FrameGeometry> geometry = m_processing->frameGeometry();
  if (!geometry)
    return;
  {
    // The editor announces a new geometry, which onGeometryEdited() would write back to the
    // processing object in the middle of the refresh.
    const QSignalBlocker blocker(m_geometryEditor);
    m_geometryEditor->setFrameGeometry(geometry->clone());
  }
  updateMarginMaxima();
}

void ProcessUltrasoundController::updateMarginMaxima() {
  const std::unique_ptr<FrameGeometry> geometry = m_processing->frameGeometry();
  QSpinBox* left = m_ui->spinBox_marginLeft;
  QSpinBox* right = m_ui->spinBox_marginRight;
  QSpinBox* top = m_ui->spinBox_marginTop;
  QSpinBox* bottom = m_ui->spinBox_marginBottom;
  // Lowering a maximum can clamp the current value, and the resulting signal would be handled as a
  // user's edit.
  const QSignalBlocker blockLeft(left), blockRight(right), blockTop(top), blockBottom(bottom);
  // Absolute margins are limited by the image size, not by the fan, and do not depend on the
  // opposite side.
  if (m_ui->checkBox_extraCropAbsolute->isChecked()) {
    left->setMaximum(geometry->imgDesc().width());
    right->setMaximum(geometry->imgDesc().width());
    top->setMaximum(geometry->imgDesc().height());
    bottom->setMaximum(geometry->imgDesc().height());
    return;
  }
  // Opposite margins always leave at least two pixels of the fan. The box is computed from
  // the fan's outline: a whole number of pixels may come out a rounding error short.
  const Eigen::Vector3d extent = geometry->bounds().extent();
  // For a length of 200 and an opposite margin of 30 the limit is 168, and 200 - 168 - 30 leaves 2
  // pixels. A length of 199.9999999 still gives 168 thanks to the added 1e-6, where plain rounding
  // down would give 167. Lengths too short for both margins give 0.
  const auto limit = [](double length, int opposite) {
    return std::max(0, static_cast<int>(std::floor(length - (opposite + 2) + 1e-6)));
  };
  // The order matters, since setting the left maximum may lower the left value that the next line
  // reads. With a width of 100 and both margins at 60, left is cut to 38 and right may then stay
  // at 60, which leaves 2 pixels.
  left->setMaximum(limit(extent.x(), right->value()));
  right->setMaximum(limit(extent.x(), left->value()));
  top->setMaximum(limit(extent.y(), bottom->value()));
  bottom->setMaximum(limit(extent.y(), top->value()));
}

// -- geometry ------------------------------------------------------------------------------

void ProcessUltrasoundController::onGeometryEdited(const FrameGeometry& geometry) {
  if (!m_processing)
    return;
  // The caller keeps its geometry and the processing object gets a clone. The linked depth is read
  // from the drawing, not from the argument, so it follows the update.
  m_processing->updateGeometry(geometry.clone(), -1);
  followFanDepth();
}

void ProcessUltrasoundController::onManipulatorChanged(Manipulator&, const QEvent*) {
  GlFanGeometry* drawing = fanDrawing();
  if (!drawing || !m_processing)
    return;
  // The fan is converted to pixels, the same system in which updateFrameGeometry() hands
  // geometries to the editor.
  m_processing->updateGeometry(drawing->imageGeometry().convertTo(CoordinateSystem::Pixels), -1);
  followFanDepth();
}

void ProcessUltrasoundController::followFanDepth() {
  GlFanGeometry* drawing = fanDrawing();
  // With a ratio of 1.25 a fan dragged to a depth of 80 sets the spin box to 100. Its signal
  // stores the depth and leads through updateFrameGeometry() back to here, where the round trip
  // ends because Qt emits nothing for an unchanged value.
  if (m_linkDepthButton && m_linkDepthButton->isChecked() && drawing)
    m_ui->doubleSpinBoxDepth->setValue(m_depthLinkRatio * drawing->imageGeometry().depth());
}

void ProcessUltrasoundController::updateFrameGeometry(double depth) {
  if (!m_linkDepthButton || !m_linkDepthButton->isChecked() || !m_processing)
    return;
  if (std::unique_ptr<FrameGeometry> processed = m_processing->frameGeometryProcessed()) {
    std::unique_ptr<FrameGeometry> inImage = processed->convertTo(CoordinateSystem::Image);
    // The inverse of followFanDepth(): at a ratio of 1.25 a depth of 100 gives the fan 80. The
    // divisor is above zero, since onLinkDepthToggled() accepts a link only for a positive depth
    // and fan.
    inImage->setDepth(depth / m_depthLinkRatio);
    // The editor announces it, and so the processing object receives it.
    m_geometryEditor->setFrameGeometry(inImage->convertTo(CoordinateSystem::Pixels));
  }
  updateGeometryOutline();
  updateGUI();
}

void ProcessUltrasoundController::onLinkDepthToggled(bool checked) {
  const double depth = m_processing ? m_processing->parameters().depth : 0.0;
  GlFanGeometry* drawing = fanDrawing();
  // Fixes the ratio at the moment of linking: a depth of 120 and a fan of 96 give 1.25. Without a
  // drawn fan or with a depth near zero there is no usable ratio, so the button springs back.
  if (checked && depth >= 1e-4 && drawing && drawing->imageGeometry().depth() > 0) {
    m_depthLinkRatio = depth / drawing->imageGeometry().depth();
    return;
  }
  // Reached when the user unlinks as well as when a link is refused. The blocker keeps
  // setChecked() from calling this slot again.
  const QSignalBlocker blocker(m_linkDepthButton);
  m_linkDepthButton->setChecked(false);
  m_depthLinkRatio = 1.0;
}

void ProcessUltrasoundController::showButtonLinkDepth(bool show) {
  m_showLinkDepthButton = show;
  // Repeating a call with the same value neither adds a second button nor deletes one twice.
  if (show && !m_linkDepthButton) {
    m_linkDepthButton = new QPushButton(this);
    m_linkDepthButton->setObjectName("linkDepth");
    m_linkDepthButton->setCheckable(true);
    const QIcon link(":/icons/32/AttachmentLink.png");
    m_linkDepthButton->setIcon(link);
    if (link.availableSizes().isEmpty())  // a host without the icon gets a word
      m_linkDepthButton->setText(tr("Link"));
    m_linkDepthButton->setToolTip(tr("Link the depth to the fan"));
    m_linkDepthButton->setMinimumSize(16, 16);
    m_ui->depthLayout->addWidget(m_linkDepthButton);
    connect(m_linkDepthButton, &QPushButton::toggled, this, &ProcessUltrasoundController::onLinkDepthToggled);
  } else if (!show && m_linkDepthButton) {
    m_ui->depthLayout->removeWidget(m_linkDepthButton);
    delete m_linkDepthButton;
    // The other methods take a null button to mean that nothing is linked, so the pointer must not
    // outlive the button.
    m_linkDepthButton = nullptr;
  }
  updateGUI();
}

std::unique_ptr<FrameGeometry> ProcessUltrasoundController::getGeometryOutline() const {
  if (!m_processing)
    return nullptr;
  const ProcessUltrasoundParameters p = m_processing->parameters();
  // Masking alone still shows the input fan: the processed geometry is used just for crop or
  // depth, and not at all once setUseProcessedGeometry(false) was called.
  if (m_useProcessedGeometry && (p.applyCrop || p.applyDepth))
    return m_processing->frameGeometryProcessed();
  return m_processing->frameGeometry();
}

// -- the fan outline ------------------------------------------------------------------------

GlFanGeometry* ProcessUltrasoundController::fanDrawing() const {
  return m_fanAnnotation ? m_fanAnnotation->typedObject() : nullptr;
}

void ProcessUltrasoundController::updateGeometryOutline() {
  const std::unique_ptr<FrameGeometry> geometry = getGeometryOutline();
  // A missing or invalid geometry leaves the previous outline as it is.
  if (!geometry || !geometry->imgDesc().isValid())
    return;
  // Built once, on the first valid geometry, and afterwards only moved, so its place in the view
  // and the listener registration stay intact.
  if (!m_fanAnnotation) {
    m_fanAnnotation = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(*geometry));
    m_fanAnnotation->typedManipulator()->addListener(this);
  } else {
    fanDrawing()->updatePoints(*geometry);
  }
  showAnnotation(shouldDrawOutline());
  setAnnotationInteractive(shouldAllowInteraction());
  updateDisplay();
}

void ProcessUltrasoundController::showAnnotation(bool show) {
  ImageView2D* view = mainWindowBase() && mainWindowBase()->display() ? mainWindowBase()->display()->view2D(0) : nullptr;
  // The flag pairs each add with one remove, so the view does not get the same object twice.
  // Without a view it stays unchanged, and a later call can still add the outline.
  if (!m_fanAnnotation || !view || show == m_annotationShown)
    return;
  if (show)
    view->addInteractiveObject(m_fanAnnotation.get());
  else
    view->removeInteractiveObject(m_fanAnnotation.get());
  m_annotationShown = show;
}

void ProcessUltrasoundController::setAnnotationInteractive(bool interactive) {
  if (!m_fanAnnotation)
    return;
  // Handles and manipulator switch together, so control points are visible just when they can be
  // dragged.
  m_fanAnnotation->typedManipulator()->setEnabled(interactive);
  fanDrawing()->setShowControlPoints(interactive);
}

void ProcessUltrasoundController::setShowFanGeometry(bool show) {
  m_showFanGeometry = show;
  // The fan needs both the caller's consent and the user's "show outline" tick, so switching it on
  // here does not override an unticked box.
  showAnnotation(m_showFanGeometry && m_showOutline);
  updateGUI();
}

void ProcessUltrasoundController::setAllowInteraction(bool allow) {
  m_allowInteraction = allow;
  setAnnotationInteractive(allow);
  updateGUI();
}

void ProcessUltrasoundController::setGeometryInteractivity(bool interactive) { setAnnotationInteractive(interactive); }

// Leaves m_showFanGeometry and m_showOutline untouched, so this is no lasting setting.
void ProcessUltrasoundController::setGeometryVisibility(bool visible) { showAnnotation(visible); }

// -- duplicate removal --------------------------------------------------------------------

void ProcessUltrasoundController::updateDuplicateFramesRemoval(bool on) {
  if (!m_processing)
    return;
  // A remover that a configuration brought stays, with its parameters.
  if (!on || !m_processing->getRemoveDuplicates())
    m_processing->setRemoveDuplicates(on);
  // The panel is bound to one remover, so it is dropped and built anew on every toggle. When
  // removal is off it simply stays away.
  removeDuplicatesPanel();
  RemoveDuplicateFrames* remover = m_processing->getRemoveDuplicates();
  if (!remover)
    return;
  // The factory's controller is used only if it is a DefaultAlgorithmController, whose functions
  // are needed below. Ownership is released only after the cast has succeeded: another kind is
  // deleted with made, and a default controller takes its place.
  std::unique_ptr<AlgorithmController> made(FactoryRegistry::instance().createController(remover));
  auto* generic = dynamic_cast<DefaultAlgorithmController*>(made.get());
  if (generic)
    made.release();
  m_duplicatesPanel.reset(generic ? generic : new DefaultAlgorithmController(remover));
  // Edits reach the remover under the processing object's lock, never during a comparison.
  ProcessUltrasound* processing = m_processing;
  m_duplicatesPanel->setConfigureFunction([processing](const Properties& values) {
    processing->configureRemoveDuplicates(values);
  });
  if (MainWindowBase* window = mainWindowBase()) {
    window->addController(m_duplicatesPanel.get(), m_ui->widget_duplicates);
  } else {
    m_duplicatesPanel->init();
    m_ui->widget_duplicates->layout()->addWidget(m_duplicatesPanel.get());
  }
  if (DefaultControllerDecorator* decorator = m_duplicatesPanel->decorator()) {
    decorator->setTitleOverride(tr("Remove Duplicate Frames"));
    decorator->setShowCloseButton(false);
  }
  m_duplicatesPanel->hideComputeButton(true);
  // Switched on after the configure function is set, so that the first automatic edit already goes
  // through the processing object.
  m_duplicatesPanel->setConfigureOnChanged(true);
}

void ProcessUltrasoundController::removeDuplicatesPanel() {
  // Makes the call harmless when there is no panel, as in the destructor or on the first toggle.
  if (!m_duplicatesPanel)
    return;
  // The window received the raw pointer through addController(), so it has to let go before the
  // panel is deleted.
  if (MainWindowBase* window = mainWindowBase())
    window->removeController(m_duplicatesPanel.get());
  m_duplicatesPanel.reset();
}

}  // namespace Velkaron::US
