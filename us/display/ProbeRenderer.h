#pragma once

#include "sdk/core/Signal.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <QPointer>

#include <array>
#include <memory>
#include <string>

class QTimer;

namespace Velkaron {
class GlMesh;
class GlView;
class Mesh;
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Shows a 3D model of the ultrasound probe in a 3D view at the tracked pose of a sweep's
/// focus frame, for recorded sweeps and live ring buffers alike, and follows the sweep's
/// selection, poses, tracking, new frames and frame geometry.
///
/// The probe is placed at M * T, M the tracking sequence's pose at the focus frame (by its
/// timestamp when the sweep uses timestamps, else by index) and T the transformation of the
/// sweep's frame geometry in image millimetres (FrameGeometry::transformation()), so the
/// model's origin sits on the fan's reference point with its y axis along the beams. While
/// the tracking quality at the focus frame lies below minimumQuality() the probe keeps its
/// last pose and, when asked, is drawn in the low-quality colour and the beep timer sounds
/// (Beep::beep) every interval until the quality recovers. Without a tracking sequence the
/// quality is 0.
///
/// The model is ":/UltrasoundProbeModelConvex.obj" for convex geometries and
/// ":/UltrasoundProbeModel.obj" for all others (a Qt resource or file path), reloaded when the
/// geometry's kind changes between convex and not. A model that cannot be loaded is logged
/// and leaves the previous one.
///
/// The sweep and the view are not owned; a sweep that is destroyed first is let go. GUI
/// thread only.
class VELKARON_US_EXPORT ProbeRenderer : public SignalReceiver {
public:
  static constexpr const char* kLinearModelPath = ":/UltrasoundProbeModel.obj";
  static constexpr const char* kConvexModelPath = ":/UltrasoundProbeModelConvex.obj";

  explicit ProbeRenderer(UltrasoundSweep* sweep);
  ~ProbeRenderer() override;
  ProbeRenderer(const ProbeRenderer&) = delete;
  ProbeRenderer& operator=(const ProbeRenderer&) = delete;

  /// Emitted after every model load from the frame geometry, also when loading failed.
  Signal<> signalMeshLoaded;

  UltrasoundSweep* sweep() const { return m_sweep; }
  void setSweep(UltrasoundSweep* sweep);

  /// Moves the probe to `view` (null: into no view). A view destroyed first is let go.
  void set3DView(GlView* view);
  GlView* view() const;
  void addObjectsToView();
  void removeObjectsFromView();

  /// The drawable that stands for the probe.
  GlMesh& probeObject() const { return *m_probeObject; }
  const Mesh* probeMesh() const { return m_probeMesh.get(); }
  bool isConvexModel() const { return m_convexModel; }

  void setVisible(bool visible);
  bool isEnabled() const { return m_enabled; }
  /// While disabled the probe does not follow the sweep.
  void setEnabled(bool enabled);
  int trackingIndex() const { return m_trackingIndex; }
  /// The tracking sequence followed (-1: the one in use).
  void setTrackingIndex(int index);
  bool loadProbeMeshFromFrameGeometry() const { return m_loadProbeMeshFromFrameGeometry; }
  void setLoadProbeMeshFromFrameGeometry(bool load);
  /// Shows `mesh` in place of the loaded model, at the same pose.
  void setProbeMesh(std::unique_ptr<Mesh> mesh);

  double minimumQuality() const { return m_minimumQuality; }
  void setMinimumQuality(double quality);
  const Eigen::Vector3d& color() const { return m_color; }
  void setColor(const Eigen::Vector3d& rgb);
  const Eigen::Vector3d& lowQualityColor() const { return m_lowQualityColor; }
  void setLowQualityColor(const Eigen::Vector3d& rgb);
  bool colorProbeOnLowQuality() const { return m_colorProbeOnLowQuality; }
  void setColorProbeOnLowQuality(bool on);
  /// Applies the colour for tracking quality `quality`.
  void updateTinting(double quality);

  /// With `on`, a new beep timer of `intervalMs` replaces the previous one; with off, nothing
  /// changes, so a timer that runs keeps beeping until the quality recovers.
  void setBeepOnLowQuality(bool on, int intervalMs);
  /// Starts the beep timer when `quality` is below the minimum and it is not running, else
  /// stops it.
  void updateBeeping(double quality);
  /// The beep timer, or null before setBeepOnLowQuality(true, ...).
  const QTimer* beepTimer() const { return m_beepTimer.get(); }

  /// Tracking quality at the focus frame: 0 without a tracking sequence, 1 when the sequence
  /// has no quality values.
  double lastQuality() const;
  /// Tracking pose at the focus frame; the identity without a tracking sequence.
  Eigen::Matrix4d lastPosition() const;
  /// T above: the frame geometry's transformation in image millimetres.
  Eigen::Matrix4d probeAxialShift() const;
  /// Applies the style and the normal colour to the probe object.
  void styleProbeMesh();

  /// Recolours, beeps and places the probe for the sweep's current state.
  void updateProbeFromSweep();
  /// Loads the model that suits the geometry's kind.
  void updateProbeFromFrameGeometry();
  /// Loads a model from a Qt resource or file path; false (logged) when none could be read.
  bool loadProbeMesh(const std::string& path);

private:
  enum ConnectionKind {
    SweepSelection,
    SweepData,
    FrameGeometryChange,
    RingBufferFrames,
    TrackingChange,
    kConnectionKinds
  };

  void connectSweepSignals();
  void connectTrackingSequenceSignals();
  void onFrameGeometryChanged();
  void onSweepDeleted();
  void updateProbePosition(const Eigen::Matrix4d& pose, double quality);
  void showMesh(std::unique_ptr<Mesh> mesh);
  static std::unique_ptr<Mesh> readMeshThroughIoAlgorithm(const std::string& path);
  void restartFollowing();

  std::unique_ptr<GlMesh> m_probeObject;
  std::unique_ptr<Mesh> m_probeMesh;
  // Guarded: the view may be destroyed before the renderer (it becomes null then).
  QPointer<GlView> m_view;
  UltrasoundSweep* m_sweep = nullptr;
  int m_trackingIndex = -1;
  bool m_colorProbeOnLowQuality = true;
  double m_minimumQuality = 0.2;
  Eigen::Vector3d m_lowQualityColor{0.8, 0.3, 0.3};
  Eigen::Vector3d m_color{0.7, 0.7, 0.7};
  std::unique_ptr<QTimer> m_beepTimer;
  bool m_enabled = true;
  bool m_loadProbeMeshFromFrameGeometry = true;
  bool m_convexModel = false;
  /// One receiver per kind of connection, so that each can be replaced on its own.
  std::array<SignalReceiver, kConnectionKinds> m_connections;
};

}  // namespace Velkaron::US
