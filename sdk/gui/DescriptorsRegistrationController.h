#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/GuiExport.h"

#include <memory>

class QLabel;
class QPushButton;

namespace Velkaron {

class DescriptorsRegistrationAlgorithm;
class PointsOnData;
class PointsOnDataManipulator;

/// The panel of a DescriptorsRegistrationAlgorithm: its parameters and three actions on the
/// registration of the feature maps (the algorithm computes them first when needed): "Local
/// Registration", "Global Search" (the best candidate is applied) and "Previous Pose"
/// (see below). In simplified mode, the mode a panel that embeds it uses, the
/// Compute button is hidden: the embedding panel prepares the algorithm. "Previous Pose" puts
/// the moving volume back to the last pose recorded.
///
/// Point handlers: a point set and its manipulator (both owned from then on) for landmarks
/// on the moving data; "Add Point" arms the creation of one point, and a label counts them.
class VELKARON_GUI_EXPORT DescriptorsRegistrationController : public DefaultAlgorithmController {
  Q_OBJECT
public:
  explicit DescriptorsRegistrationController(DescriptorsRegistrationAlgorithm* algorithm, QWidget* parent = nullptr);
  ~DescriptorsRegistrationController() override;

  void init() override;
  void setSimplifiedMode(bool simplified);
  bool simplifiedMode() const { return m_simplified; }
  void setPointHandlers(std::unique_ptr<PointsOnData> points, std::unique_ptr<PointsOnDataManipulator> manipulator);
  PointsOnData* points() const { return m_points.get(); }
  PointsOnDataManipulator* pointManipulator() const { return m_manipulator.get(); }
  /// Shows the algorithm's parameters again (after another panel changed them).
  void updatePropertiesWidgets() { updateParameters(); }

  bool registerLocally();
  bool searchGlobally();
  bool previousPose();

private:
  bool featureMapsReady();
  void updatePointCount();

  DescriptorsRegistrationAlgorithm* m_registration;
  bool m_simplified = false;
  std::unique_ptr<PointsOnData> m_points;
  std::unique_ptr<PointsOnDataManipulator> m_manipulator;
  QPushButton* m_addPoint = nullptr;
  QLabel* m_pointCount = nullptr;
};

}  // namespace Velkaron
