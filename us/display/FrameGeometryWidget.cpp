#include "us/display/FrameGeometryWidget.h"

#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSignalBlocker>

namespace Velkaron::US {

namespace {

constexpr const char* kGeometryFieldLabels[] = {"Offset X:", "Offset Y:", "Width:", "Depth:", "Steering angle:",
                                                "Opening angle:", "Short radius:", "Long radius:",
                                                "Bottom curvature:"};

using GeometryField = FrameGeometryWidget::Field;

/// The fields of the geometry's kind with their values; none for kinds the widget does not edit.
std::vector<std::pair<GeometryField, double>> editableValues(const FrameGeometry& g) {
  std::vector<std::pair<GeometryField, double>> values = {{GeometryField::OffsetX, g.offset().x()},
                                                          {GeometryField::OffsetY, g.offset().y()}};
  if (const FrameGeometryLinear* linear = g.asLinear()) {
    values.insert(values.end(), {{GeometryField::Width, linear->width()},
                                 {GeometryField::Depth, linear->depth()},
                                 {GeometryField::SteeringAngle, linear->steeringAngle()}});
  } else if (const FrameGeometryConvex* convex = g.asConvex()) {
    values.insert(values.end(), {{GeometryField::OpeningAngle, convex->openingAngle()},
                                 {GeometryField::ShortRadius, convex->shortRadius()},
                                 {GeometryField::LongRadius, convex->longRadius()}});
  } else if (const FrameGeometrySector* sector = g.asSector()) {
    values.insert(values.end(), {{GeometryField::OpeningAngle, sector->openingAngle()},
                                 {GeometryField::ShortRadius, sector->shortRadius()},
                                 {GeometryField::LongRadius, sector->longRadius()},
                                 {GeometryField::BottomCurvature, sector->bottomCurvature()}});
  } else if (const FrameGeometryCircular* circular = g.asCircular()) {
    values.insert(values.end(), {{GeometryField::ShortRadius, circular->shortRadius()},
                                 {GeometryField::LongRadius, circular->longRadius()}});
  } else {
    values.clear();
  }
  return values;
}

void applyGeometryField(FrameGeometry& g, GeometryField field, double value) {
  switch (field) {
    case GeometryField::OffsetX: g.setOffset(Eigen::Vector2d(value, g.offset().y())); return;
    case GeometryField::OffsetY: g.setOffset(Eigen::Vector2d(g.offset().x(), value)); return;
    case GeometryField::Width: g.asLinear()->setWidth(value); return;
    case GeometryField::Depth: g.setDepth(value); return;
    case GeometryField::SteeringAngle: g.asLinear()->setSteeringAngle(value); return;
    default: break;
  }
  if (FrameGeometryConvex* convex = g.asConvex()) {
    if (field == GeometryField::OpeningAngle) convex->setOpeningAngle(value);
    if (field == GeometryField::ShortRadius) convex->setShortRadius(value);
    if (field == GeometryField::LongRadius) convex->setLongRadius(value);
  } else if (FrameGeometrySector* sector = g.asSector()) {
    if (field == GeometryField::OpeningAngle) sector->setOpeningAngle(value);
    if (field == GeometryField::ShortRadius) sector->setShortRadius(value);
    if (field == GeometryField::LongRadius) sector->setLongRadius(value);
    if (field == GeometryField::BottomCurvature) sector->setBottomCurvature(value);
  } else if (FrameGeometryCircular* circular = g.asCircular()) {
    if (field == GeometryField::ShortRadius) circular->setShortRadius(value);
    if (field == GeometryField::LongRadius) circular->setLongRadius(value);
  }
}

QString kindName(const FrameGeometry& g) {
  if (g.isLinear())
    return QStringLiteral("Linear");
  if (g.isConvex())
    return QStringLiteral("Convex");
  if (g.isSector())
    return QStringLiteral("Sector");
  if (g.isCircular())
    return QStringLiteral("Circular");
  return QStringLiteral("Steered convex");
}

}  // namespace

FrameGeometryWidget::FrameGeometryWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("FrameGeometryWidget");
  auto* form = new QFormLayout(this);
  m_kind = new QLabel(this);
  m_kind->setObjectName("labelKind");
  form->addRow(tr("Kind:"), m_kind);
  for (int f = 0; f < FieldCount; ++f) {
    m_labels[f] = new QLabel(tr(kGeometryFieldLabels[f]), this);
    m_fields[f] = new QDoubleSpinBox(this);
    m_fields[f]->setRange(-100000.0, 100000.0);
    m_fields[f]->setDecimals(3);
    form->addRow(m_labels[f], m_fields[f]);
    connect(m_fields[f], qOverload<double>(&QDoubleSpinBox::valueChanged), this, &FrameGeometryWidget::onFieldEdited);
  }
  showGeometry();
}

FrameGeometryWidget::~FrameGeometryWidget() = default;

void FrameGeometryWidget::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry) {
  m_geometry = std::move(geometry);
  showGeometry();
  if (m_geometry)
    Q_EMIT frameGeometryChanged(*m_geometry);
}

void FrameGeometryWidget::setFrameGeometry(std::unique_ptr<FrameGeometryLinear> geometry) {
  setFrameGeometry(std::unique_ptr<FrameGeometry>(std::move(geometry)));
}

void FrameGeometryWidget::showGeometry() {
  const auto values = m_geometry ? editableValues(*m_geometry) : std::vector<std::pair<Field, double>>{};
  for (QDoubleSpinBox* field : m_fields)
    field->setEnabled(!values.empty());
  m_kind->setText(!m_geometry ? QString()
                  : kindName(*m_geometry) +
                        (m_geometry->coordinateSystem() == CoordinateSystem::Pixels ? tr(" (pixels)") : tr(" (mm)")));
  for (int f = 0; f < FieldCount; ++f) {
    m_fields[f]->setVisible(false);
    m_labels[f]->setVisible(false);
  }
  for (const auto& [field, value] : values) {
    const QSignalBlocker blocker(m_fields[field]);
    m_fields[field]->setValue(value);
    m_fields[field]->setVisible(true);
    m_labels[field]->setVisible(true);
  }
}

void FrameGeometryWidget::onFieldEdited() {
  if (!m_geometry)
    return;
  for (const auto& [field, value] : editableValues(*m_geometry))
    if (m_fields[field]->value() != value)
      applyGeometryField(*m_geometry, field, m_fields[field]->value());
  Q_EMIT frameGeometryChanged(*m_geometry);
}

}  // namespace Velkaron::US
