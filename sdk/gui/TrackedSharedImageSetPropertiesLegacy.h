#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/gui/TrackedSharedImageSetProperties.h"

#include <utility>
#include <vector>

class QHBoxLayout;
class QTabWidget;

namespace Velkaron {

/// The older form of the tracking panel, kept for the panels built on it: the same editing
/// of the sequences in use (calibration, registration, temporal offset, all written at once
/// into every edited set), laid out in three tabs, plus the physical frame size of the sets.
///
/// Tabs: 0 "Calibration" (sequence choice, timestamps, calibration editor), 1 "Registration"
/// (registration editor above a row of buttons that subclasses extend through
/// registrationButtonRow()), 2 "Time / Size" (temporal offset and frame size). Subclasses add
/// their own tabs after these (tabWidget()); every change of the current tab reaches
/// propertiesTabChanged().
///
/// The frame-size fields give every edited set the entered width or height in millimetres
/// (TrackedSharedImageSet::setSize, keeping the other dimension of each set). "Reset" also
/// puts back each set's frame size of init().
class VELKARON_GUI_EXPORT TrackedSharedImageSetPropertiesLegacy : public TrackedSharedImageSetProperties {
  Q_OBJECT

public:
  explicit TrackedSharedImageSetPropertiesLegacy(TrackedSharedImageSetPropertiesAlgorithm* algorithm,
                                                 QWidget* parent = nullptr);
  ~TrackedSharedImageSetPropertiesLegacy() override;

  void init() override;
  void updateGUI() override;
  void resetValues() override;

  /// The tabs (after init()).
  QTabWidget* tabWidget() const { return m_tabs; }
  /// The row of buttons under the registration editor (after init()).
  QHBoxLayout* registrationButtonRow() const { return m_registrationButtons; }
  QDoubleSpinBox* sizeXField() const { return m_sizeX; }
  QDoubleSpinBox* sizeYField() const { return m_sizeY; }

public Q_SLOTS:
  /// Width (mm) for every edited set, each keeping its height; then signals and updates views.
  virtual void setSizeX(double sizeX);
  /// Height (mm) for every edited set, each keeping its width.
  virtual void setSizeY(double sizeY);
  /// The current tab changed to `index`. Does nothing here.
  virtual void propertiesTabChanged(int index);

protected:
  void layoutEditors() override;
  /// Shows the shown set's frame size without emitting.
  void showFrameSize(double sizeX, double sizeY);

private:
  void afterSizeChange();
  QWidget* calibrationTab();
  QWidget* registrationTab();
  QWidget* timeAndSizeTab();

  QTabWidget* m_tabs = nullptr;
  QHBoxLayout* m_registrationButtons = nullptr;
  QDoubleSpinBox* m_sizeX = nullptr;
  QDoubleSpinBox* m_sizeY = nullptr;
  std::vector<std::pair<TrackedSharedImageSet*, std::pair<double, double>>> m_savedSizes;
};

}  // namespace Velkaron
