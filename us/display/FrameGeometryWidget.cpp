/*
 * Edits one frame geometry through a form whose visible fields are shared with an invisible page
 * object for the current kind. A geometry enters through setFrameGeometry, which picks or creates
 * the page, fills the fields with their signals blocked and emits frameGeometryChanged; a field
 * edit goes the other way, changing m_geometry in place and then emitting the same signal. The
 * widget owns the geometry, while the page keeps only a raw pointer to it, so takeGeometry must be
 * used to replace it. The constructor creates a linear geometry, and the later methods rely on
 * m_geometry being set.
 */
#include "us/display/FrameGeometryWidget.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/core/QtHelpers.h"
#include "sdk/gui/NumberField.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

namespace {

// The values are used as indices into both stackedWidget and geometryTypeButtons->buttons(), so
// they must match the order in which buildPages adds pages and setupUi adds kind buttons.
enum GeometryEditorPage : int { kLinearEditorPage = 0, kConvexEditorPage = 1, kSectorEditorPage = 2, kCircularEditorPage = 3, kCustomEditorPage = 4 };

/// Values within this of the pixel grid are left alone.
constexpr double kGridTolerance = 0.01;

// std::remainder rounds to the nearest multiple, so the result is signed and at most b/2 in size:
// 10.7 against 1 gives -0.3, and subtracting it yields 11. With std::fmod the remainder would be
// 0.7 and the value would drop to 10.
double gridRemainder(double a, double b) { return std::remainder(a, b); }

/// a - rem(a, b) when the remainder matters, else a.
double snappedToPixelGrid(double a, double b) {
  const double e = gridRemainder(a, b);
  // With b = 0.5, 10.3 has the remainder -0.2 and becomes 10.5; with b = 1, 10.005 lies within the
  // tolerance and is returned unchanged.
  return std::abs(e) > kGridTolerance ? a - e : a;
}

bool isOnPixelCentre(double value) { return std::abs(gridRemainder(value, 1.0)) <= kGridTolerance; }
bool isEvenPixelWidth(double width) { return std::abs(gridRemainder(width, 2.0)) <= kGridTolerance; }

// setOffset takes both coordinates, so each of these two setters carries the other one over. They
// share a signature so that onOriginEdited can take either as a function pointer.
void setGeometryOffsetX(FrameGeometry& g, double x) { g.setOffset(Eigen::Vector2d(x, g.offset().y())); }
void setGeometryOffsetY(FrameGeometry& g, double y) { g.setOffset(Eigen::Vector2d(g.offset().x(), y)); }

// Snaps so that both side edges and the top edge of a linear fan in pixels fall on pixel
// borders: pixel centres are at integer positions, so an odd width needs an integral centre
// and an even width a half-integral one.
void fixToGridOffsetX(FrameGeometryLinear& g) {
  // The centre is what was edited, so it is only rounded to the next half pixel and the width
  // gives way to it; fixToGridWidth does the reverse.
  const double x = snappedToPixelGrid(g.offset().x(), 0.5);
  setGeometryOffsetX(g, x);
  // The remainder against 2 changes the width to the parity the centre needs. For x = 100.3 and
  // width 51, x becomes 100.5, which is half-integral, so the width must be even: the remainder is
  // -1 and the width becomes 52, with the edges at 74.5 and 126.5.
  const double e = isOnPixelCentre(x) ? gridRemainder(g.width() - 1.0, 2.0) : gridRemainder(g.width(), 2.0);
  if (std::abs(e) > kGridTolerance)
    g.setWidth(g.width() - e);
}

// The origin's y is the top edge, which belongs on a half-integral pixel border: 20.2 gives the
// remainder of 19.7 against 1, which is -0.3, and so becomes 20.5.
void fixToGridOffsetY(FrameGeometryLinear& g) {
  const double y = g.offset().y();
  const double e = gridRemainder(y - 0.5, 1.0);
  if (std::abs(e) > kGridTolerance)
    setGeometryOffsetY(g, y - e);
}

// Keeps the edited width, rounded to whole pixels, and moves the centre to suit it. A width of
// 51.3 becomes 51, which is odd and needs an integral centre, so x = 100.5 moves to 100 and the
// edges fall on 74.5 and 125.5.
void fixToGridWidth(FrameGeometryLinear& g) {
  g.setWidth(snappedToPixelGrid(g.width(), 1.0));
  const double x = g.offset().x();
  const double e = isEvenPixelWidth(g.width()) ? gridRemainder(x - 0.5, 1.0) : gridRemainder(x, 1.0);
  if (std::abs(e) > kGridTolerance)
    setGeometryOffsetX(g, x - e);
}

// Depth needs no partner correction: whole pixels are enough, and the origin stays where it is.
void fixToGridDepth(FrameGeometryLinear& g) { g.setDepth(snappedToPixelGrid(g.depth(), 1.0)); }

QString geometryLengthSuffix(const FrameGeometry& g) {
  return g.coordinateSystem() == CoordinateSystem::Image ? QStringLiteral(" mm") : QStringLiteral(" px");
}

/// The coordinate-system box lists "Pixels", then "Image".
constexpr int kImageSystemIndex = 1;

// Blocking the signal keeps a programmatic change of the index from being taken for a user's
// choice in onCoordinateSystemChosen.
void showCoordinateSystemSilently(QComboBox* box, const FrameGeometry& g) {
  const QSignalBlocker blocker(box);
  box->setCurrentIndex(g.coordinateSystem() == CoordinateSystem::Image ? kImageSystemIndex : 0);
}

// A spin box clamps the value to its range and rounds it to its decimals. Without the blocker,
// valueChanged would write that altered number back into the geometry and announce a change nobody
// made.
void setGeometrySpinSilently(QDoubleSpinBox* spin, double value, const QString& suffix) {
  const QSignalBlocker blocker(spin);
  spin->setSuffix(suffix);
  spin->setValue(value);
}

}  // namespace

/// The designer form of the widget, built in code with the form's object names and texts.
struct FrameGeometryWidget::Form {
  // These are plain pointers because the widgets belong to their Qt parents inside the
  // FrameGeometryWidget; the Form deletes nothing. They can be used only after setupUi.
  QPushButton* linearButton;
  QPushButton* convexButton;
  QPushButton* sectorButton;
  QPushButton* circularButton;
  QPushButton* customButton;
  QButtonGroup* geometryTypeButtons;
  QGroupBox* groupBoxCoordSys;
  QComboBox* comboBoxCoordSys;
  // The origin fields and the orientation buttons lie outside the stacked pages and serve all the
  // kinds.
  QDoubleSpinBox* offsetXSpin;
  QDoubleSpinBox* offsetYSpin;
  QToolButton* topDown;
  QToolButton* bottomUp;
  QButtonGroup* orientationButtons;
  QStackedWidget* stackedWidget;
  QDoubleSpinBox* linearWidthSpin;
  QDoubleSpinBox* linearDepthSpin;
  QDoubleSpinBox* linearSteeringAngleSpin;
  QCheckBox* linearLockToGridCheckBox;
  // Convex, sector and circular pages have fields of their own even where the quantity is the
  // same, so code that looks for a radius must first know the kind, as field() does.
  QDoubleSpinBox* convexOpeningAngleSpin;
  QDoubleSpinBox* convexShortRadiusSpin;
  QDoubleSpinBox* convexLongRadiusSpin;
  QDoubleSpinBox* sectorOpeningAngleSpin;
  QDoubleSpinBox* sectorShortRadiusSpin;
  QDoubleSpinBox* sectorLongRadiusSpin;
  QSlider* sectorBottomCurvatureSlider;
  QDoubleSpinBox* circularShortRadiusSpin;
  QDoubleSpinBox* circularLongRadiusSpin;
  QPushButton* pushButtonCopy;
  QPushButton* pushButtonPaste;

  void setupUi(QWidget* w);

private:
  QPushButton* kindButton(QWidget* w, QHBoxLayout* row, const char* name, const char* text);
  QWidget* kindPage(const char* pageName, const char* boxName, const char* title, QFormLayout*& rows);
  static QDoubleSpinBox* spin(QWidget* parent, const char* name, double min, double max, const char* suffix = "");
  void buildOriginAndOrientation(QWidget* w, QVBoxLayout* layout);
  void buildPages();
};

// Needs geometryTypeButtons to exist. The group is exclusive by default, so checking one button
// unchecks the previous one, and both emit toggled.
QPushButton* FrameGeometryWidget::Form::kindButton(QWidget* w, QHBoxLayout* row, const char* name, const char* text) {
  auto* button = new QPushButton(QString::fromUtf8(text), w);
  button->setObjectName(name);
  button->setCheckable(true);
  geometryTypeButtons->addButton(button);
  row->addWidget(button);
  return button;
}

// The suffix given here is a starting value: the length fields get " px" or " mm" when a geometry
// is shown.
QDoubleSpinBox* FrameGeometryWidget::Form::spin(QWidget* parent, const char* name, double min, double max,
                                                const char* suffix) {
  auto* box = new NumberField(parent);
  box->setObjectName(name);
  box->setRange(min, max);
  box->setSingleStep(1.0);
  box->setSuffix(QString::fromUtf8(suffix));
  return box;
}

// Returns the group box, which is the parent for the fields, and not the page itself; `rows`
// receives the box's form layout. The page is appended to the stack, so the order of the calls
// decides its index.
QWidget* FrameGeometryWidget::Form::kindPage(const char* pageName, const char* boxName, const char* title,
                                            QFormLayout*& rows) {
  auto* page = new QWidget(stackedWidget);
  page->setObjectName(pageName);
  auto* pageLayout = new QVBoxLayout(page);
  auto* box = new QGroupBox(QString::fromUtf8(title), page);
  box->setObjectName(boxName);
  pageLayout->addWidget(box);
  rows = new QFormLayout(box);
  stackedWidget->addWidget(page);
  return box;
}

void FrameGeometryWidget::Form::buildOriginAndOrientation(QWidget* w, QVBoxLayout* layout) {
  auto* center = new QGroupBox(QStringLiteral("Origin"), w);
  center->setObjectName("groupBoxCenter");
  auto* centerRow = new QHBoxLayout(center);
  // `target` is the address of a Form member, so the loop stores each new spin box in offsetXSpin
  // or offsetYSpin.
  for (auto [labelName, text, spinName, target] :
       {std::tuple("labelCenterX", "X", "offsetXSpin", &offsetXSpin), std::tuple("labelCenterY", "Y", "offsetYSpin", &offsetYSpin)}) {
    auto* label = new QLabel(QString::fromUtf8(text), center);
    label->setObjectName(labelName);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    *target = spin(center, spinName, -999.9, 9999.9);
    (*target)->setMinimumWidth(60);
    centerRow->addWidget(label);
    centerRow->addWidget(*target);
  }
  layout->addWidget(center);

  auto* orientation = new QGroupBox(QStringLiteral("Orientation"), w);
  orientation->setObjectName("groupBox");
  auto* orientationRow = new QHBoxLayout(orientation);
  // An exclusive group, so the two arrows cannot both be checked.
  orientationButtons = new QButtonGroup(w);
  orientationButtons->setObjectName("orientationButtons");
  for (auto [name, icon, target] : {std::tuple("topDown", QStyle::SP_ArrowDown, &topDown),
                                    std::tuple("bottomUp", QStyle::SP_ArrowUp, &bottomUp)}) {
    *target = new QToolButton(orientation);
    (*target)->setObjectName(name);
    (*target)->setCheckable(true);
    (*target)->setIcon(w->style()->standardIcon(icon));
    (*target)->setMinimumSize(16, 16);
    (*target)->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    orientationButtons->addButton(*target);
    orientationRow->addWidget(*target);
  }
  layout->addWidget(orientation);
}

// Adds the pages in the order of GeometryEditorPage; setupUi must have created stackedWidget
// already. Each kindPage call points `rows` at the new page's layout, so the rows of one kind have
// to be added before the next call.
void FrameGeometryWidget::Form::buildPages() {
  QFormLayout* rows = nullptr;
  QWidget* box = kindPage("linear", "groupBox_3", "Linear Geometry", rows);
  linearWidthSpin = spin(box, "linearWidthSpin", 0, 999999);
  linearDepthSpin = spin(box, "linearDepthSpin", 0, 999999);
  linearSteeringAngleSpin = spin(box, "linearSteeringAngleSpin", -180, 180, "º");
  linearLockToGridCheckBox = new QCheckBox(box);
  linearLockToGridCheckBox->setObjectName("linearLockToGridCheckBox");
  // The starting state of the lock; a new LinearWidget reads it from here.
  linearLockToGridCheckBox->setChecked(true);
  rows->addRow(QStringLiteral("Width"), linearWidthSpin);
  rows->addRow(QStringLiteral("Depth"), linearDepthSpin);
  rows->addRow(QStringLiteral("Steering Angle"), linearSteeringAngleSpin);
  rows->addRow(QStringLiteral("Lock to Grid"), linearLockToGridCheckBox);

  box = kindPage("convex", "groupBox_4", "Convex Geometry", rows);
  convexOpeningAngleSpin = spin(box, "convexOpeningAngleSpin", 0, 180, "º");
  convexShortRadiusSpin = spin(box, "convexShortRadiusSpin", 0, 999999);
  convexLongRadiusSpin = spin(box, "convexLongRadiusSpin", 0, 999999);
  rows->addRow(QStringLiteral("Opening Angle"), convexOpeningAngleSpin);
  rows->addRow(QStringLiteral("Short Radius"), convexShortRadiusSpin);
  rows->addRow(QStringLiteral("Long Radius"), convexLongRadiusSpin);

  box = kindPage("sector", "groupBox_5", "Sector Geometry", rows);
  sectorOpeningAngleSpin = spin(box, "sectorOpeningAngleSpin", 0, 180, "º");
  sectorShortRadiusSpin = spin(box, "sectorShortRadiusSpin", 0, 999999);
  sectorLongRadiusSpin = spin(box, "sectorLongRadiusSpin", 0, 999999);
  sectorBottomCurvatureSlider = new QSlider(Qt::Horizontal, box);
  sectorBottomCurvatureSlider->setObjectName("sectorBottomCurvatureSlider");
  // The 100 positions stand for a curvature from 0 to 1 in steps of 1/99.
  sectorBottomCurvatureSlider->setRange(0, 99);
  rows->addRow(QStringLiteral("Opening Angle"), sectorOpeningAngleSpin);
  rows->addRow(QStringLiteral("Short Radius"), sectorShortRadiusSpin);
  rows->addRow(QStringLiteral("Long Radius"), sectorLongRadiusSpin);
  rows->addRow(QStringLiteral("Bottom Curvature"), sectorBottomCurvatureSlider);

  box = kindPage("circular", "groupBox_2", "Circular Geometry", rows);
  circularShortRadiusSpin = spin(box, "circularShortRadiusSpin", 0, 999999);
  circularLongRadiusSpin = spin(box, "circularLongRadiusSpin", 0, 999999);
  rows->addRow(QStringLiteral("Short Radius"), circularShortRadiusSpin);
  rows->addRow(QStringLiteral("Long Radius"), circularLongRadiusSpin);

  // An empty page that only fills the place of kCustomEditorPage, so that each kind button has a
  // page at its index.
  auto* custom = new QWidget(stackedWidget);
  custom->setObjectName("custom");
  stackedWidget->addWidget(custom);
  stackedWidget->setCurrentIndex(kLinearEditorPage);
}

void FrameGeometryWidget::Form::setupUi(QWidget* w) {
  w->setObjectName("FrameGeometryWidget");
  w->setWindowTitle(QStringLiteral("Form"));
  w->resize(456, 364);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, layout->contentsMargins().top(), layout->contentsMargins().right(),
                             layout->contentsMargins().bottom());

  auto* kindRow = new QHBoxLayout();
  // Must exist before the kindButton calls below, which add to it; their order has to follow
  // GeometryEditorPage.
  geometryTypeButtons = new QButtonGroup(w);
  geometryTypeButtons->setObjectName("geometryTypeButtons");
  linearButton = kindButton(w, kindRow, "linearButton", "Linear");
  convexButton = kindButton(w, kindRow, "convexButton", "Convex");
  sectorButton = kindButton(w, kindRow, "sectorButton", "Sector");
  circularButton = kindButton(w, kindRow, "circularButton", "Circular");
  customButton = kindButton(w, kindRow, "customButton", "Custom");
  layout->addLayout(kindRow);

  groupBoxCoordSys = new QGroupBox(QStringLiteral("Coordinate System"), w);
  groupBoxCoordSys->setObjectName("groupBoxCoordSys");
  comboBoxCoordSys = new QComboBox(groupBoxCoordSys);
  comboBoxCoordSys->setObjectName("comboBoxCoordSys");
  (new QHBoxLayout(groupBoxCoordSys))->addWidget(comboBoxCoordSys);
  layout->addWidget(groupBoxCoordSys);

  buildOriginAndOrientation(w, layout);
  // Created before buildPages, which uses it as the parent of the pages.
  stackedWidget = new QStackedWidget(w);
  stackedWidget->setObjectName("stackedWidget");
  buildPages();
  layout->addWidget(stackedWidget);

  auto* copyRow = new QHBoxLayout();
  pushButtonCopy = new QPushButton(QStringLiteral("Copy"), w);
  pushButtonCopy->setObjectName("pushButtonCopy");
  pushButtonPaste = new QPushButton(QStringLiteral("Paste"), w);
  pushButtonPaste->setObjectName("pushButtonPaste");
  copyRow->addWidget(pushButtonCopy);
  copyRow->addWidget(pushButtonPaste);
  layout->addLayout(copyRow);
}

/// The page of one kind: owns the connections from the kind's fields (deleting the page drops
/// them) and fills those fields. It is never shown; the fields live in the form's pages.
class FrameGeometryWidget::TypeWidget : public QWidget {
public:
  // Created without a Qt parent, so the owner's unique_ptr is the only thing that deletes a page.
  TypeWidget(Form& form, FrameGeometryWidget& owner) : m_form(form), m_owner(owner) {}
  // Writes the geometry into the kind's fields without emitting their signals. setGeometry must
  // have been called before.
  virtual void updateGUI() = 0;
  // Keeps a pointer without owning it. The caller must set a new one before the old geometry is
  // destroyed, which takeGeometry takes care of.
  void setGeometry(FrameGeometry& geometry) { m_geometry = &geometry; }

protected:
  /// Calls `change` on the geometry, then announces it, whenever `spin` changes.
  template <typename Change>
  void onSpin(QDoubleSpinBox* spin, Change change) {
    connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, change](double value) {
      change(value);
      m_owner.announceChange();
    });
  }

  /// Radii and opening angle of the fan kinds (convex, sector), reached through `asFan`.
  template <typename Fan>
  void connectFanFields(Fan* (FrameGeometry::*asFan)(), QDoubleSpinBox* shortRadius, QDoubleSpinBox* longRadius,
                        QDoubleSpinBox* openingAngle) {
    // The accessor runs at each edit and not once here, because takeGeometry may swap m_geometry
    // while the page and its connections live on.
    onSpin(shortRadius, [this, asFan](double v) { (m_geometry->*asFan)()->setShortRadius(v); });
    onSpin(longRadius, [this, asFan](double v) { (m_geometry->*asFan)()->setLongRadius(v); });
    onSpin(openingAngle, [this, asFan](double v) { (m_geometry->*asFan)()->setOpeningAngle(v); });
  }
  // The radii carry the unit of the geometry's coordinate system; the opening angle is in degrees
  // in both systems.
  template <typename Fan>
  static void showFanFields(const Fan& fan, QDoubleSpinBox* shortRadius, QDoubleSpinBox* longRadius,
                            QDoubleSpinBox* openingAngle) {
    const QString suffix = geometryLengthSuffix(fan);
    setGeometrySpinSilently(shortRadius, fan.shortRadius(), suffix);
    setGeometrySpinSilently(longRadius, fan.longRadius(), suffix);
    setGeometrySpinSilently(openingAngle, fan.openingAngle(), QStringLiteral("°"));
  }

  Form& m_form;
  FrameGeometryWidget& m_owner;
  FrameGeometry* m_geometry = nullptr;
};

// The page for linear geometries. Unlike the other pages it also listens to the shared origin
// fields, because moving the origin may change the width when the grid lock is on. Deleting the
// page ends this, so the origin fields then act only through onOriginEdited.
class FrameGeometryWidget::LinearWidget : public TypeWidget {
public:
  // The lock state comes from the check box, which outlives the page: a page is created anew when
  // the user returns to the linear kind, and the earlier choice must survive that.
  LinearWidget(Form& form, FrameGeometryWidget& owner)
    : TypeWidget(form, owner), m_lockToGrid(form.linearLockToGridCheckBox->isChecked()) {
    // Each edit runs the fixer that respects the edited value: an origin edit adapts the width, a
    // width edit moves the origin.
    onSpin(form.offsetXSpin, [this](double v) { setGeometryOffsetX(linear(), v); snap(fixToGridOffsetX); });
    onSpin(form.offsetYSpin, [this](double v) { setGeometryOffsetY(linear(), v); snap(fixToGridOffsetY); });
    onSpin(form.linearWidthSpin, [this](double v) { linear().setWidth(v); snap(fixToGridWidth); });
    onSpin(form.linearDepthSpin, [this](double v) { m_geometry->setDepth(v); snap(fixToGridDepth); });
    onSpin(form.linearSteeringAngleSpin, [this](double v) { linear().setSteeringAngle(v); });
    // Switching the lock on snaps the whole geometry at once. Switching it off makes fixToGridAll
    // do nothing, so the values stay as they are, but the change is still announced.
    connect(form.linearLockToGridCheckBox, &QCheckBox::stateChanged, this, [this](int state) {
      m_lockToGrid = state == Qt::Checked;
      fixToGridAll();
      m_owner.announceChange();
    });
  }

  // Showing a locked linear geometry in pixels can change it, since it is snapped first. Callers
  // therefore have to announce the geometry after updateGUI and not before.
  void updateGUI() override {
    fixToGridAll();
    const QString suffix = geometryLengthSuffix(linear());
    setGeometrySpinSilently(m_form.linearWidthSpin, linear().width(), suffix);
    setGeometrySpinSilently(m_form.linearDepthSpin, linear().depth(), suffix);
    // Passes the field's own suffix back, so the angle keeps its degree sign while the lengths
    // change unit.
    setGeometrySpinSilently(m_form.linearSteeringAngleSpin, linear().steeringAngle(), m_form.linearSteeringAngleSpin->suffix());
  }

private:
  FrameGeometryLinear& linear() { return *m_geometry->asLinear(); }
  // Whole numbers mean pixels only in the pixel system; a geometry in millimetres is never
  // snapped.
  bool shouldFixToGrid() const { return m_lockToGrid && m_geometry->coordinateSystem() == CoordinateSystem::Pixels; }
  void snap(void (*fix)(FrameGeometryLinear&)) {
    if (shouldFixToGrid())
      fix(linear());
  }
  // The origin comes first, so it wins over the width: x = 100.3 with width 51.3 gives 100.5 and
  // 52. The width fixer that follows then finds a matching pair and leaves both alone.
  void fixToGridAll() {
    for (auto* fix : {fixToGridOffsetX, fixToGridOffsetY, fixToGridWidth, fixToGridDepth})
      snap(fix);
  }

  bool m_lockToGrid;
};

// The page for convex geometries; its fields are the three fan values. Origin edits for this kind
// go through the owner's onOriginEdited.
class FrameGeometryWidget::ConvexWidget : public TypeWidget {
public:
  ConvexWidget(Form& form, FrameGeometryWidget& owner) : TypeWidget(form, owner) {
    connectFanFields(&FrameGeometry::asConvex, form.convexShortRadiusSpin, form.convexLongRadiusSpin,
                     form.convexOpeningAngleSpin);
  }

  void updateGUI() override {
    showFanFields(*m_geometry->asConvex(), m_form.convexShortRadiusSpin, m_form.convexLongRadiusSpin,
                  m_form.convexOpeningAngleSpin);
  }
};

// The page for sector geometries: the fan values of the convex page, in separate fields, plus the
// curvature slider.
class FrameGeometryWidget::SectorWidget : public TypeWidget {
public:
  SectorWidget(Form& form, FrameGeometryWidget& owner) : TypeWidget(form, owner) {
    connectFanFields(&FrameGeometry::asSector, form.sectorShortRadiusSpin, form.sectorLongRadiusSpin,
                     form.sectorOpeningAngleSpin);
    connect(form.sectorBottomCurvatureSlider, &QSlider::valueChanged, this, [this](int value) {
      // Dividing by 99.0 keeps the fraction and maps the slider's end to exactly 1; position 50
      // gives about 0.505.
      sector().setBottomCurvature(value / 99.0);
      m_owner.announceChange();
    });
  }

  void updateGUI() override {
    showFanFields(sector(), m_form.sectorShortRadiusSpin, m_form.sectorLongRadiusSpin, m_form.sectorOpeningAngleSpin);
    // The cast below cuts off the fraction, so a curvature of 0.5 shows as position 49. Unblocked,
    // the slider would write 49/99 back into the geometry.
    const QSignalBlocker blocker(m_form.sectorBottomCurvatureSlider);
    m_form.sectorBottomCurvatureSlider->setValue(static_cast<int>(sector().bottomCurvature() * 99.0));
  }

private:
  FrameGeometrySector& sector() { return *m_geometry->asSector(); }
};

// The page for circular geometries, which have two radii and no opening angle.
class FrameGeometryWidget::CircularWidget : public TypeWidget {
public:
  CircularWidget(Form& form, FrameGeometryWidget& owner) : TypeWidget(form, owner) {
    onSpin(form.circularShortRadiusSpin, [this](double v) { circular().setShortRadius(v); });
    onSpin(form.circularLongRadiusSpin, [this](double v) { circular().setLongRadius(v); });
  }

  void updateGUI() override {
    const QString suffix = geometryLengthSuffix(circular());
    setGeometrySpinSilently(m_form.circularShortRadiusSpin, circular().shortRadius(), suffix);
    setGeometrySpinSilently(m_form.circularLongRadiusSpin, circular().longRadius(), suffix);
  }

private:
  FrameGeometryCircular& circular() { return *m_geometry->asCircular(); }
};

// The order matters: the form is built first, then the handlers are connected, and only then is
// the linear button toggled, because its handler is what creates the first geometry.
FrameGeometryWidget::FrameGeometryWidget(QWidget* parent) : QWidget(parent), m_form(std::make_unique<Form>()) {
  m_form->setupUi(this);
  m_form->customButton->setEnabled(false);

  const std::pair<QPushButton*, int> kindButtons[] = {{m_form->linearButton, kLinearEditorPage},
                                                      {m_form->convexButton, kConvexEditorPage},
                                                      {m_form->sectorButton, kSectorEditorPage},
                                                      {m_form->circularButton, kCircularEditorPage},
                                                      {m_form->customButton, kCustomEditorPage}};
  // Each button is tied to its page index. The init capture is there because C++17 does not allow
  // a lambda to capture a structured binding directly.
  for (auto [button, kind] : kindButtons)
    connect(button, &QPushButton::toggled, this, [this, kind = kind](bool checked) { onKindButtonToggled(kind, checked); });
  // These connections last as long as the widget, next to those a LinearWidget makes to the same
  // fields; onOriginEdited steps aside for a linear geometry, so an edit is not applied twice.
  connect(m_form->offsetXSpin, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          [this](double x) { onOriginEdited(setGeometryOffsetX, x); });
  connect(m_form->offsetYSpin, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          [this](double y) { onOriginEdited(setGeometryOffsetY, y); });
  for (auto [button, topDown] : {std::pair(m_form->topDown, true), std::pair(m_form->bottomUp, false)})
    connect(button, &QToolButton::toggled, this, [this, topDown = topDown](bool checked) {
      // A click on one arrow makes the other emit toggled(false); ignoring that leaves one change
      // and one announcement per click.
      if (!checked)
        return;
      m_geometry->setTopDown(topDown);
      announceChange();
    });
  connect(m_form->pushButtonCopy, &QPushButton::released, this, &FrameGeometryWidget::copyFrameGeometry);
  connect(m_form->pushButtonPaste, &QPushButton::released, this, &FrameGeometryWidget::pasteFrameGeometry);

  // Runs onKindButtonToggled, which finds no geometry yet and creates a linear one in pixels. From
  // here on m_geometry is set.
  m_form->linearButton->toggle();

  // The box was still empty when the toggle above filled the form, so the system is shown again
  // now. The handler is connected last, so that adding the items does not count as a choice.
  m_form->comboBoxCoordSys->addItems({QStringLiteral("Pixels"), QStringLiteral("Image")});
  showCoordinateSystemSilently(m_form->comboBoxCoordSys, *m_geometry);
  connect(m_form->comboBoxCoordSys, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &FrameGeometryWidget::onCoordinateSystemChosen);
}

// The pages go first because they point into m_geometry and refer to m_form.
FrameGeometryWidget::~FrameGeometryWidget() {
  clearFrameGeometryWidgets();
  m_geometry.reset();
}

// Picks the field that belongs to the current kind. A kind that is neither sector nor circular
// gets the convex fields for radii and angle, and a circular geometry gets the convex angle field,
// as it has none itself. Unknown values give null.
QDoubleSpinBox* FrameGeometryWidget::field(Field field) const {
  const bool sector = m_geometry && m_geometry->isSector();
  const bool circular = m_geometry && m_geometry->isCircular();
  switch (field) {
    case OffsetX: return m_form->offsetXSpin;
    case OffsetY: return m_form->offsetYSpin;
    case Width: return m_form->linearWidthSpin;
    case Depth: return m_form->linearDepthSpin;
    case SteeringAngle: return m_form->linearSteeringAngleSpin;
    case OpeningAngle: return sector ? m_form->sectorOpeningAngleSpin : m_form->convexOpeningAngleSpin;
    case ShortRadius:
      return sector ? m_form->sectorShortRadiusSpin : circular ? m_form->circularShortRadiusSpin : m_form->convexShortRadiusSpin;
    case LongRadius:
      return sector ? m_form->sectorLongRadiusSpin : circular ? m_form->circularLongRadiusSpin : m_form->convexLongRadiusSpin;
    default: return nullptr;
  }
}

// Sorts a geometry of any kind to the overload for its class; null changes nothing. Ownership
// moves by release() straight into the typed pointer, which relies on isLinear and its siblings
// telling the actual class.
void FrameGeometryWidget::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry) {
  if (!geometry)
    return;
  const bool editable = geometry->isLinear() || geometry->isConvex() || geometry->isSector() || geometry->isCircular();
  // A kind without an editor is dropped and the widget disabled, while m_geometry keeps the last
  // editable geometry. The flag lets showPage enable the widget again later.
  if (!editable) {
    setFrameGeometryWidgetEnabled(false);
    m_disabledForKind = true;
    setEnabled(false);
    return;
  }
  if (geometry->isLinear())
    setFrameGeometry(std::unique_ptr<FrameGeometryLinear>(static_cast<FrameGeometryLinear*>(geometry.release())));
  else if (geometry->isConvex())
    setFrameGeometry(std::unique_ptr<FrameGeometryConvex>(static_cast<FrameGeometryConvex*>(geometry.release())));
  else if (geometry->isSector())
    setFrameGeometry(std::unique_ptr<FrameGeometrySector>(static_cast<FrameGeometrySector*>(geometry.release())));
  else
    setFrameGeometry(std::unique_ptr<FrameGeometryCircular>(static_cast<FrameGeometryCircular*>(geometry.release())));
}

void FrameGeometryWidget::setFrameGeometry(std::unique_ptr<FrameGeometryLinear> geometry) {
  showPage(m_linearPage, std::move(geometry), kLinearEditorPage);
}
void FrameGeometryWidget::setFrameGeometry(std::unique_ptr<FrameGeometryConvex> geometry) {
  showPage(m_convexPage, std::move(geometry), kConvexEditorPage);
}
void FrameGeometryWidget::setFrameGeometry(std::unique_ptr<FrameGeometrySector> geometry) {
  showPage(m_sectorPage, std::move(geometry), kSectorEditorPage);
}
void FrameGeometryWidget::setFrameGeometry(std::unique_ptr<FrameGeometryCircular> geometry) {
  showPage(m_circularPage, std::move(geometry), kCircularEditorPage);
}

// The common end of the typed overloads. A page that already exists is kept and only gets the new
// geometry; otherwise the other pages are deleted first, so at most one page exists at a time.
template <typename Page, typename Geometry>
void FrameGeometryWidget::showPage(std::unique_ptr<Page>& page, std::unique_ptr<Geometry> geometry, int pageIndex) {
  if (!geometry)
    return;
  if (!page) {
    // Deleting before creating drops the old kind's connections, so a leftover page cannot react
    // to fields once the geometry has another class.
    deletePagesExcept(nullptr);
    page = std::make_unique<Page>(*m_form, *this);
  }
  // Set before takeGeometry, which hands the geometry to the current page.
  m_currentPage = page.get();
  setFrameGeometryWidgetEnabled(true);
  // Only undo our own disabling: owners may have disabled the whole widget for their reasons.
  if (m_disabledForKind) {
    m_disabledForKind = false;
    setEnabled(true);
  }
  takeGeometry(std::move(geometry));
  m_form->stackedWidget->setCurrentIndex(pageIndex);
  // The button is checked silently because its toggled signal would lead to onKindButtonToggled,
  // which would replace the given geometry with a newly created one.
  QtHelpers::setSilent(m_form->geometryTypeButtons->buttons()[pageIndex], [this, pageIndex] {
    m_form->geometryTypeButtons->buttons()[pageIndex]->setChecked(true);
  });
  // Comes before the signal, since a linear page may snap the geometry here and listeners should
  // get the final values.
  updateGUI();
  Q_EMIT frameGeometryChanged(*m_geometry);
}

// The page is pointed at the new geometry before the assignment destroys the old one, so its
// pointer does not dangle. Moving the unique_ptr leaves the object's address unchanged. The
// geometry must not be null.
void FrameGeometryWidget::takeGeometry(std::unique_ptr<FrameGeometry> geometry) {
  if (m_currentPage)
    m_currentPage->setGeometry(*geometry);
  m_geometry = std::move(geometry);
}

// m_currentPage is cleared before the pages go, so it does not point at a deleted one. With null
// for `keep`, no page survives.
void FrameGeometryWidget::deletePagesExcept(const TypeWidget* keep) {
  if (m_currentPage != keep)
    m_currentPage = nullptr;
  if (m_linearPage.get() != keep)
    m_linearPage.reset();
  if (m_convexPage.get() != keep)
    m_convexPage.reset();
  if (m_sectorPage.get() != keep)
    m_sectorPage.reset();
  if (m_circularPage.get() != keep)
    m_circularPage.reset();
}

void FrameGeometryWidget::clearFrameGeometryWidgets() { deletePagesExcept(nullptr); }

// The pages are invisible, so it is the stacked widget that greys out the fields. The kind
// buttons, origin and orientation lie outside it and follow only the state of the whole widget.
void FrameGeometryWidget::setFrameGeometryWidgetEnabled(bool enabled) {
  for (TypeWidget* page : std::initializer_list<TypeWidget*>{m_linearPage.get(), m_convexPage.get(), m_sectorPage.get(),
                                                              m_circularPage.get()})
    if (page)
      page->setEnabled(enabled);
  m_form->stackedWidget->setEnabled(enabled);
}

// Carries values from the geometry to the fields, with signals blocked, so nothing is announced
// here; callers emit afterwards. Needs m_geometry to be set.
void FrameGeometryWidget::updateGUI() {
  showCoordinateSystemSilently(m_form->comboBoxCoordSys, *m_geometry);
  const QString suffix = geometryLengthSuffix(*m_geometry);
  setGeometrySpinSilently(m_form->offsetXSpin, m_geometry->offset().x(), suffix);
  setGeometrySpinSilently(m_form->offsetYSpin, m_geometry->offset().y(), suffix);
  for (QToolButton* button : {m_form->topDown, m_form->bottomUp}) {
    // The blocker covers only the button being set. The exclusive group may uncheck the other one,
    // which can then emit toggled(false); the handler ignores that.
    const QSignalBlocker blocker(button);
    button->setChecked((button == m_form->topDown) == m_geometry->isTopDown());
  }
  if (m_currentPage)
    m_currentPage->updateGUI();
}

// Makes a geometry of the chosen kind in the coordinate system in use, fits it to the previous
// geometry and passes it on like one given from outside. The unchecked half of a switch is
// skipped, and so is the custom kind, which has no editor.
void FrameGeometryWidget::onKindButtonToggled(int kind, bool checked) {
  if (!checked || kind == kCustomEditorPage)
    return;
  const CoordinateSystem system = m_geometry ? m_geometry->coordinateSystem() : CoordinateSystem::Pixels;
  std::unique_ptr<FrameGeometry> created;
  switch (kind) {
    case kLinearEditorPage: created = std::make_unique<FrameGeometryLinear>(system); break;
    case kConvexEditorPage: created = std::make_unique<FrameGeometryConvex>(system); break;
    case kSectorEditorPage: created = std::make_unique<FrameGeometrySector>(system); break;
    default: created = std::make_unique<FrameGeometryCircular>(system); break;
  }
  // Missing only during construction; the first geometry then keeps the defaults of its class.
  if (m_geometry)
    FrameGeometryUtils::initialize(*created, *m_geometry);
  setFrameGeometry(std::move(created));
}

void FrameGeometryWidget::onCoordinateSystemChosen(int index) {
  const CoordinateSystem requested = index == kImageSystemIndex ? CoordinateSystem::Image : CoordinateSystem::Pixels;
  // Nothing to convert, and announcing would report a change that did not happen.
  if (requested == m_geometry->coordinateSystem())
    return;
  // Converted into a separate pointer, so an exception leaves m_geometry and the page untouched.
  std::unique_ptr<FrameGeometry> converted;
  try {
    converted = m_geometry->convertTo(requested);
  } catch (const std::exception& e) {
    // Without a valid image descriptor there is no conversion: keep the geometry and show its system.
    Log::error("", std::string("Could not convert the frame geometry: ") + e.what());
    showCoordinateSystemSilently(m_form->comboBoxCoordSys, *m_geometry);
    return;
  }
  // The current page is kept here, which relies on convertTo returning a geometry of the same
  // kind.
  takeGeometry(std::move(converted));
  updateGUI();  // the fields show the converted values in the new unit, not the old ones
  announceChange();
}

void FrameGeometryWidget::onOriginEdited(void (*setCoordinate)(FrameGeometry&, double), double value) {
  // A linear geometry's origin belongs to its page, which also snaps it to the grid.
  if (m_geometry->isLinear())
    return;
  // `setCoordinate` replaces one coordinate and keeps the other, so an edit of X does not move Y.
  setCoordinate(*m_geometry, value);
  announceChange();
}

// Listeners receive a reference to the live geometry. It is valid until takeGeometry replaces the
// object, so whoever needs it longer must keep a copy.
void FrameGeometryWidget::announceChange() { Q_EMIT frameGeometryChanged(*m_geometry); }

// Writes the geometry in the metadata's own configuration format, which is what pasteFrameGeometry
// reads back. The metadata gets a clone, as m_geometry stays with the widget.
void FrameGeometryWidget::copyFrameGeometry() {
  FrameGeometryMetadata metadata;
  metadata.setFrameGeometry(m_geometry->clone());
  Properties properties;
  metadata.configuration(&properties);
  std::string text;
  try {
    text = PropertiesXml::toXml(properties);
  } catch (const std::exception&) {
    text.clear();
  }
  // An exception and an empty result are treated alike: the failure is logged and the clipboard
  // keeps its content.
  if (text.empty()) {
    Log::error("", "Could not serialize ultrasound frame geometry to the clipboard");
    return;
  }
  QApplication::clipboard()->setText(QString::fromStdString(text));
}

// The clipboard may hold any text, so a parse error and a text without a geometry both end in a
// log entry, with the current geometry left in place.
void FrameGeometryWidget::pasteFrameGeometry() {
  std::unique_ptr<FrameGeometry> pasted;
  try {
    const std::unique_ptr<Properties> properties = PropertiesXml::fromXml(QApplication::clipboard()->text().toStdString());
    // The metadata lives only inside the try block, hence the clone that outlasts it.
    FrameGeometryMetadata metadata;
    metadata.configure(properties.get());
    if (metadata.frameGeometry())
      pasted = metadata.frameGeometry()->clone();
  } catch (const std::exception&) {
    pasted.reset();
  }
  if (!pasted) {
    Log::error("", "Could not deserialize ultrasound frame geometry from clipboard content");
    return;
  }
  // Takes the same way as a geometry given by the owner: the page changes with the kind, the
  // coordinate system box follows and listeners are told. A kind without an editor disables the
  // widget.
  setFrameGeometry(std::move(pasted));
}

}  // namespace Velkaron::US
