#pragma once

#include "us/UsExport.h"

#include <QWidget>

#include <memory>

class QDoubleSpinBox;

namespace Velkaron::US {

class FrameGeometry;
class FrameGeometryLinear;
class FrameGeometryConvex;
class FrameGeometrySector;
class FrameGeometryCircular;

/// Edits one linear, convex, sector or circular frame geometry: its kind (buttons), its
/// coordinate system, origin, orientation and the parameters of its kind, with copy and paste
/// of whole geometries through the clipboard. Lengths show in the geometry's own unit.
///
/// The widget owns a working copy and announces every change with frameGeometryChanged (also
/// after setFrameGeometry: owners that do not want the echo block the widget's signals). A
/// steered convex geometry cannot be edited: it is dropped and the widget disabled.
class VELKARON_US_EXPORT FrameGeometryWidget : public QWidget {
  Q_OBJECT

public:
  /// The editable numbers; OpeningAngle, ShortRadius and LongRadius mean the fields of the
  /// current kind (convex when the kind has none).
  enum Field : int { OffsetX, OffsetY, Width, Depth, SteeringAngle, OpeningAngle, ShortRadius, LongRadius,
                     BottomCurvature, FieldCount };

  class TypeWidget;
  struct Form;

  explicit FrameGeometryWidget(QWidget* parent = nullptr);
  ~FrameGeometryWidget() override;

  /// Dispatches by kind; another kind (steered convex) is dropped, the widget keeps its
  /// geometry and is disabled until a geometry of a known kind comes.
  void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);
  void setFrameGeometry(std::unique_ptr<FrameGeometryLinear> geometry);
  void setFrameGeometry(std::unique_ptr<FrameGeometryConvex> geometry);
  void setFrameGeometry(std::unique_ptr<FrameGeometrySector> geometry);
  void setFrameGeometry(std::unique_ptr<FrameGeometryCircular> geometry);
  /// The geometry edited; never null after construction.
  const FrameGeometry* frameGeometry() const { return m_geometry.get(); }
  /// The spin box of a number (for tests and for panels that link to it); null for the
  /// bottom curvature, which is a slider.
  QDoubleSpinBox* field(Field field) const;

  /// Refreshes every field from the geometry without emitting field signals.
  void updateGUI();
  /// Enables or disables the kind pages only.
  void setFrameGeometryWidgetEnabled(bool enabled);
  /// Drops the kind pages and their field connections until the next setFrameGeometry.
  void clearFrameGeometryWidgets();

public Q_SLOTS:
  void copyFrameGeometry();
  void pasteFrameGeometry();

Q_SIGNALS:
  void frameGeometryChanged(const Velkaron::US::FrameGeometry& frameGeom);

private:
  class LinearWidget;
  class ConvexWidget;
  class SectorWidget;
  class CircularWidget;
  friend class TypeWidget;

  template <typename Page, typename Geometry>
  void showPage(std::unique_ptr<Page>& page, std::unique_ptr<Geometry> geometry, int pageIndex);
  void deletePagesExcept(const TypeWidget* keep);
  void takeGeometry(std::unique_ptr<FrameGeometry> geometry);
  void onKindButtonToggled(int kind, bool checked);
  void onCoordinateSystemChosen(int index);
  void onOriginEdited(void (*setCoordinate)(FrameGeometry&, double), double value);
  void announceChange();

  std::unique_ptr<Form> m_form;
  std::unique_ptr<FrameGeometry> m_geometry;
  TypeWidget* m_currentPage = nullptr;
  std::unique_ptr<LinearWidget> m_linearPage;
  std::unique_ptr<CircularWidget> m_circularPage;
  std::unique_ptr<ConvexWidget> m_convexPage;
  std::unique_ptr<SectorWidget> m_sectorPage;
  bool m_disabledForKind = false;  ///< disabled because a geometry of an uneditable kind came
};

}  // namespace Velkaron::US
