#pragma once

#include <QWidget>

#include <array>
#include <memory>

class QDoubleSpinBox;
class QLabel;

namespace Velkaron::US {

class FrameGeometry;
class FrameGeometryLinear;

/// Edits the numbers of a linear, convex, sector or circular frame geometry: its offset and
/// the lengths and angles of its kind, in the geometry's own coordinate system (shown beside
/// its kind). Other kinds, and no geometry, disable the fields.
///
/// frameGeometryChanged is emitted after every edit by the user and after a geometry is set,
/// unless the widget's signals are blocked.
class FrameGeometryWidget : public QWidget {
  Q_OBJECT

public:
  /// The editable numbers, in the order of the form.
  enum Field : int { OffsetX, OffsetY, Width, Depth, SteeringAngle, OpeningAngle, ShortRadius, LongRadius,
                     BottomCurvature, FieldCount };

  explicit FrameGeometryWidget(QWidget* parent = nullptr);
  ~FrameGeometryWidget() override;

  void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);
  void setFrameGeometry(std::unique_ptr<FrameGeometryLinear> geometry);
  /// The geometry edited (null when none).
  const FrameGeometry* frameGeometry() const { return m_geometry.get(); }
  /// The spin box of a number (for tests and for panels that link to it).
  QDoubleSpinBox* field(Field field) const { return m_fields[field]; }

Q_SIGNALS:
  void frameGeometryChanged(const Velkaron::US::FrameGeometry& geometry);

private:
  void showGeometry();
  void onFieldEdited();

  std::unique_ptr<FrameGeometry> m_geometry;
  QLabel* m_kind;
  std::array<QDoubleSpinBox*, FieldCount> m_fields{};
  std::array<QLabel*, FieldCount> m_labels{};
};

}  // namespace Velkaron::US
