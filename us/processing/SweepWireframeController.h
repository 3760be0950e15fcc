#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron::US {

class GlFanWireframe;
class SweepWireframeAlgorithm;

/// The panel of a sweep's 3D wireframe: the generic parameter form (without a Compute button,
/// nothing is computed) and the wireframe itself, a GlFanWireframe of the algorithm's sweep in
/// the main window's first 3D view for as long as the panel is open.
///
/// The outlines are drawn from the first to the last selected frame, every (skip + 1)-th, with
/// skip = max(the skip of the sweep's selection, "Minimum skip"). The drawing follows:
/// - the sweep's selection: skip recomputed, drawn again;
/// - "Minimum skip": drawn again only when that changes the skip;
/// - "Color": drawn again;
/// - "connectSlices", "lineWidth" and the sweep's frame geometry: the outline rebuilt from the
///   sweep's geometry, drawn again.
/// A sweep without frames gets no wireframe until it has some. A frame geometry that cannot be
/// outlined (one without image descriptor) is logged as a warning; the last outline stays.
class VELKARON_US_EXPORT SweepWireframeController : public DefaultAlgorithmController {
  Q_OBJECT

public:
  explicit SweepWireframeController(SweepWireframeAlgorithm* algorithm);
  /// The wireframe leaves the views it was added to.
  ~SweepWireframeController() override;

  void init() override;

  /// The drawing object; null until first drawn.
  GlFanWireframe* wireframe() const { return m_wireframe.get(); }
  /// Frames left out between two drawn outlines.
  int currentSkip() const { return m_skip; }

public Q_SLOTS:
  void selectionChanged();
  void valueChanged();
  void colorChanged();
  void fanChanged();
  void updateFan();

private:
  int skipToDraw() const;

  SweepWireframeAlgorithm* m_algorithm;
  std::unique_ptr<GlFanWireframe> m_wireframe;
  int m_skip = 0;
};

}  // namespace Velkaron::US
