/*
 * Moves ultrasound images between their scan-converted B-mode form and the raw sample grid, using
 * the fan geometry stored with the sets. compute() works in a fixed order: an optional
 * registration corrects the geometry offsets, IQ data are turned into magnitude and phase images,
 * and then the requested sets are extracted or converted. The order matters because the
 * conversions use the corrected geometry and the raw set count is read after the IQ images were
 * added. Results gather in m_outputs until takeOutput() moves them out, while the IQ images go
 * into the B-mode set's raw data component.
 */
#include "us/rawdata/RawDataAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Table.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LinearImageRegistration.h"
#include "sdk/reg/OptimizerNL.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/rawdata/RawDataComponent.h"
#include "us/scanconversion/ScanConversion.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <Eigen/LU>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

namespace Velkaron::US {

namespace {

constexpr const char* kRawAlgorithmLogCategory = "RawDataAlgorithm";
constexpr int kOffsetFitOptimizerCode = 34;  // BOBYQA
constexpr double kOffsetFitTolerance = 0.01;
// Floor for the magnitude before the logarithm: zero samples give ln(1e-5), about -11.5, instead
// of minus infinity.
constexpr float kSmallestIQMagnitude = 1e-5f;

FrameGeometry* firstGeometry(const SharedImageSet& set) {
  const auto* metadata = set.components().get<FrameGeometryMetadata>();
  return metadata ? metadata->frameGeometry() : nullptr;
}

/// The geometry in image millimetres when it is a sector or convex one, else null.
std::unique_ptr<FrameGeometry> fanGeometryInImage(const FrameGeometry& geometry) {
  // An exception here counts as having no usable fan: it is logged, and callers handle the null
  // result as they do for other geometry types.
  try {
    std::unique_ptr<FrameGeometry> inImage = geometry.convertTo(CoordinateSystem::Image);
    if (inImage && (inImage->isSector() || inImage->isConvex()))
      return inImage;
  } catch (const std::exception& error) {
    Log::log(3, kRawAlgorithmLogCategory, std::string("Frame geometry cannot be converted: ") + error.what());
  }
  return nullptr;
}

/// One float channel per IQ frame, each pixel the value of `formula(I, Q)`.
template <typename Formula>
std::unique_ptr<SharedImageSet> evaluateIQ(const SharedImageSet& iq, Formula formula) {
  auto result = std::make_unique<SharedImageSet>();
  for (int k = 0; k < iq.size(); ++k) {
    // A frame that is not held as a float image yields a null pointer; its output is filled with
    // zeros so that the frame count still matches.
    const auto* input = dynamic_cast<const TypedImage<float>*>(iq.mem(k));
    const ImageDescriptor desc = iq.descriptor(k);
    auto output = std::make_unique<TypedImage<float>>(desc.width(), desc.height(), desc.slices(), 1);
    output->setSpacing(desc.spacing(), desc.isMetric());
    for (int z = 0; z < desc.slices(); ++z)
      for (int y = 0; y < desc.height(); ++y)
        for (int x = 0; x < desc.width(); ++x)
          output->at(x, y, z) = input ? formula(input->at(x, y, z, 0), input->at(x, y, z, 1)) : 0.0f;
    result->add(std::make_shared<SharedImage>(std::move(output)));
  }
  return result;
}

bool isTwoChannelFloat(const SharedImageSet& set) {
  const ImageDescriptor desc = set.descriptor(-1);
  return desc.isValid() && desc.pixelType() == PixelType::Float && desc.channels() == 2;
}

}  // namespace

bool RawDataAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 2)
    return false;
  SharedImageSet* bmode = data.getImage(Data::Kind::Any, Data::Modality::Ultrasound);
  if (!bmode || (bmode->kind() != Data::Kind::Image && bmode->kind() != Data::Kind::ImageSet))
    return false;
  if (!bmode->components().get<RawDataComponent>())
    return false;
  SharedImageSet* labelMap = nullptr;
  if (data.size() == 2) {
    // The label map has to match the B-mode set in frame count and in the first frame's size,
    // slices and spacing; pixel type and channels are not among the compared features, so labels
    // may use another type.
    labelMap = data.getImage(Data::Kind::Any, Data::Modality::Label);
    constexpr Flags<ImageDescriptor::Comparison> kLabelMapComparison =
      Flags<ImageDescriptor::Comparison>(ImageDescriptor::Comparison::Size) | ImageDescriptor::Comparison::Spacing |
      ImageDescriptor::Comparison::Metric | ImageDescriptor::Comparison::Slices;
    if (!labelMap || labelMap->size() != bmode->size() ||
        !labelMap->descriptor(0).isApprox(bmode->descriptor(0), kLabelMapComparison))
      return false;
  }
  if (out)
    *out = new RawDataAlgorithm(*bmode, labelMap);
  return true;
}

RawDataAlgorithm::RawDataAlgorithm(SharedImageSet& bmodeSet, SharedImageSet* labelMap)
  : m_bmodeSet(bmodeSet), m_labelMap(labelMap) {
  updateGeometryDescriptor(m_bmodeSet);
  m_rawComponent = m_bmodeSet.components().get<RawDataComponent>();
  if (!m_rawComponent)
    return;  // nothing to work on: every operation then finds no raw set
  for (const auto& set : m_rawComponent->images)
    updateGeometryDescriptor(*set);
  if (m_rawComponent->getImage("IQ Phase") && m_rawComponent->getImage("IQ Log Magnitude"))
    convertIQ = false;
  // The first two-channel float set is taken as the IQ data; a further one counts as an ordinary
  // raw set. The pointers do not own the sets, which stay with the component.
  for (const auto& set : m_rawComponent->images) {
    if (!m_iqSet && isTwoChannelFloat(*set))
      m_iqSet = set.get();
    else
      m_rawSets.push_back(set.get());
  }
}

RawDataAlgorithm::~RawDataAlgorithm() = default;

void RawDataAlgorithm::updateGeometryDescriptor(SharedImageSet& set) const {
  auto* metadata = set.components().get<FrameGeometryMetadata>();
  if (!metadata || !metadata->frameGeometry())
    return;
  const ImageDescriptor bmodeDesc = m_bmodeSet.descriptor(0);
  if (metadata->frameGeometry()->imgDesc() == bmodeDesc)
    return;
  Log::log(3, kRawAlgorithmLogCategory, "Updating frame geometry descriptor of " + set.name());
  std::unique_ptr<FrameGeometry> updated = metadata->frameGeometry()->clone();
  updated->setImgDesc(bmodeDesc);
  metadata->setFrameGeometry(std::move(updated));
}

// Resamples a set to raw space or, with toRaw false, renders it like the B-mode image. It works on
// a clone, so the caller's set and its geometry stay as they were; null means that an input, a fan
// geometry or a conversion result was lacking.
std::unique_ptr<SharedImageSet> RawDataAlgorithm::convert(const SharedImageSet* set, bool toRaw) const {
  if (!set || set->size() == 0 || (toRaw && m_rawSets.empty()))
    return nullptr;
  // The target takes its grid from the first raw set or the B-mode set, but its pixel type and
  // channels from the set being converted.
  ImageDescriptor target = (toRaw ? m_rawSets.front() : &m_bmodeSet)->descriptor(0);
  const ImageDescriptor source = set->descriptor(0);
  target.setPixelType(source.pixelType());
  target.setChannels(source.channels());

  // A set without a geometry of its own borrows the one of the B-mode set.
  const FrameGeometry* geometry = firstGeometry(*set);
  if (!geometry)
    geometry = firstGeometry(m_bmodeSet);
  if (!geometry)
    return nullptr;
  std::unique_ptr<FrameGeometry> inImage = fanGeometryInImage(*geometry);
  if (!inImage)
    return nullptr;

  std::unique_ptr<SharedImageSet> copy = set->clone();
  // The geometry also describes the input side, which is `set` itself: a label map or an
  // 8-bit set converted with the geometry of a float B-mode set keeps its own value type.
  ImageDescriptor input = toRaw ? inImage->imgDesc() : inImage->imgDescPrescan();
  input.setPixelType(source.pixelType());
  input.setChannels(source.channels());
  if (toRaw) {
    inImage->setImgDesc(input);
    inImage->setImgDescPrescan(target);
  } else {
    if (input.isValid())
      inImage->setImgDescPrescan(input);
    inImage->setImgDesc(target);
  }
  copy->components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(std::move(inImage));
  // The flag tells what the copy holds before the conversion: scan-converted pixels on the way to
  // raw, raw samples on the way back.
  copy->components().getOrCreate<UltrasoundMetadata>()->scanConverted = toRaw;

  ScanConversion conversion(copy.get());
  conversion.compute();
  OwningDataList produced = conversion.takeOutput();
  std::unique_ptr<SharedImageSet> result = produced.extractFirstImage(Data::Kind::Any, Data::Modality::Any);
  if (!result)
    return nullptr;
  result->setModality(set->modality());
  result->setName(set->name() + (toRaw ? " Raw" : " Ren."));
  return result;
}

// Maps a point in B-mode image millimetres into the first raw image. The point comes back
// unchanged when toRaw is false or when raw sets or a fan geometry are missing.
Eigen::Vector3d RawDataAlgorithm::convert(const Eigen::Vector3d& point, bool toRaw) const {
  if (!toRaw || m_rawSets.empty())
    return point;
  const FrameGeometry* geometry = firstGeometry(m_bmodeSet);
  if (!geometry)
    return point;
  std::unique_ptr<FrameGeometry> inImage = fanGeometryInImage(*geometry);
  if (!inImage)
    return point;
  const Eigen::Vector2d uv = inImage->transformPoint(point.head<2>(), FrameGeometry::FrameToPrescan);
  const Eigen::Vector3d extent = m_rawSets.front()->descriptor(0).extent();
  // uv.y() is a fraction of the fan depth and is rescaled to the raw image's height. With depth
  // 100, height 80 and uv.y() = 0.4, v is 0.5, so the raw y is 0, the centre.
  const double v = uv.y() * inImage->depth() / extent.y();
  Eigen::Vector3d raw((uv.x() - 0.5) * extent.x(), (v - 0.5) * extent.y(), 0.0);
  const Eigen::Matrix4d matrix = m_rawSets.front()->matrix(0);
  if (!matrix.isIdentity(1e-12))
    raw = (matrix.inverse() * raw.homogeneous()).head<3>();
  return raw;
}

// Picks the pixel from the most specific data at hand: the reference pixel relative to the
// region's corner, else the middle of the region's top row, else that of the image. Without a
// region the stored reference pixel is ignored.
Eigen::Vector3d RawDataAlgorithm::referencePixel() const {
  const ImageDescriptor desc = m_bmodeSet.descriptor(-1);
  const Eigen::Vector3i dims = desc.dimensions();
  const Eigen::Vector3d spacing = desc.spacing();
  int x = dims.x() / 2;
  int y = 0;
  std::vector<int> roi;
  if (m_bmodeSet.properties().getParam("dicomRoi", roi) && roi.size() == 4) {
    // The region's right edge is inclusive: for 100 to 499 the width is 400 and x becomes 300.
    x = roi[0] + (roi[2] - roi[0] + 1) / 2;
    y = roi[1];
    std::vector<int> reference;
    if (m_bmodeSet.properties().getParam("UltrasoundReferencePixel", reference) && reference.size() == 2) {
      x = roi[0] + reference[0];
      y = roi[1] + reference[1];
    }
  }
  // Converts the pixel's centre to millimetres from the image centre, in the first slice: with 640
  // columns of 0.2 mm, x = 320 gives 0.2 * 0.5 = 0.1.
  return {spacing.x() * (x - 0.5 * dims.x() + 0.5), spacing.y() * (y - 0.5 * dims.y() + 0.5),
          spacing.z() * (0.5 - 0.5 * dims.z())};
}

bool RawDataAlgorithm::addOutput(std::unique_ptr<SharedImageSet> set) {
  if (!set)
    return false;
  m_outputs.add(std::move(set));
  return true;
}

void RawDataAlgorithm::compute() {
  setStatus(Error);
  if (fitGeometry && !fitOffsets())
    return;
  if (m_iqSet && convertIQ)
    computeIQImages();
  bool failed = false;
  // -1 asks for nothing, 0 for the B-mode set in raw space, and 1 to setCount for a copy of that
  // raw set. A failure is only noted, so the label map is still converted.
  const int index = extractRaw;
  const int setCount = m_rawComponent ? static_cast<int>(m_rawComponent->images.size()) : 0;
  if (index == 0) {
    failed |= !addOutput(convert(&m_bmodeSet, true));
  } else if (index >= 1 && index <= setCount) {
    addOutput(m_rawComponent->images[index - 1]->clone());
  } else if (index != -1) {
    Log::logf(4, kRawAlgorithmLogCategory, "Index {} out of bounds.", index);
    failed = true;
  }
  if (convertSegmentation) {
    if (m_labelMap) {
      failed |= !addOutput(convert(m_labelMap, true));
    } else {
      Log::log(4, kRawAlgorithmLogCategory, "No label map to convert.");
      failed = true;
    }
  }
  setStatus(failed ? Error : Success);
}

OwningDataList RawDataAlgorithm::takeOutput() { return std::move(m_outputs); }

// Built from the settings, not from what a run produced; empty when no output is asked for.
std::string RawDataAlgorithm::dataHandedOut() const {
  std::vector<std::string> parts;
  if (fitGeometry && !resultFilename.value().empty())
    parts.emplace_back("the raw image rendered for the offset fit");
  if (extractRaw == 0)
    parts.emplace_back("the B-mode set in raw space");
  else if (extractRaw >= 1)
    parts.emplace_back(fmt::format("raw set {}", extractRaw.value()));
  if (convertSegmentation)
    parts.emplace_back("the label map in raw space");
  return fmt::format("{}", fmt::join(parts, ", "));
}

void RawDataAlgorithm::computeIQImages() {
  // I = 3 and Q = 4 give a magnitude of 5 and a value of ln 5, about 1.61; the phase below is in
  // radians between -pi and pi.
  auto logMagnitude = evaluateIQ(*m_iqSet, [](float i, float q) {
    return std::log(std::max(kSmallestIQMagnitude, std::sqrt(i * i + q * q)));
  });
  auto phase = evaluateIQ(*m_iqSet, [](float i, float q) { return std::atan2(q, i); });
  for (auto* derived : {logMagnitude.get(), phase.get()}) {
    Utils::autoWindow(*derived, true, false, 0.005, 0.005);
    derived->setModality(Data::Modality::Ultrasound);
  }
  logMagnitude->setName("IQ Log Magnitude");
  phase->setName("IQ Phase");
  m_rawComponent->addRawData(std::move(logMagnitude), RawDataComponent::IQLogMagnitude);
  m_rawComponent->addRawData(std::move(phase), RawDataComponent::IQPhase);
}

// Renders the first raw set with the present geometry and registers it to the first B-mode frame;
// the translation found is taken as the error of the geometry's offset. False makes compute()
// fail.
bool RawDataAlgorithm::fitOffsets() {
  if (m_rawSets.empty() || m_bmodeSet.size() == 0)
    return false;
  std::unique_ptr<SharedImageSet> rendered = convert(m_rawSets.front(), false);
  if (!rendered)
    return false;
  SharedImageSet fixed;
  fixed.add(m_bmodeSet.shared(0));

  auto optimizer = std::make_shared<OptimizerNL>(3, kOffsetFitOptimizerCode);
  optimizer->setParameterTolerance(kOffsetFitTolerance);
  optimizer->setSelection({true, true, false});
  LinearImageRegistration registration(fixed, *rendered);
  registration.setOptimizer(optimizer);
  if (!registration.compute()) {
    // Without a table the fit leaves the geometries as they are, as a registration that does
    // not move the rendering does. A table the run was asked for would hold no fit: it fails
    // the run, so that no earlier table at that path passes for this run's.
    if (!resultFilename.value().empty()) {
      Log::log(4, kRawAlgorithmLogCategory,
               "The registration of the rendered raw image failed; no fit result is written to " +
                 resultFilename.value() + ".");
      return false;
    }
    Log::log(3, kRawAlgorithmLogCategory, "The registration of the rendered raw image failed; no offset changes.");
    return true;
  }
  const Eigen::Matrix4d matrix = rendered->matrix(0);
  const Eigen::Vector3d spacing = fixed.descriptor(0).spacing();
  // The translation that the registration left in the matrix is in millimetres; dividing by the
  // B-mode spacing gives pixels, the unit of the offsets to be changed.
  Eigen::Vector2d shift(matrix(0, 3) / spacing.x(), matrix(1, 3) / spacing.y());

  if (!resultFilename.value().empty()) {
    // A table the run was asked for and could not write fails it, before any geometry moves.
    if (!writeFitTable(shift, -optimizer->startValue(), -optimizer->optimumValue()))
      return false;
    m_outputs.add(std::move(rendered));
  }
  // Shifts below one pixel are dropped per axis, after the table got the exact values: (0.6, -2.3)
  // becomes (0, -2.3).
  for (int axis = 0; axis < 2; ++axis)
    if (std::abs(shift[axis]) < 1.0)
      shift[axis] = 0.0;
  if (shift.norm() > 1e-12)
    applyPixelShift(shift);
  return true;
}

std::vector<OutputGate::Target> RawDataAlgorithm::filesToWrite() const {
  return OutputGate::namedBySetting(resultFilename.name(), resultFilename.value());
}

bool RawDataAlgorithm::writeFitTable(const Eigen::Vector2d& shift, double initialSimilarity,
                                     double optimalSimilarity) const {
  Table table(false, true);
  for (const char* column : {"File", "MTX", "MTY", "SM-Init", "SM-Opt"})
    table.addColumn(column);
  table.addRow({m_bmodeSet.properties().param<std::string>("filename"), shift.x(), shift.y(), initialSimilarity,
                optimalSimilarity});
  try {
    table.save(resultFilename.value(), true, ';');
    return true;
  } catch (const std::exception& e) {
    Log::log(4, kRawAlgorithmLogCategory, "Cannot write the fit result to " + resultFilename.value() + ": " + e.what());
    return false;
  }
}

// Moves the offsets of the B-mode, raw and IQ sets together. The first set moved supplies the
// reference, and only sets with exactly that offset and pixel coordinates follow, so a set placed
// differently keeps its geometry. An offset of (320, 10) and a shift of (0, -2.3) give (320,
// 12.3).
void RawDataAlgorithm::applyPixelShift(const Eigen::Vector2d& shift) const {
  std::vector<SharedImageSet*> sets{&m_bmodeSet};
  sets.insert(sets.end(), m_rawSets.begin(), m_rawSets.end());
  if (m_iqSet)
    sets.push_back(m_iqSet);
  int updated = 0;
  Eigen::Vector2d reference = Eigen::Vector2d::Zero();
  for (SharedImageSet* set : sets) {
    auto* metadata = set->components().get<FrameGeometryMetadata>();
    const FrameGeometry* geometry = metadata ? metadata->frameGeometry() : nullptr;
    if (!geometry)
      continue;
    if (updated == 0)
      reference = geometry->offset();
    else if (geometry->offset() != reference)
      continue;
    if (geometry->coordinateSystem() != CoordinateSystem::Pixels)
      continue;
    std::unique_ptr<FrameGeometry> moved = geometry->clone();
    moved->setOffset(reference - shift);
    metadata->setFrameGeometry(std::move(moved));
    ++updated;
  }
  if (updated > 0)
    Log::logf(2, kRawAlgorithmLogCategory, "Updated frame geometry on {} images with pixel shift {} {}", updated,
         NumberText::forPerson(-shift.x()), NumberText::forPerson(-shift.y()));
}

}  // namespace Velkaron::US
