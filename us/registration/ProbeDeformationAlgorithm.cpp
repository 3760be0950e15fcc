/*
 * Measures how a tracked probe sits on the skin and drives the deformation of the volume beneath
 * it. A skin label map becomes a distance volume, which is then sampled at each frame's contact
 * point for distances and angles. compute() has to get the labels before the distances, and both
 * stay in members, so a later run reuses what is still there. computeStatistics() and setEnabled()
 * share that distance volume: the former returns nothing without it, while the latter runs
 * compute() first.
 */
#include "us/registration/ProbeDeformationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Math.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Table.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "sdk/reg/RegistrationInitAlgorithm.h"
#include "sdk/seg/LabelStatistics.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FrameGeometry.h"
#include "us/registration/AbdominalFusion.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/simulation/SkinDistanceModel.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

namespace {

/// The skin distance (mm) the skin distance statistic departs from, by the kind of frames.
double skinReference(bool linear) { return linear ? 5.0 : 20.0; }

/// The list statistic of the skin distances and angles: columns and a log line; returns the
/// mean for the reference 0, else the largest deviation of min and max from the reference.
double listStatistic(const std::vector<double>& list, const std::string& name, double reference, Table* table) {
  // The list must hold at least one entry. The centre is the middle entry in list order, not the
  // median, and the lower one for an even count: four entries give index 1.
  const Math::Statistics s = Math::calculateStatistics(list);
  const double centre = list[(list.size() - 1) / 2];
  if (table) {
    table->addColumn(name + " center", centre);
    table->addColumn(name + " mean", s.mean);
    table->addColumn(name + " min", s.min);
    table->addColumn(name + " max", s.max);
    table->addColumn(name + " sd", s.sd);
    // At the scale of the distances themselves: equal distances have an sd of 0, not 2.9e-15.
    const double figures[] = {centre, s.mean, s.min, s.max, s.sd};
    const double scale = NumberText::columnScale(figures, 5, 1, 0);
    const auto shown = [scale](double value) { return NumberText::forPerson(value, scale); };
    Log::info("", fmt::format("{}: center = {}, mean = {}, min = {}, max = {}, sd = {}", name, shown(centre),
                              shown(s.mean), shown(s.min), shown(s.max), shown(s.sd)));
  }
  // A reference of exactly 0 selects the mean. Otherwise a min of 12 and a max of 25 against 20
  // give the larger of 8 and 5, so 8.
  if (reference == 0.0)
    return s.mean;
  return std::max(std::abs(s.min - reference), std::abs(s.max - reference));
}

}  // namespace

// Passing a null out only asks whether the data fits. Otherwise the caller receives a plain
// pointer from new and has to take ownership of it.
bool ProbeDeformationAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 2 && data.size() != 3)
    return false;
  // CT is looked up first and MR only when there is none. A third input has to be the label map,
  // so a set of three without one is refused.
  SharedImageSet* volume = data.getImage(Data::Kind::Volume, Data::Modality::CT);
  if (!volume)
    volume = data.getImage(Data::Kind::Volume, Data::Modality::MRI);
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::Kind::ImageSet, Data::Modality::Ultrasound));
  if (!volume || !sweep)
    return false;
  SharedImageSet* labels = nullptr;
  if (data.size() == 3) {
    labels = data.getImage(Data::Kind::Volume, Data::Modality::Label);
    if (!labels || !labels->get(-1) || labels->descriptor(-1).pixelType() != PixelType::UByte)
      return false;
    Flags<ImageComparison> same = ImageComparison::Size;
    same |= ImageComparison::Metric;
    same |= ImageComparison::Slices;
    if (!labels->descriptor(-1).isApprox(volume->descriptor(-1), same))
      return false;
  }
  if (out)
    *out = new ProbeDeformationAlgorithm(volume, sweep, labels);
  return true;
}

ProbeDeformationAlgorithm::ProbeDeformationAlgorithm(SharedImageSet* volume, UltrasoundSweep* sweep,
                                                     SharedImageSet* skinLabels)
    : m_volume(volume), m_sweep(sweep), m_skinLabels(skinLabels) {
  resultFilename.setAttributes("label: 'Result file', description: 'file that receives the statistics table "
                               "(fit, skin distance and angles along the sweep, ; separated); empty writes none'");
  useLiverSeg.setAttributes("label: 'Liver statistics', description: 'add liver statistics to the table for "
                            "abdominal data'");
}

ProbeDeformationAlgorithm::~ProbeDeformationAlgorithm() {
  signalDeleted.emitSignal(this);
  // Drops only this object's share; the distance volume lives on while another shared pointer
  // holds it. The signal above goes out first, so listeners still find the members intact.
  m_distanceVolume.reset();
  m_computedSkin.reset();
}

// A label map that was given or already segmented is used as it is. Otherwise the algorithm is
// looked up by name at run time, so its absence is an ordinary failure that compute() reports as
// an error.
bool ProbeDeformationAlgorithm::segmentSkin() {
  if (m_skinLabels)
    return true;
  DataList input;
  input.add(m_volume);
  std::unique_ptr<Algorithm> segmentation = FactoryRegistry::instance().instantiateAlgorithm("Seg.SkinSegmentation", input);
  if (!segmentation) {
    Log::warning("", "Could not compute skin segmentation - missing algorithm");
    return false;
  }
  Properties settings;
  settings.setParam("resampleSpacing", 2.0);
  segmentation->configure(&settings);
  segmentation->compute();
  OwningDataList output = segmentation->takeOutput();
  for (size_t i = 0; i < output.size(); ++i) {
    // The first image in the output wins. Its type is tested before take() moves ownership, so an
    // entry of another type stays in the list.
    if (dynamic_cast<SharedImageSet*>(output[i])) {
      m_computedSkin.reset(static_cast<SharedImageSet*>(output.take(i).release()));
      // Only an alias of the map owned by m_computedSkin. It has to be cleared when that ownership
      // moves on, as takeOutput() does.
      m_skinLabels = m_computedSkin.get();
      return true;
    }
  }
  return false;
}

// Computed once and then kept: a later call returns at once, even if the label map has since been
// handed out.
bool ProbeDeformationAlgorithm::computeDistanceVolume() {
  if (m_distanceVolume)
    return true;
  if (!m_skinLabels)
    return false;
  SkinDistanceModel model(*m_skinLabels);
  // The distances have to stay in millimetres, because they are compared with a reference of 5 or
  // 20 mm and sampleDistance() adds millimetres to them.
  model.keepMetricValues = true;
  model.compute();
  OwningDataList output = model.takeOutput();
  if (output.empty() || !dynamic_cast<SharedImageSet*>(output[0]))
    return false;
  m_distanceVolume.reset(static_cast<SharedImageSet*>(output.take(0).release()));
  // computeStatistics() takes world points into the distance volume through this matrix, so the
  // volume needs the pose of the labels it was made from.
  m_distanceVolume->setMatrixToWorld(m_skinLabels->matrixToWorld());
  return true;
}

void ProbeDeformationAlgorithm::compute() {
  if (!m_volume || !m_sweep) {
    setStatus(IncompleteInput);
    Log::error(logCategory, "Probe deformation needs a volume and a sweep");
    return;
  }
  if (!segmentSkin()) {
    setStatus(Error);
    Log::error(logCategory, "No skin label map: the skin segmentation is missing or gave no result");
    return;
  }
  if (!computeDistanceVolume()) {
    setStatus(Error);
    Log::error(logCategory, "No skin distance volume could be computed from the skin label map");
    return;
  }
  Table table(false, true);
  table.addColumn("name", m_volume->name());
  addBodyStatistics(table);
  if (useLiverSeg.value() && isAbdominalFusion(*m_sweep, *m_volume))
    addLiverStatistics(table);
  // Only the table columns are wanted here, so the returned figures are dropped. Without a file
  // name the sweep is not sampled at all, and the log lines of listStatistic() do not appear
  // either.
  if (!resultFilename.value().empty()) {
    computeStatistics(&table, false);
    try {
      table.save(resultFilename.value(), true, ';');
    } catch (const std::exception& e) {
      // A failed save ends in an error status, but the label map and the distance volume are kept,
      // so setEnabled() can still use them.
      setStatus(Error);
      Log::error(logCategory, fmt::format("Cannot write the statistics table to {}: {}", resultFilename.value(), e.what()));
      return;
    }
  }
  setStatus(Success);
}

std::vector<OutputGate::Target> ProbeDeformationAlgorithm::filesToWrite() const {
  return OutputGate::namedBySetting(resultFilename.name(), resultFilename.value());
}

void ProbeDeformationAlgorithm::addBodyStatistics(Table& table) {
  const auto results = computeLabelStatisticsGPU(*m_volume, {m_skinLabels}, nullptr);
  if (results.empty())
    return;
  LabelStatistics body;
  // Label 1 is taken as the body. If it does not occur, the default-constructed statistics are
  // used and the columns are still added.
  if (const auto it = results.front().find(1); it != results.front().end())
    body = it->second;
  const Eigen::Vector3d spacing = m_volume->descriptor(-1).spacing();
  // At least one slice is assumed, since the count is divided by this number below.
  const long long slices = std::max(m_volume->descriptor(-1).slices(), 1);
  // The mean area per slice, with 0.01 turning mm² into cm²: 1,000,000 voxels in 100 slices are
  // 10,000 per slice, which at 0.8 mm by 0.8 mm gives 64 cm².
  const double area = spacing.x() * 0.01 * spacing.y() * static_cast<double>(body.count / slices);
  const double height = spacing.z() * 0.1 * static_cast<double>(slices);
  Log::info("", fmt::format("Mean axial body area {} cm², volume height {} cm, mean intensity {}",
                            NumberText::forPerson(area), NumberText::forPerson(height),
                            NumberText::forPerson(body.mean)));
  table.addColumn("Mean area", area);
  table.addColumn("Vol height", height);
  table.addColumn("Mean Int.", body.mean);
}

// These columns are optional: a missing detection algorithm or an empty result leaves them out and
// does not change the status.
void ProbeDeformationAlgorithm::addLiverStatistics(Table& table) {
  DataList input;
  input.add(m_volume);
  std::unique_ptr<Algorithm> detection = FactoryRegistry::instance().instantiateAlgorithm("Seg.LiverDetection", input);
  if (!detection)
    return;
  detection->compute();
  OwningDataList output = detection->takeOutput();
  auto* liver = output.empty() ? nullptr : dynamic_cast<SharedImageSet*>(output[0]);
  if (!liver || !liver->get(-1))
    return;
  const Eigen::Vector3d centre = RegistrationInitAlgorithm::centerOfMass(*liver->get(-1));
  if (const MemImage* labels = liver->mem(-1); labels && labels->pixelType() == PixelType::UByte) {
    const auto* values = static_cast<const unsigned char*>(labels->data());
    // With one byte per voxel the byte size is also the voxel count, which is why the pixel type
    // is tested first.
    const size_t voxels = labels->descriptor().byteSize();
    const long long n = std::count_if(values, values + voxels, [](unsigned char v) { return v != 0; });
    const Eigen::Vector3d s = labels->descriptor().spacing();
    // The factor 1e-6 turns mm³ into litres: 400,000 voxels of 1.5 by 1.5 by 2 mm, 4.5 mm³ each,
    // make 1.8 litres.
    const double litres = s.x() * 1e-6 * s.y() * s.z() * static_cast<double>(n);
    Log::info("", fmt::format("Liver volume {} liters", NumberText::forPerson(litres)));
    table.addColumn("Liver volume", litres);
  }
  // The centre goes from the liver map's image coordinates to the world and from there into those
  // of the volume, as the two may have different poses.
  const Eigen::Vector3d p = Math::transformPointAffine(m_volume->matrixFromWorld(),
                                                       Math::transformPointAffine(liver->matrixToWorld(), centre));
  table.addColumn("Liver Ctr X", p.x());
  table.addColumn("Liver Ctr Y", p.y());
  table.addColumn("Liver Ctr Z", p.z());
}

// Needs a distance volume, which computeStatistics() checks before calling. Pixels of a type other
// than float give 0.
double ProbeDeformationAlgorithm::sampleDistance(const Eigen::Vector3d& q, Eigen::Vector3d* gradient) const {
  const auto* image = dynamic_cast<const TypedImage<float>*>(m_distanceVolume->mem(-1));
  if (!image)
    return 0.0;
  const Eigen::Vector3d s = image->descriptor().spacing();
  const Eigen::Vector3d n(image->width(), image->height(), image->slices());
  const VolumeSampler sampler(image->width(), image->height(), image->slices(), VolumeSampler::Border::clamp());
  const auto interpolate = [&](const Eigen::Vector3d& point, Eigen::Vector3d* clamped) {
    // Image coordinates are millimetres from the volume centre, voxel coordinates count from the
    // centre of the first voxel. With 100 voxels of 2 mm, 0 maps to 49.5 and -99 maps to 0.
    const Eigen::Vector3d v = point.cwiseQuotient(s) - Eigen::Vector3d::Constant(0.5) + n * 0.5;
    const Eigen::Vector3d vc = v.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(n - Eigen::Vector3d::Ones());
    if (clamped)
      *clamped = vc;
    const double value = sampler.sample(vc, [&](int x, int y, int z) { return double(image->at(x, y, z)); });
    // The unclamped position is returned so that the code below can tell whether the point lay
    // outside.
    return std::pair{value, v};
  };
  Eigen::Vector3d vc;
  auto [value, v] = interpolate(q, &vc);
  Eigen::Vector3d point = q;
  if ((v - vc).cwiseAbs().maxCoeff() > 0.0) {
    // The inverse of the mapping above, giving the nearest border point in millimetres. In the
    // same example -109 maps to voxel -5, is clamped to 0 and comes back as -99, so 10 mm are
    // added.
    const Eigen::Vector3d qc = s.cwiseProduct(vc - n * 0.5 + Eigen::Vector3d::Constant(0.5));
    value += (q - qc).norm();
    point = qc;
  }
  if (gradient) {
    // The largest spacing as the step spans at least one voxel along each axis.
    const double h = s.maxCoeff();
    // Sampled again because value may already contain the distance to the border, which would
    // distort the differences. At the last voxel centre of an axis the forward point is clamped
    // back, so that component becomes 0.
    const double here = interpolate(point, nullptr).first;
    for (int a = 0; a < 3; ++a)
      (*gradient)[a] = (interpolate(point + h * Eigen::Vector3d::Unit(a), nullptr).first - here) / h;
  }
  return value;
}

std::optional<double> ProbeDeformationAlgorithm::skinDistanceReference() const {
  if (!m_sweep)
    return std::nullopt;
  return skinReference(m_sweep->frameGeometry(CoordinateSystem::Image)->isLinear());
}

// Takes one distance and three angles per frame, for linear frames two more distances, and
// condenses each list with listStatistic().
std::vector<double> ProbeDeformationAlgorithm::computeStatistics(Table* table, bool meanAbsolute) {
  if (!m_distanceVolume || !m_sweep)
    return {};
  std::unique_ptr<FrameGeometry> geometry = m_sweep->frameGeometry(CoordinateSystem::Image);
  const bool convex = geometry->isConvex();
  const bool linear = geometry->isLinear();
  // The contact point in frame millimetres: the fan's offset for convex probes, else the middle of
  // the top edge, so (0, -40) for a frame 80 mm high.
  const Eigen::Vector2d contact = convex ? geometry->offset() : Eigen::Vector2d(0.0, -0.5 * m_sweep->sizeY());
  // Sampling happens in the distance volume's image coordinates.
  const Eigen::Matrix4d toDistance = m_distanceVolume->matrixFromWorld();
  const Eigen::Matrix3d distanceToWorld = m_distanceVolume->matrixToWorld().topLeftCorner<3, 3>();
  std::vector<double> distances, xAngles, yAngles, zAngles;
  const int frames = m_sweep->size();
  for (int i = 0; i < frames; ++i) {
    const Eigen::Matrix4d m = m_sweep->matrix(i);
    const Eigen::Vector3d a = m.col(0).head<3>().normalized(), b = m.col(1).head<3>().normalized(),
                          e = m.col(2).head<3>().normalized();
    const Eigen::Vector3d p = Math::transformPointAffine(m, Eigen::Vector3d(contact.x(), contact.y(), 0));
    Eigen::Vector3d g;
    // The sign is flipped, so the list is positive outside the body: a sampled -6 is stored as 6,
    // which is 1 mm off a reference of 5.
    distances.push_back(-sampleDistance(Math::transformPointAffine(toDistance, p), &g));
    Eigen::Vector3d normal = distanceToWorld * g;
    // A zero gradient stays zero instead of being divided by its length. Its dot products are 0,
    // which gives X and Z angles of 0 and a Y angle of 90.
    if (normal.norm() > 0.0)
      normal.normalize();
    // Rounding can push the dot product just past 1, where acos gives NaN, hence the clamp.
    // Subtracting 90 makes a normal perpendicular to the axis read 0; a dot product of 0.5 reads
    // -30.
    xAngles.push_back(radiansToDegrees(std::acos(std::clamp(normal.dot(a), -1.0, 1.0))) - 90.0);
    // The gradient points into the body and frame y runs down the depth: a probe looking
    // straight into the skin has the angle 0.
    yAngles.push_back(radiansToDegrees(std::acos(std::clamp(normal.dot(b), -1.0, 1.0))));
    zAngles.push_back(radiansToDegrees(std::acos(std::clamp(normal.dot(e), -1.0, 1.0))) - 90.0);
    // A flat face can touch in the middle and lift at its ends, so both ends of the top edge are
    // sampled too. The distance list then has three entries per frame, the angle lists one.
    if (linear) {
      for (double x : {-0.5 * m_sweep->sizeX(), 0.5 * m_sweep->sizeX()}) {
        const Eigen::Vector3d side = Math::transformPointAffine(m, Eigen::Vector3d(x, contact.y(), 0));
        distances.push_back(-sampleDistance(Math::transformPointAffine(toDistance, side), nullptr));
      }
    }
    // The middle frame, the lower one for an even count: index 49 of 100 frames.
    if (table && i == (frames - 1) / 2) {
      const Eigen::Vector3d centre = Math::transformPointAffine(m_volume->matrixFromWorld(), m.col(3).head<3>());
      table->addColumn("Sweep Ctr X", centre.x());
      table->addColumn("Sweep Ctr Y", centre.y());
      table->addColumn("Sweep Ctr Z", centre.z());
    }
  }
  // Without frames there are still two figures, and listStatistic() is not reached with an empty
  // list.
  if (distances.empty())
    return {100.0, 0.0};
  double skin = listStatistic(distances, "Skin D.", skinReference(linear), table);
  listStatistic(xAngles, "X angle", 0.0, table);
  const double yAngle = listStatistic(yAngles, "Y angle", 0.0, table);
  listStatistic(zAngles, "Z angle", 0.0, table);
  // Replaces only the returned figure; the table columns are already written. Distances 4, -2 and
  // 6 give a mean size of 4, where the default against a reference of 5 gives 7.
  if (meanAbsolute) {
    double sum = 0.0;
    for (double d : distances)
      sum += std::abs(d);
    skin = sum / static_cast<double>(distances.size());
  }
  return {skin, yAngle};
}

void ProbeDeformationAlgorithm::setEnabled(bool enable, int mode) {
  if (!m_volume)
    return;
  if (!enable) {
    // Takes the deformation off the volume but keeps the distance volume, so enabling again need
    // not compute it.
    m_volume->setDeformation(nullptr, -1);
    return;
  }
  std::shared_ptr<GlProbeDeformation> existing = std::dynamic_pointer_cast<GlProbeDeformation>(m_volume->deformation(-1));
  if (!m_distanceVolume)
    compute();
  // A probe deformation already on the volume is updated in place, so connections to its signals
  // hold. A deformation of another kind is replaced.
  if (existing) {
    existing->setDistanceVolume(m_distanceVolume);
  } else {
    existing = std::make_shared<GlProbeDeformation>(m_distanceVolume);
    m_volume->setDeformation(existing, -1);
  }
  existing->setMode(mode);
  existing->setProbeParameters(m_sweep);
}

ParametricDeformation* ProbeDeformationAlgorithm::deformation() const {
  return m_volume ? dynamic_cast<ParametricDeformation*>(m_volume->deformation(-1).get()) : nullptr;
}

OwningDataList ProbeDeformationAlgorithm::takeOutput() {
  OwningDataList list;
  if (m_computedSkin) {
    // The alias is cleared before ownership leaves, or it would dangle once the receiver deletes
    // the map. A map given by the caller is not part of the output.
    m_skinLabels = nullptr;
    list.add(std::move(m_computedSkin));
  }
  return list;
}

std::string ProbeDeformationAlgorithm::dataHandedOut() const {
  // A skin label map it was given is the caller's; one it segments itself it hands out.
  return m_skinLabels && !m_computedSkin ? "" : "the skin label map it segments";
}

}  // namespace Velkaron::US
