/*
 * Keeps a probe model in a 3D view at the tracked pose of a sweep. Signals about selection, poses,
 * tracking and newly inserted live frames run updateProbeFromSweep, which tints the probe, drives
 * the beeping and places the model. Geometry signals take a separate path that chooses and loads a
 * model file. Both paths write to m_probeObject, so a model swap has to carry its matrix over. The
 * connections belong to the current sweep and tracking index, and changing either one rebuilds
 * them before the probe is updated.
 */
#include "us/display/ProbeRenderer.h"

#include "sdk/core/Log.h"
#include "sdk/gui/Beep.h"
#include "sdk/gui/GlMesh.h"
#include "sdk/gui/GlView.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/MeshIoAlgorithm.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QFile>
#include <QTimer>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace Velkaron::US {

ProbeRenderer::ProbeRenderer(UltrasoundSweep* sweep) : m_probeObject(std::make_unique<GlMesh>()), m_sweep(sweep) {
  restartFollowing();
}

ProbeRenderer::~ProbeRenderer() {
  // The view was given a raw pointer to the probe object, so it has to let go before the members
  // are destroyed.
  removeObjectsFromView();
  for (SignalReceiver& connection : m_connections)
    connection.disconnectAll();
}

void ProbeRenderer::setSweep(UltrasoundSweep* sweep) {
  m_sweep = sweep;
  restartFollowing();
}

// The model is loaded before the sweep update because loading resets the colour to the normal one;
// the update then applies the tint and pose that fit the current quality.
void ProbeRenderer::restartFollowing() {
  connectSweepSignals();
  connectTrackingSequenceSignals();
  updateProbeFromFrameGeometry();
  updateProbeFromSweep();
}

// -- view ------------------------------------------------------------------------------------

void ProbeRenderer::set3DView(GlView* view) {
  // Must run while m_view still names the old view, otherwise the probe would stay registered
  // there.
  removeObjectsFromView();
  m_view = view;
  addObjectsToView();
}

GlView* ProbeRenderer::view() const { return m_view.data(); }

void ProbeRenderer::addObjectsToView() {
  if (m_view)
    m_view->addObject(m_probeObject.get());
}

void ProbeRenderer::removeObjectsFromView() {
  if (m_view)
    m_view->removeObject(m_probeObject.get());
}

void ProbeRenderer::setVisible(bool visible) { m_probeObject->setVisible(visible); }

// -- settings --------------------------------------------------------------------------------

void ProbeRenderer::setEnabled(bool enabled) {
  m_enabled = enabled;
  // Signals that arrived while disabled were dropped, so the probe catches up once here.
  if (enabled)
    updateProbeFromSweep();
}

// The change signal belongs to one tracking sequence, so a new index needs a new connection before
// the probe is updated.
void ProbeRenderer::setTrackingIndex(int index) {
  m_trackingIndex = index;
  connectTrackingSequenceSignals();
  updateProbeFromSweep();
}

void ProbeRenderer::setLoadProbeMeshFromFrameGeometry(bool load) {
  m_loadProbeMeshFromFrameGeometry = load;
  updateProbeFromFrameGeometry();
}

// Only stores the threshold; colour, beeping and pose use it when they are next evaluated.
void ProbeRenderer::setMinimumQuality(double quality) { m_minimumQuality = quality; }

void ProbeRenderer::setColor(const Eigen::Vector3d& rgb) {
  m_color = rgb;
  // Goes through the tinting rule instead of setting the colour directly, since the low-quality
  // colour may be the one on show.
  updateTinting(lastQuality());
}

void ProbeRenderer::setLowQualityColor(const Eigen::Vector3d& rgb) {
  m_lowQualityColor = rgb;
  updateTinting(lastQuality());
}

void ProbeRenderer::setColorProbeOnLowQuality(bool on) {
  m_colorProbeOnLowQuality = on;
  updateTinting(lastQuality());
}

void ProbeRenderer::updateTinting(double quality) {
  // The comparison is strict: with a minimum of 0.2, a quality of 0.1 gives the low-quality
  // colour, while exactly 0.2 gives the normal one. NaN also gives the normal one.
  const bool low = m_colorProbeOnLowQuality && m_minimumQuality > quality;
  m_probeObject->setColor(low ? m_lowQualityColor : m_color);
}

void ProbeRenderer::setBeepOnLowQuality(bool on, int intervalMs) {
  if (!on)
    return;
  // The timer is created stopped; updateBeeping starts it when a low quality is seen. Replacing an
  // older timer destroys it and so ends its beeping.
  m_beepTimer = std::make_unique<QTimer>();
  m_beepTimer->setInterval(intervalMs);
  QObject::connect(m_beepTimer.get(), &QTimer::timeout, [] { Beep::beep(); });
}

void ProbeRenderer::updateBeeping(double quality) {
  if (!m_beepTimer)
    return;
  if (m_minimumQuality > quality) {
    // Starting a running QTimer restarts its interval. With a 500 ms interval and updates every 40
    // ms, it would never fire without this check.
    if (!m_beepTimer->isActive())
      m_beepTimer->start();
  } else {
    m_beepTimer->stop();
  }
}

// -- signals ---------------------------------------------------------------------------------

void ProbeRenderer::connectSweepSignals() {
  // Disconnecting comes before the null check so that setSweep(nullptr) also drops the old sweep's
  // signals. TrackingChange is left to connectTrackingSequenceSignals.
  for (ConnectionKind kind : {SweepSelection, SweepData, FrameGeometryChange, RingBufferFrames})
    m_connections[kind].disconnectAll();
  if (!m_sweep)
    return;
  m_sweep->signalSelectionChanged.connect(&m_connections[SweepSelection], [this](Data*) { updateProbeFromSweep(); });
  m_sweep->signalTransformationChanged.connect(&m_connections[SweepData], [this](Data*) { updateProbeFromSweep(); });
  // The sweep is not owned: when it goes first, the probe stops following it.
  m_sweep->signalDeleted.connect(&m_connections[SweepData], [this](Data*) { onSweepDeleted(); });
  if (hasFrameGeometryMetadata(*m_sweep))
    getFrameGeometryMetadata(*m_sweep).signalGeometryChanged.connect(
        &m_connections[FrameGeometryChange], [this](const FrameGeometryMetadata*) { onFrameGeometryChanged(); });
  if (auto* ringBuffer = dynamic_cast<UltrasoundSweepRingBuffer*>(m_sweep))
    ringBuffer->signalFrameInserted.connect(&m_connections[RingBufferFrames], [this] { updateProbeFromSweep(); });
}

void ProbeRenderer::connectTrackingSequenceSignals() {
  m_connections[TrackingChange].disconnectAll();
  if (!m_sweep)
    return;
  if (TrackingSequence* tracking = m_sweep->tracking(m_trackingIndex))
    tracking->signalTrackingChanged.connect(&m_connections[TrackingChange], [this] { updateProbeFromSweep(); });
}

void ProbeRenderer::onSweepDeleted() {
  for (SignalReceiver& connection : m_connections)
    connection.disconnectAll();
  // With a null pointer, later calls take their no-sweep branches: quality 0, identity pose and no
  // further updates.
  m_sweep = nullptr;
}

void ProbeRenderer::onFrameGeometryChanged() {
  if (!m_loadProbeMeshFromFrameGeometry || !m_sweep || m_sweep->size() == 0)
    return;
  // Reading and parsing a model is costly, so a geometry change reloads only when the convex kind
  // flips or no model is held yet, for example after a failed first load.
  if (!m_probeMesh || m_sweep->frameGeometry().isConvex() != m_convexModel)
    updateProbeFromFrameGeometry();
}

// -- following the sweep ---------------------------------------------------------------------

void ProbeRenderer::updateProbeFromSweep() {
  if (!m_enabled || !m_sweep)
    return;
  const double quality = lastQuality();
  updateTinting(quality);
  updateBeeping(quality);
  updateProbePosition(lastPosition(), quality);
}

double ProbeRenderer::lastQuality() const {
  const TrackingSequence* tracking = m_sweep ? m_sweep->tracking(m_trackingIndex) : nullptr;
  if (!tracking)
    return 0.0;
  // Tested before time and focus, so a sequence without quality values counts as fully good even
  // when no valid frame is in focus.
  if (!tracking->hasQuality())
    return 1.0;
  if (m_sweep->useTimestamps()) {
    const double time = m_sweep->timestamp();
    if (std::isnan(time))
      return 0.0;
    // A live buffer takes the nearest sample: interpolating towards a sample that is still
    // being recorded would blend in a quality nobody measured at that time.
    const bool interpolate = dynamic_cast<const UltrasoundSweepRingBuffer*>(m_sweep) == nullptr;
    return tracking->qualityAt(time, interpolate);
  }
  const int focus = m_sweep->focusFrame();
  // The sequence may hold fewer samples than the focus index needs: with 5 samples, indices 0 to 4
  // are valid and 5 yields quality 0.
  if (focus < 0 || focus >= tracking->size())
    return 0.0;
  return tracking->quality(focus);
}

Eigen::Matrix4d ProbeRenderer::lastPosition() const {
  const TrackingSequence* tracking = m_sweep ? m_sweep->tracking(m_trackingIndex) : nullptr;
  if (!tracking || tracking->size() == 0)
    return Eigen::Matrix4d::Identity();
  if (m_sweep->useTimestamps()) {
    const double time = m_sweep->timestamp();
    // Lookup by time needs both a valid sweep time and a sequence with timestamps; there is no
    // fallback to the frame index.
    return std::isnan(time) || !tracking->hasTimestamps() ? Eigen::Matrix4d::Identity() : tracking->matrixAt(time);
  }
  const int focus = m_sweep->focusFrame();
  return focus >= 0 && focus < tracking->size() ? tracking->matrix(focus) : Eigen::Matrix4d::Identity();
}

Eigen::Matrix4d ProbeRenderer::probeAxialShift() const {
  if (!m_sweep || m_sweep->size() == 0)
    return Eigen::Matrix4d::Identity();
  try {
    return m_sweep->frameGeometry(CoordinateSystem::Image)->transformation();
  } catch (const std::runtime_error& error) {
    // A geometry that cannot be expressed in image coordinates costs only the offset; the probe
    // still follows the tracked pose.
    Log::error("", std::string("Probe placed without the fan's offset: ") + error.what());
    return Eigen::Matrix4d::Identity();
  }
}

void ProbeRenderer::updateProbePosition(const Eigen::Matrix4d& pose, double quality) {
  // NaN compares false: a quality that is not a number keeps the last pose as well.
  if (!(quality >= m_minimumQuality))
    return;
  // The shift is on the right, so model points are first moved into the fan's frame and then by
  // the tracked pose. Without tracking, quality 0 fails the default minimum of 0.2 and this line
  // is not reached; with a minimum of 0 it is, and the probe sits at the shift alone.
  m_probeObject->setMatrix(pose * probeAxialShift());
}

// -- the model -------------------------------------------------------------------------------

void ProbeRenderer::updateProbeFromFrameGeometry() {
  // An empty sweep has no geometry to choose by, so the current model stays and no signal is
  // emitted.
  if (!m_sweep || m_sweep->size() == 0)
    return;
  m_convexModel = m_sweep->frameGeometry().isConvex();
  loadProbeMesh(m_convexModel ? kConvexModelPath : kLinearModelPath);
  signalMeshLoaded.emitSignal();
}

/// The host's mesh reader on `path`: what Qt's file access cannot open (or does not read as
/// a mesh) may still be a file the reader knows. Null when it reads nothing.
std::unique_ptr<Mesh> ProbeRenderer::readMeshThroughIoAlgorithm(const std::string& path) {
  MeshIoAlgorithm reader;
  reader.setLocation(path);
  reader.compute();
  if (reader.status() != Algorithm::Success)
    return nullptr;
  OwningDataList output = reader.takeOutput();
  // The type is checked before take, so ownership leaves the list only for the first mesh found;
  // other outputs stay with the list.
  for (size_t i = 0; i < output.size(); ++i)
    if (dynamic_cast<Mesh*>(output[i]))
      return std::unique_ptr<Mesh>(static_cast<Mesh*>(output.take(i).release()));
  return nullptr;
}

bool ProbeRenderer::loadProbeMesh(const std::string& path) {
  std::unique_ptr<Mesh> mesh;
  std::string reason = "cannot be opened";
  // QFile understands the ":/" resource paths that standard streams cannot open, hence the detour
  // through a byte array and a string stream.
  QFile file(QString::fromStdString(path));
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    std::istringstream text(bytes.toStdString());
    try {
      mesh = MeshIO::readObj(text, path);
    } catch (const std::runtime_error& error) {
      // A parse error does not end the load: mesh is still null, so the other reader gets its
      // turn, and this reason is logged only if that fails too.
      reason = error.what();
    }
  }
  if (!mesh)
    mesh = readMeshThroughIoAlgorithm(path);
  if (!mesh) {
    Log::info("", "Probe model " + path + ": " + reason);
    Log::error("", "Failed to load ultrasound probe mesh model! Resource path: " + path);
    return false;
  }
  // Angle weighting makes each face count by its corner angle at the vertex, so the way a flat
  // area is split into triangles does not skew the shading.
  mesh->computeVertexNormals(Mesh::AngleWeighting);
  showMesh(std::move(mesh));
  styleProbeMesh();
  return true;
}

// The given mesh is shown as it is: normals are not recomputed and the style is not reapplied,
// unlike for a loaded model.
void ProbeRenderer::setProbeMesh(std::unique_ptr<Mesh> mesh) { showMesh(std::move(mesh)); }

void ProbeRenderer::showMesh(std::unique_ptr<Mesh> mesh) {
  // Saved here and written back after setMesh, so the probe stays in place whatever setMesh does
  // to the matrix.
  const Eigen::Matrix4d pose = m_probeObject->matrix();
  m_probeMesh = std::move(mesh);
  m_probeObject->setMesh(m_probeMesh.get());
  m_probeObject->setMatrix(pose);
}

void ProbeRenderer::styleProbeMesh() {
  m_probeObject->setDrawMode(GlMesh::Filled);
  m_probeObject->setPolygonOffset(1.0, 0.0);
  m_probeObject->setAmbient(0.5);
  // This replaces a low-quality tint, which returns with the next updateTinting call if the
  // quality is still low.
  m_probeObject->setColor(m_color);
}

}  // namespace Velkaron::US
