/*
 * Evaluates a displacement field around an ultrasound probe on the CPU, passes the same quantities
 * to a GL program, and maps them to and from an optimiser's parameter vector. Setters change the
 * members and then tell listeners, through a values event or a structure event. Evaluation starts
 * at probeState(), which first pulls the pose from the followed sweep and then hands out a
 * per-thread copy. Probe position and matrix are shared under m_probeMutex with a version counter.
 * Mode, radii and amplitudes have no such lock, so they must not be changed while other threads
 * evaluate.
 */
#include "us/registration/GlProbeDeformation.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/registration/ProbeGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace Velkaron::US {

namespace {

// These two serve as mode filters in the parameter table; rows without a filter are offered in
// every mode.
bool isMode2(int mode) { return mode == 2; }
bool isMode4(int mode) { return mode == 4; }

}  // namespace

// Counting starts at 1, so the 0 in a fresh per-thread copy in probeState() matches no object. A
// number is used because an address can be reused after an object dies.
std::uint64_t GlProbeDeformation::nextInstance() {
  static std::atomic<std::uint64_t> instances{0};
  return ++instances;
}

GlProbeDeformation::GlProbeDeformation() : ParametricDeformation(includePath) { buildParameterTable(); }

GlProbeDeformation::GlProbeDeformation(std::shared_ptr<SharedImageSet> distanceVolume) : GlProbeDeformation() {
  m_distanceVolume = std::move(distanceVolume);
  // The argument has been moved from by now, so the test has to look at the member.
  m_mode = m_distanceVolume ? 3 : 0;
}

// The signal base starts empty and m_sweep starts null, so the copy inherits no connection and
// makes its own in followSweep() below. It also draws a new m_instance, which keeps per-thread
// copies of the source's pose from being taken for its own. The placeholder image is not copied;
// it is created on demand.
GlProbeDeformation::GlProbeDeformation(const GlProbeDeformation& other)
    : ParametricDeformation(other),
      SignalReceiver(),
      m_minRadius(other.m_minRadius),
      m_maxRadius(other.m_maxRadius),
      m_elevationRatio(other.m_elevationRatio),
      m_nonLinearity(other.m_nonLinearity),
      m_bulgeAmplitude(other.m_bulgeAmplitude),
      m_bulgeShape(other.m_bulgeShape),
      m_bulgeOutOfPlaneFactor(other.m_bulgeOutOfPlaneFactor),
      m_mode(other.m_mode),
      m_radialAmplitude(other.m_radialAmplitude),
      m_modifyProbeParameters(other.m_modifyProbeParameters),
      m_distanceVolume(other.m_distanceVolume) {
  {
    // Const evaluations on other threads may refresh the source's pose from its sweep at this
    // moment, so position and matrix are read together under its lock.
    std::shared_lock lock(other.m_probeMutex);
    m_probePosition = other.m_probePosition;
    m_probeMatrix = other.m_probeMatrix;
  }
  // The table must exist before the loop below looks up its rows.
  buildParameterTable();
  // The copy's used parameters refer to its own members.
  for (const auto& [name, entry] : other.m_usedParameters)
    m_usedParameters[name] = {entry.first, m_parameterTable.at(name).value};
  followSweep(other.m_sweep);
}

// Defined here because the header only forward-declares GlImage, and destroying the unique_ptr to
// it needs the complete type.
GlProbeDeformation::~GlProbeDeformation() = default;

std::unique_ptr<Deformation> GlProbeDeformation::clone() const { return std::make_unique<GlProbeDeformation>(*this); }

// The rows hold pointers to this object's own members, so every object has to build its own table;
// a copied one would still write into the source. Each scalingFunc needs an unscalingFunc that
// undoes it, otherwise parameters() followed by setParameters() would shift the values.
void GlProbeDeformation::buildParameterTable() {
  auto& t = m_parameterTable;
  t.clear();
  // Optimiser value 5 means amplitude 0.05. Negative values are cut to 0, so -5 reads back as 0.
  t["Radial amplitude"] = {&m_radialAmplitude, [](double p) { return std::max(0.01 * p, 0.0); },
                           [](double v) { return 100.0 * v; }};
  t["Radial non-linearity"] = {&m_nonLinearity, [](double p) { return 0.01 * p; }, [](double v) { return 100.0 * v; }};
  // An optimiser value of 0 gives ratio 1, a sphere; 25 gives 1 / (1 + 1) = 0.5, and back (2 - 1)
  // * 25 = 25.
  t["Probe elevation ratio"] = {&m_elevationRatio, [](double p) { return 1.0 / (p / 25.0 + 1.0); },
                                [](double v) { return (1.0 / v - 1.0) * 25.0; }, isMode2};
  t["Bulge amplitude"] = {&m_bulgeAmplitude, [](double p) { return 0.005 * p; }, [](double v) { return v / 0.005; },
                          isMode4};
  // The offset of 0.01 makes optimiser value 0 land on the default shape instead of on 0, where
  // bulgeField() has no profile.
  t["Bulge shape"] = {&m_bulgeShape, [](double p) { return 0.5 * p + 0.01; }, [](double v) { return (v - 0.01) * 2.0; },
                      isMode4};
  t["Bulge isotropy"] = {&m_bulgeOutOfPlaneFactor, [](double p) { return 0.05 * p; },
                         [](double v) { return v / 0.05; }, isMode4};
  t["Min probe radius"] = {&m_minRadius};
  t["Max probe radius"] = {&m_maxRadius};
  // These rows point into the position guarded by m_probeMutex, which is why access through the
  // table takes the lock in setParameters() and parameter().
  t["Probe position x"] = {&m_probePosition.x()};
  t["Probe position y"] = {&m_probePosition.y()};
  t["Probe position z"] = {&m_probePosition.z()};
}

// -- identity ----------------------------------------------------------------------------

bool GlProbeDeformation::isIdentity() const {
  // The radius tests also protect the evaluation: past this check m_maxRadius - m_minRadius is
  // positive, and both the radial and the bulge profile divide by it. The bulge amplitude counts
  // here in every mode, not just in mode 4.
  return (m_radialAmplitude == 0.0 && m_bulgeAmplitude == 0.0) || m_maxRadius <= 0.0 || m_maxRadius <= m_minRadius;
}

void GlProbeDeformation::setIdentity() {
  if (isIdentity())
    return;
  m_radialAmplitude = 0.0;
  notifyValues();
}

// -- parameter vector --------------------------------------------------------------------

int GlProbeDeformation::legacyParameterCount() const {
  if (m_mode == 4)
    return 4;
  if (m_modifyProbeParameters)
    return 7;
  return m_mode == 2 ? 3 : 2;
}

int GlProbeDeformation::numberOfParameters() const {
  if (!m_usedParameters.empty())
    return static_cast<int>(m_usedParameters.size());
  return legacyParameterCount();
}

void GlProbeDeformation::parameters(std::vector<double>& p) const {
  if (m_usedParameters.empty()) {
    legacyParameters(p);
    return;
  }
  // The map iterates by name, so each value is placed by its stored index, not by iteration order.
  p.resize(m_usedParameters.size());
  for (const auto& [name, entry] : m_usedParameters)
    p[static_cast<size_t>(entry.first)] = m_parameterTable.at(name).unscalingFunc(*entry.second);
}

void GlProbeDeformation::legacyParameters(std::vector<double>& p) const {
  p.resize(static_cast<size_t>(legacyParameterCount()), 0.0);
  p[0] = 100.0 * m_radialAmplitude;
  p[1] = 100.0 * m_nonLinearity;
  // These factors are the inverses of those in setLegacyParameters(): a bulge amplitude of 0.1 is
  // written as 20 and read back as 0.005 * 20 = 0.1.
  if (m_mode == 4) {
    p[2] = 200.0 * m_bulgeAmplitude;
    p[3] = 20.0 * m_bulgeOutOfPlaneFactor;
    return;
  }
  if (m_mode == 2 && !m_modifyProbeParameters) {
    if (m_elevationRatio == 0.0)
      Log::error(logCategory, "Invalid probe elevation ratio, zero");
    else
      p[2] = 25.0 * (1.0 / m_elevationRatio - 1.0);
  }
  if (m_modifyProbeParameters) {
    const Eigen::Vector3d position = probePosition();
    p[2] = position.x();
    p[3] = position.y();
    p[4] = position.z();
    p[5] = m_minRadius;
    p[6] = m_maxRadius;
  }
}

// Listeners are told after the lock is released, because one that asks for the probe position
// would otherwise block on the same mutex.
void GlProbeDeformation::setParameters(const std::vector<double>& p) {
  if (m_usedParameters.empty()) {
    setLegacyParameters(p);
  } else {
    // The used parameters may include the probe position.
    std::unique_lock lock(m_probeMutex);
    // Entries beyond the end of a short vector leave their members unchanged.
    for (const auto& [name, entry] : m_usedParameters)
      if (static_cast<size_t>(entry.first) < p.size())
        *entry.second = m_parameterTable.at(name).scalingFunc(p[static_cast<size_t>(entry.first)]);
    // Counted up even if no position row is in use; the cost is one refresh of each thread's copy.
    ++m_probeVersion;
  }
  notifyValues();
}

// The layout is chosen by mode and vector length together. Missing trailing entries keep their
// members, and no event is sent here because setParameters() does that.
void GlProbeDeformation::setLegacyParameters(const std::vector<double>& p) {
  const size_t c = p.size();
  if (c >= 1)
    m_radialAmplitude = std::max(0.01 * p[0], 0.0);
  if (c >= 2)
    m_nonLinearity = 0.01 * p[1];
  // Only a vector of exactly three entries carries the elevation ratio. With seven entries in mode
  // 2, index 2 is the x position, handled further down.
  if (m_mode == 2 && c == 3) {
    m_elevationRatio = 1.0 / (p[2] / 25.0 + 1.0);
    resetBulge();
    return;
  }
  if (m_mode == 4 && c >= 4) {
    m_bulgeAmplitude = 0.005 * p[2];
    m_bulgeOutOfPlaneFactor = 0.05 * p[3];
    // Without a fifth entry the shape returns to its default 0.01; a fifth entry of 2 gives 1.01.
    m_bulgeShape = c == 5 ? 0.5 * p[4] + 0.01 : 0.01;
    return;
  }
  // A bulge left over from mode 4 would keep isIdentity() false even at zero radial amplitude, so
  // the other layouts clear it.
  resetBulge();
  std::unique_lock lock(m_probeMutex);
  ++m_probeVersion;
  // The position is taken only as a whole: with three or four entries, those from index 2 on are
  // ignored here.
  if (c >= 5)
    m_probePosition = Eigen::Vector3d(p[2], p[3], p[4]);
  if (c >= 6)
    m_minRadius = p[5];
  if (c >= 7)
    m_maxRadius = p[6];
}

// Restores the defaults of the member initialisers without sending an event; that is left to the
// caller.
void GlProbeDeformation::resetBulge() {
  m_bulgeAmplitude = 0.0;
  m_bulgeShape = 0.01;
  m_bulgeOutOfPlaneFactor = 1.0;
}

void GlProbeDeformation::setBulge(double amplitude, double shape, double outOfPlaneFactor) {
  m_bulgeAmplitude = amplitude;
  m_bulgeShape = shape;
  m_bulgeOutOfPlaneFactor = outOfPlaneFactor;
  notifyValues();
}

std::vector<std::string> GlProbeDeformation::availableParameters() const {
  std::vector<std::string> names;
  for (const auto& [name, row] : m_parameterTable)
    if (row.modeFunc(m_mode))
      names.push_back(name);
  return names;
}

// Returns the names in vector order, which relies on the stored indices running from 0 without
// gaps.
std::vector<std::string> GlProbeDeformation::usedParameters() const {
  std::vector<std::string> names(m_usedParameters.size());
  for (const auto& [name, entry] : m_usedParameters)
    names[static_cast<size_t>(entry.first)] = name;
  return names;
}

// All names are checked before anything is cleared, so a rejected list leaves the previous
// selection working. The order given defines the vector: {"Radial amplitude", "Max probe radius"}
// gets indices 0 and 1 although the map iterates them the other way round. An empty list goes back
// to the legacy layout.
bool GlProbeDeformation::setUsedParameters(const std::vector<std::string>& names) {
  const std::vector<std::string> available = availableParameters();
  for (const std::string& name : names) {
    if (std::find(available.begin(), available.end(), name) == available.end()) {
      Log::error(logCategory, "Invalid parameter name for GlProbeDeformation: " + name);
      return false;
    }
  }
  m_usedParameters.clear();
  for (size_t i = 0; i < names.size(); ++i)
    m_usedParameters[names[i]] = {static_cast<int>(i), m_parameterTable.at(names[i]).value};
  notifyStructure();
  return true;
}

// Works for every row of the table, including those the current mode does not offer or that are
// not in use.
double GlProbeDeformation::parameter(const std::string& name) const {
  const auto it = m_parameterTable.find(name);
  if (it == m_parameterTable.end())
    return std::numeric_limits<double>::quiet_NaN();
  std::shared_lock lock(m_probeMutex);
  return it->second.unscalingFunc(*it->second.value);
}

// -- probe geometry ----------------------------------------------------------------------

void GlProbeDeformation::followSweep(UltrasoundSweep* sweep) {
  // Returning early for the same sweep avoids connecting to its signal twice.
  if (sweep == m_sweep)
    return;
  if (m_sweep)
    m_sweep->signalDeleted.disconnect(static_cast<SignalReceiver*>(this));
  // The sweep is not owned. The deletion signal connected below is what keeps this pointer from
  // dangling.
  m_sweep = sweep;
  if (m_sweep)
    m_sweep->signalDeleted.connect(this, &GlProbeDeformation::onDataDeleted);
}

// Position, matrix and radii stay as they are, so evaluation goes on with the last known pose;
// syncSweepMatrix() does nothing once the pointer is null.
void GlProbeDeformation::onDataDeleted(Data* data) {
  if (data == m_sweep)
    m_sweep = nullptr;
}

void GlProbeDeformation::setProbeParameters(SharedImageSet* data) {
  if (!data)
    return;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data);
  if (!sweep) {
    const Eigen::Vector3d extent = data->descriptor(-1).extent();
    const double rMin = 0.2 * extent.x();
    // The centre lies rMin above the middle of the top edge, so the inner radius touches that edge
    // and the outer one reaches the bottom. For an extent of 100 x 80, rMin is 20, the centre is
    // at y = -60 and the outer radius is 100, which ends at y = 40.
    const Eigen::Vector3d position = (data->matrixToWorld() * Eigen::Vector4d(0, -0.5 * extent.y() - rMin, 0, 1)).head<3>();
    setProbeParameters(position, rMin, extent.y() + rMin);
    return;
  }
  followSweep(sweep);
  const ProbeGeometry geometry = ProbeGeometry::ofSweep(*sweep);
  // In mode 2 the ratio is set by hand or by the optimiser and must survive a change of sweep.
  if (m_mode != 2)
    m_elevationRatio = 1.0;
  // The size test is needed because the last frame is addressed as size() - 1.
  if (geometry.openingAngle > 0.0 && (m_mode == 1 || m_mode == 3) && sweep->size() > 0) {
    const Eigen::Vector4d top(geometry.centre.x(), geometry.centre.y() + geometry.minRadius, 0, 1);
    const double elevation = (sweep->matrix(0) * top - sweep->matrix(sweep->size() - 1) * top).norm();
    const double topWidth = geometry.minRadius * geometry.openingAngle * std::numbers::pi / 90.0;
    // The ratio shrinks as the sweep gets longer than the probe is wide: width 60 and elevation 90
    // give 1 / 1.5 = 0.67. A sweep shorter than the width stays at 1.
    m_elevationRatio = 1.0 / std::max(elevation / topWidth, 1.0);
    Log::logf(Log::Info, logCategory, "Convex top width {}, elevation {}, using ratio {}",
              NumberText::forPerson(topWidth), NumberText::forPerson(elevation), NumberText::forPerson(m_elevationRatio));
  }
  // This must be the same frame that syncSweepMatrix() looks at, so that the next evaluation finds
  // an equal matrix and does not recompute the position.
  const Eigen::Matrix4d matrix = sweep->matrixToWorld(sweep->size() / 2);
  {
    // The scope ends before the call below, which takes the same non-recursive mutex again.
    std::unique_lock lock(m_probeMutex);
    m_probeMatrix = matrix;
    ++m_probeVersion;
  }
  setProbeParameters(geometry.worldCentre(matrix), geometry.minRadius, geometry.maxRadius);
}

// Only a moved position counts up the version, since the radii are not part of the per-thread
// copy. A single event covers all changes and is sent without holding the lock; identical values
// send none.
void GlProbeDeformation::setProbeParameters(const Eigen::Vector3d& position, double rMin, double rMax) {
  bool changed = false;
  {
    std::unique_lock lock(m_probeMutex);
    if (position != m_probePosition) {
      m_probePosition = position;
      ++m_probeVersion;
      changed = true;
    }
  }
  if (rMin != m_minRadius) {
    m_minRadius = rMin;
    changed = true;
  }
  if (rMax != m_maxRadius) {
    m_maxRadius = rMax;
    changed = true;
  }
  if (changed)
    notifyValues();
}

// The usual case, an unchanged pose, gets by with the shared lock, so parallel evaluations pass
// through together.
void GlProbeDeformation::syncSweepMatrix() const {
  const UltrasoundSweep* sweep = m_sweep;
  if (!sweep)
    return;
  const Eigen::Matrix4d matrix = sweep->matrixToWorld(sweep->size() / 2);
  {
    std::shared_lock reading(m_probeMutex);
    if (matrix == m_probeMatrix)
      return;
  }
  std::unique_lock lock(m_probeMutex);
  // Checked again because another thread may have stored the same matrix between the release of
  // the shared lock and this one.
  if (matrix == m_probeMatrix)
    return;
  m_probeMatrix = matrix;
  ++m_probeVersion;
  // When the optimiser controls the probe position, moving the sweep must not overwrite it; the
  // axes still follow.
  if (!m_modifyProbeParameters)
    m_probePosition = ProbeGeometry::ofSweep(*sweep).worldCentre(matrix);
}

// The sync has to come first, as it may raise the version that decides whether the copy is stale.
// The state is returned by value, so one evaluation works with a consistent position and axes even
// if the pose changes meanwhile.
GlProbeDeformation::ProbeState GlProbeDeformation::probeState() const {
  syncSweepMatrix();
  // The copy of this thread, refreshed when another deformation or a change of the pose made
  // it stale (see m_probeVersion).
  struct Copy {
    std::uint64_t instance = 0;
    std::uint64_t version = 0;
    ProbeState state;
  };
  thread_local Copy copy;
  // Both numbers are compared because two deformations can well have the same version. A thread
  // that alternates between two objects refreshes its single copy each time.
  if (copy.instance != m_instance || copy.version != m_probeVersion.load(std::memory_order_acquire)) {
    std::shared_lock lock(m_probeMutex);
    // A relaxed load is enough here: the version changes only under the exclusive lock, so it
    // matches the pose read beside it.
    copy = {m_instance, m_probeVersion.load(std::memory_order_relaxed),
            {m_probePosition, m_probeMatrix.topLeftCorner<3, 3>()}};
  }
  return copy.state;
}

Eigen::Vector3d GlProbeDeformation::probePosition() const {
  std::shared_lock lock(m_probeMutex);
  return m_probePosition;
}

Eigen::Matrix4d GlProbeDeformation::probeMatrix() const {
  std::shared_lock lock(m_probeMutex);
  return m_probeMatrix;
}

// Negative values become 0 before the comparison, so repeating a negative amplitude on an
// undeformed field sends no event.
void GlProbeDeformation::setDeformationParameters(double amplitude, double nonLinearity) {
  amplitude = std::max(amplitude, 0.0);
  nonLinearity = std::max(nonLinearity, 0.0);
  if (amplitude == m_radialAmplitude && nonLinearity == m_nonLinearity)
    return;
  m_radialAmplitude = amplitude;
  m_nonLinearity = nonLinearity;
  notifyValues();
}

void GlProbeDeformation::setMode(int mode) {
  if (mode == m_mode)
    return;
  m_mode = mode;
  // Drop what the new mode does not offer and close the gaps this leaves in the vector.
  std::vector<std::string> kept;
  for (const std::string& name : usedParameters())
    if (m_parameterTable.at(name).modeFunc(mode))
      kept.push_back(name);
  m_usedParameters.clear();
  // Renumbering keeps the remaining order: in mode 4, "Bulge shape" at 0 and "Radial amplitude" at
  // 1 become just "Radial amplitude" at 0 in mode 0. If nothing is kept, the legacy layout applies
  // again.
  for (size_t i = 0; i < kept.size(); ++i)
    m_usedParameters[kept[i]] = {static_cast<int>(i), m_parameterTable.at(kept[i]).value};
  notifyStructure();
}

void GlProbeDeformation::setModifyProbeParameters(bool modify) {
  if (modify == m_modifyProbeParameters)
    return;
  m_modifyProbeParameters = modify;
  // A structure event, because the legacy vector can change length, for instance from 2 to 7
  // entries in mode 0.
  notifyStructure();
}

void GlProbeDeformation::setDistanceVolume(std::shared_ptr<SharedImageSet> volume) {
  m_distanceVolume = std::move(volume);
  // In the other modes the volume does not shape the field, so listeners have nothing to update.
  if (m_mode == 3)
    notifyValues();
}

// -- CPU field ---------------------------------------------------------------------------

Eigen::Vector3d GlProbeDeformation::displacement(const Eigen::Vector3d& x) const {
  if (isIdentity())
    return Eigen::Vector3d::Zero();
  const ProbeState probe = probeState();
  if (m_mode == 3 && m_distanceVolume) {
    Log::warning(logCategory, "CPU version of distance volume mode not implemented");
    return Eigen::Vector3d::Zero();
  }
  // Mode 3 without a volume also arrives here and gets the plain radial field.
  Eigen::Vector3d u = radialDisplacement(x, probe);
  if (m_mode == 4 && m_bulgeAmplitude != 0.0)
    u += inverseBulge(x, probe);
  return u;
}

// The direction is a unit vector towards the probe centre and the length is a * rMax * s, with s
// falling from 1 at the inner radius to 0 at the outer. With radii 10 and 100, amplitude 0.1 and a
// distance of 55, s is 1 - 45 / 90 = 0.5 and the shift is 5.
Eigen::Vector3d GlProbeDeformation::radialDisplacement(const Eigen::Vector3d& x, const ProbeState& probe) const {
  const double a = m_radialAmplitude;
  const double r = m_minRadius;
  const double rMax = m_maxRadius;
  if (a == 0.0 || rMax == r)
    return Eigen::Vector3d::Zero();
  Eigen::Vector3d d = probe.position - x;
  // Scales the component along the third probe axis. At ratio 0.5 a point 40 away along it counts
  // as 20 away, which stretches the field into an ellipsoid; the shift along that axis is reduced
  // as well, since d also gives the direction.
  if (m_elevationRatio != 1.0)
    d = probe.axes * Eigen::Vector3d(1.0, 1.0, m_elevationRatio).asDiagonal() * probe.axes.transpose() * d;
  const double l = d.norm();
  // At the centre there is no direction, and the division by l below would give NaN.
  if (l == 0.0)
    return Eigen::Vector3d::Zero();
  double s = 1.0 - (l - r) / (rMax - r);
  if (s < 0.0)
    return Eigen::Vector3d::Zero();
  if (s > 1.0) {
    if (r == 0.0)
      return Eigen::Vector3d::Zero();
    // Inside the inner radius the pull stays full down to 0.8 r and then drops linearly to 0 at
    // the centre, where the direction would otherwise flip abruptly. With r = 10, a distance of 4
    // gives 4 / 8 = 0.5.
    s = std::min(l / (0.8 * r), 1.0);
  }
  // The exponent is positive for either sign, so s stays within 0 to 1. A non-linearity of 0.1
  // gives exponent 2 and turns 0.5 into 0.25; -0.1 gives about 0.37 and turns 0.5 into about 0.77.
  if (m_nonLinearity != 0.0)
    s = std::pow(s, m_nonLinearity > 0.0 ? 1.0 + 10.0 * m_nonLinearity : std::exp(10.0 * m_nonLinearity));
  return d * (a * rMax * s / l);
}

// Swelling at the already displaced point y, sideways from the probe axis and across the image
// plane. It needs m_maxRadius > m_minRadius, which displacement() ensures through isIdentity().
Eigen::Vector3d GlProbeDeformation::bulgeField(const Eigen::Vector3d& y, const ProbeState& probe) const {
  const double shape = m_bulgeShape;
  // The depth profile divides by cosh(B / 2) - 1: a shape of 0 (only a configuration can give
  // it) has no profile and so no bulge.
  if (shape == 0.0)
    return Eigen::Vector3d::Zero();
  const double f = m_bulgeOutOfPlaneFactor;
  // The transpose stands in for the inverse, so the upper 3x3 part of the pose has to be a pure
  // rotation.
  const Eigen::Vector3d q = probe.axes.transpose() * (y - probe.position);
  const double t = std::clamp((q.y() - m_minRadius) / (m_maxRadius - m_minRadius), 0.0, 1.0);
  // Dividing by this keeps the field growing linearly up to a fixed offset and constant beyond it:
  // with f = 1 the limit is about 141, with f = 0 it is 100 and the out-of-plane part vanishes.
  const double norm = 100.0 * std::sqrt(f * f + 1.0);
  const double lateral = std::clamp(q.x() / norm, -1.0, 1.0);
  const double outOfPlane = std::clamp(f * q.z() / norm, -1.0, 1.0);
  // The weight is 0 at both radii and 1 halfway between them. For a small shape it is close to the
  // parabola 1 - 4 (t - 0.5)^2, so t = 0.25 gives about 0.75.
  const double w = 1.0 - (std::cosh(shape * (t - 0.5)) - 1.0) / (std::cosh(shape / 2.0) - 1.0);
  return m_bulgeAmplitude * w * m_maxRadius * (lateral * probe.axes.col(0) + f * outOfPlane * probe.axes.col(2));
}

// Finds the offset that satisfies offset = -bulgeField(x + offset) by fixed-point iteration,
// because the bulge is defined at the point that is being looked for. If the field were constant
// at 2, the first pass would give -2, the second would change nothing and the loop would stop.
Eigen::Vector3d GlProbeDeformation::inverseBulge(const Eigen::Vector3d& x, const ProbeState& probe) const {
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  Eigen::Vector3d best = Eigen::Vector3d::Zero();
  double bestError = 1e6;
  for (int i = 0; i < 20; ++i) {
    // The first pass takes the full step; later ones move only 1 / (1 + damping) of the way, for
    // example 2/3 on the second, which calms an iteration that swings back and forth.
    const double damping = i / 2.0;
    const Eigen::Vector3d next = (offset * damping - bulgeField(x + offset, probe)) / (damping + 1.0);
    const double error = (next - offset).norm();
    if (error < bestError) {
      bestError = error;
      best = next;
    }
    offset = next;
    if (error < 1e-4)
      break;
  }
  // If 20 passes do not reach the tolerance, this is the iterate with the smallest step, not
  // necessarily the last one.
  return best;
}

// -- GPU arguments -----------------------------------------------------------------------

int GlProbeDeformation::setIncludeArguments(GL::Program& program, const SharedImage* image,
                                            const std::string& prefix) {
  if (!image)
    return 0;
  const ProbeState probe = probeState();
  // The image's matrix maps image millimetres to world: positions go backwards through it,
  // image vectors forwards and then into the probe frame.
  const Eigen::Matrix4d& imageToWorld = image->matrix();
  const Eigen::Vector3d position = (imageToWorld.inverse() * probe.position.homogeneous()).head<3>();
  const Eigen::Matrix3d imageToProbe = probe.axes.transpose() * imageToWorld.topLeftCorner<3, 3>();
  program.setArgument(prefix + "ProbeExt", Eigen::Vector3f(image->descriptor().extent().cast<float>()));
  program.setArgument(prefix + "ProbePos", Eigen::Vector3f(position.cast<float>()));
  program.setArgument(prefix + "ProbeMat", imageToProbe);
  program.setArgument(prefix + "ProbeIdentity", isIdentity());
  program.setArgument(prefix + "ProbeRadMin", static_cast<float>(m_minRadius));
  program.setArgument(prefix + "ProbeRadMax", static_cast<float>(m_maxRadius));
  program.setArgument(prefix + "ProbeElev", static_cast<float>(m_elevationRatio));
  program.setArgument(prefix + "ProbeAmp", static_cast<float>(m_radialAmplitude));
  program.setArgument(prefix + "ProbeNonLin", static_cast<float>(m_nonLinearity));
  // Zero outside mode 4, matching displacement(), which adds the bulge in that mode only.
  program.setArgument(prefix + "ProbeBulgeAmp", static_cast<float>(m_mode == 4 ? m_bulgeAmplitude : 0.0));
  program.setArgument(prefix + "ProbeBulgeShape", static_cast<float>(m_bulgeShape));
  program.setArgument(prefix + "ProbeBulgeOutOfPlaneFactor", static_cast<float>(m_bulgeOutOfPlaneFactor));
  const SharedImage* distance = m_distanceVolume ? m_distanceVolume->get(-1) : nullptr;
  // A stored volume is still bound in other modes, but this flag keeps it switched off there.
  program.setArgument(prefix + "ProbeDistEnabled", m_mode == 3 && distance != nullptr);
  program.setArgument(prefix + "ProbeDistMetric",
                      m_distanceVolume && m_distanceVolume->properties().param<bool>("metricValues", false));
  if (distance) {
    // Image millimetres of the deformed image to texture coordinates of the distance volume.
    const Eigen::Matrix4d toDistance = distance->worldToTextureMatrix() * imageToWorld;
    program.setArgument(prefix + "ProbeDistTexMat", toDistance);
    program.setArgument(prefix + "ProbeDistImg", *m_distanceVolume->gl(-1));
  } else {
    // Gives the image argument something to bind when there is no distance volume. It is created
    // once, on first need, and kept for later calls.
    if (!m_placeholder)
      m_placeholder = std::make_unique<GlImage>(TypedImage<float>(2, 2, 2));
    program.setArgument(prefix + "ProbeDistTexMat", Eigen::Matrix4d::Identity().eval());
    program.setArgument(prefix + "ProbeDistImg", *m_placeholder);
  }
  return m_distanceVolume ? 1 : 0;
}

// -- persistence -------------------------------------------------------------------------

void GlProbeDeformation::configure(const Properties* p) {
  if (!p)
    return;
  // A value that does not parse or is not finite keeps the current one: a workspace that
  // holds "nan" must not leave a field that turns every sample into NaN.
  const auto readFinite = [p](const char* key, double& member) {
    double value = 0.0;
    if (p->getParam(key, value) && std::isfinite(value))
      member = value;
  };
  // The modes are 0 (spherical) to 4 (bulge); another number keeps the current mode.
  if (int mode = m_mode; p->getParam("mode", mode) && mode >= 0 && mode <= 4)
    m_mode = mode;
  {
    Eigen::Vector3d position;
    std::unique_lock lock(m_probeMutex);
    if (p->getParam("probePosition", position) && position.allFinite())
      m_probePosition = position;
    // Counted while the lock is still held, so no thread can pair the new position with the old
    // version.
    ++m_probeVersion;
  }
  readFinite("probeRadiusMin", m_minRadius);
  readFinite("probeRadiusMax", m_maxRadius);
  readFinite("deformationAmplitude", m_radialAmplitude);
  readFinite("deformationNonLinearity", m_nonLinearity);
  readFinite("bulgeAmp", m_bulgeAmplitude);
  readFinite("bulgeShape", m_bulgeShape);
  readFinite("bulgeOutOfPlaneFactor", m_bulgeOutOfPlaneFactor);
  // Applies the same lower bound as the setters, since a stored amplitude may be negative.
  m_radialAmplitude = std::max(m_radialAmplitude, 0.0);
  // One event after all values are in place, so listeners do not see a half-read configuration.
  notifyValues();
}

// The keys must stay the same as those read in configure(). The position goes through its locking
// getter, as an evaluation may be refreshing it.
void GlProbeDeformation::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("mode", m_mode);
  p->setParam("probePosition", probePosition());
  p->setParam("probeRadiusMin", m_minRadius);
  p->setParam("probeRadiusMax", m_maxRadius);
  p->setParam("deformationAmplitude", m_radialAmplitude);
  p->setParam("deformationNonLinearity", m_nonLinearity);
  p->setParam("bulgeAmp", m_bulgeAmplitude);
  p->setParam("bulgeShape", m_bulgeShape);
  p->setParam("bulgeOutOfPlaneFactor", m_bulgeOutOfPlaneFactor);
}

}  // namespace Velkaron::US
