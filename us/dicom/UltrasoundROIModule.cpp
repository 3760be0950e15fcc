#include "us/dicom/UltrasoundROIModule.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/ModuleList.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Core>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

namespace Velkaron::Dicom {

namespace {

void logRoiInfo(const std::string& message) {
  Log::info("", message);
}

void setSpacingOfAllFrames(SharedImageSet& set, double sx, double sy) {
  for (int i = 0; i < set.size(); ++i)
    set.get(i)->setSpacing(Eigen::Vector3d(sx, sy, 1.0), true);
}

/// Physical width in millimetres of the transducers whose regions are known to be too wide;
/// 0 for every other.
double knownTransducerWidth(const std::string& transducer, const std::string& model, const std::string& type) {
  if (transducer == "ML6-15")
    return 50.4;
  if (transducer == "L3-12")
    return 51.1;
  if (transducer == "L8-18i")
    return 25.2;
  if (transducer == "fla_15LI-D")
    return 26.0;
  if (model == "LOGIQS8" && type == "LINEAR")
    return 51.1;
  return 0.0;
}

}  // namespace

/// The region and reference pixel as read and corrected. The corrections work in 64 bits, as
/// damaged files may hold values near the ends of the 32-bit range; a result that no longer
/// fits in 32 bits is not written.
struct UltrasoundROIModule::Region {
  double sx = 0, sy = 0;
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int64_t rx = 0, ry = 0;
  // Whether the file gave a reference pixel: (0, 0) stands in for one it did not give, and
  // must not be written as if it had been read.
  bool hasReferencePixel = false;

  bool isZero() const { return x0 == 0 && y0 == 0 && x1 == 0 && y1 == 0; }
  static bool fits(std::initializer_list<int64_t> values) {
    return std::all_of(values.begin(), values.end(), [](int64_t v) { return v >= INT_MIN && v <= INT_MAX; });
  }
  void writeRoi(SharedImageSet& set) const {
    if (fits({x0, y0, x1, y1}))
      set.properties().setParam("dicomRoi", Eigen::Vector4i(int(x0), int(y0), int(x1), int(y1)));
  }
  void writeReferencePixel(SharedImageSet& set) const {
    if (hasReferencePixel && fits({rx, ry}))
      set.properties().setParam("UltrasoundReferencePixel", Eigen::Vector2i(int(rx), int(ry)));
  }
};

UltrasoundROIModule::UltrasoundROI::UltrasoundROI(DcmItem& item)
  : SequenceItem(item),
    regionSpatialFormat(*this, {0x0018, 0x6012}, Required, true),
    regionLocationMinX0(*this, {0x0018, 0x6018}, Required, true),
    regionLocationMinY0(*this, {0x0018, 0x601A}, Required, true),
    regionLocationMaxX1(*this, {0x0018, 0x601C}, Required, true),
    regionLocationMaxY1(*this, {0x0018, 0x601E}, Required, true),
    referencePixelX0(*this, {0x0018, 0x6020}, Required, false),
    referencePixelY0(*this, {0x0018, 0x6022}, Required, false),
    physicalUnitsXDirection(*this, {0x0018, 0x6024}, Required, true),
    physicalUnitsYDirection(*this, {0x0018, 0x6026}, Required, true),
    physicalDeltaX(*this, {0x0018, 0x602C}, Required, true),
    physicalDeltaY(*this, {0x0018, 0x602E}, Required, true) {}

UltrasoundROIModule::UltrasoundROI::~UltrasoundROI() = default;

UltrasoundROIModule::UltrasoundROIModule(ModuleList& list)
  : Module(list, Module::UserOptional),
    manufacturer(*this, {0x0008, 0x0070}, Required, true),
    manufacturerModelName(*this, {0x0008, 0x1090}, Required, true),
    transducerData(*this, {0x0018, 0x5010}, Required, true),
    transducerType(*this, {0x0018, 0x6031}, Required, true),
    cineRate(*this, {0x0018, 0x0040}, Required, true),
    recommendedDisplayFrameRate(*this, {0x0008, 0x2144}, Required, true),
    sequenceOfUltrasoundRegions(*this, {0x0018, 0x6011}, Required, true) {}

UltrasoundROIModule::~UltrasoundROIModule() = default;

void UltrasoundROIModule::load(SharedImageSet& set) {
  const size_t regions = sequenceOfUltrasoundRegions.isValid() ? sequenceOfUltrasoundRegions.size() : 0;
  if (regions == 1 || regions == 2)
    loadFirstRegion(sequenceOfUltrasoundRegions[0], set);
  else
    loadPhilipsSpacing(set);
  addFrameTimes(set);
  set.properties().setParam("topDown", 1);
}

void UltrasoundROIModule::loadFirstRegion(const UltrasoundROI& roi, SharedImageSet& set) {
  Region region;
  try {
    if (roi.regionSpatialFormat.value() == 1 && roi.physicalUnitsXDirection.value() == 3 &&
        roi.physicalUnitsYDirection.value() == 3) {
      // Centimetres per pixel to millimetres.
      const double sx = roi.physicalDeltaX.value() * 10.0, sy = roi.physicalDeltaY.value() * 10.0;
      // A spacing that is no length would leave frames that no image can have; it is ignored
      // like one that cannot be read.
      if (sx > 0 && sy > 0 && std::isfinite(sx) && std::isfinite(sy)) {
        setSpacingOfAllFrames(set, sx, sy);
        region.sx = sx;
        region.sy = sy;
      }
    }
  } catch (const std::exception&) {
  }
  try {
    const int x0 = roi.regionLocationMinX0.value(), y0 = roi.regionLocationMinY0.value();
    const int x1 = roi.regionLocationMaxX1.value(), y1 = roi.regionLocationMaxY1.value();
    region.x0 = x0, region.y0 = y0, region.x1 = x1, region.y1 = y1;
    logRoiInfo(fmt::format("Ultrasound ROI: X0={}, y0={}, x1={}, y1={}", x0, y0, x1, y1));
    region.writeRoi(set);
  } catch (const std::exception&) {
  }
  try {
    const int rx = roi.referencePixelX0.value(), ry = roi.referencePixelY0.value();
    region.rx = rx, region.ry = ry;
    region.hasReferencePixel = true;
    logRoiInfo(fmt::format("Ultrasound reference pixel: X0={}, Y0={}", rx, ry));
    region.writeReferencePixel(set);
  } catch (const std::exception&) {
  }
  if (!region.isZero() && manufacturer.value(std::string()).starts_with("GE"))
    correctGeRegion(region, set);
}

void UltrasoundROIModule::correctGeRegion(Region& r, SharedImageSet& set) const {
  // A region reaching beyond the right border is moved inside, keeping its width. The
  // corrected values are written at once, so that no later step has to run for them to count.
  if (const int64_t width = set.descriptor(-1).width(); width > 0 && r.x1 >= width) {
    const int64_t shift = r.x1 - (width - 1);
    r.x0 -= shift;
    r.x1 = width - 1;
    if (r.rx - shift >= 0)
      r.rx -= shift;
    r.writeRoi(set);
    r.writeReferencePixel(set);
  }
  const std::string maker = manufacturer.value(std::string()), model = manufacturerModelName.value(std::string());
  const std::string transducer = transducerData.value(std::string());

  if (r.sx > 0 && r.sy > 0 && !r.isZero() && (r.rx != 0 || r.ry != 0)) {
    logRoiInfo("Manufacturer " + maker + ", machine: " + model + ", transducer " + transducer);
    const double c = knownTransducerWidth(transducer, model, transducerType.value(std::string()));
    const double w = r.sx * (r.x1 - r.x0 + 1);
    logRoiInfo(fmt::format("ROI Extent: {} x {}, transducer width {}", w, r.sy * (r.y1 - r.y0 + 1), c));
    // The region is wider than the transducer: narrow it around the reference pixel (a half
    // width beyond any image only comes with a spacing no device has).
    if (const double half = c * 0.5 / r.sx + 0.5; c > 0 && c / w < 0.99 && half < 1e9) {
      const int64_t h = static_cast<int64_t>(half);
      r.x0 = r.rx - h + 2;
      r.x1 = r.rx + h + 1;
      logRoiInfo(fmt::format("Refined X ROI ({}, {})", r.x0, r.x1));
      r.writeRoi(set);
    }
  }

  if (set.size() < 2)
    return;
  const int64_t oldY0 = r.y0;
  if (model == "LOGIQS8") {
    r.y0 = r.ry + 149;
    r.y1 = r.y1 + oldY0 - r.ry - 149;
  } else if (r.ry < 0) {
    r.y0 = -r.ry;
    r.y1 = r.y1 - oldY0 - 1 - r.ry;
  } else {
    return;
  }
  logRoiInfo(fmt::format("Corrected vertical ROI, new depth {} mm", r.sy * (r.y1 - r.y0 + 2)));
  r.writeRoi(set);
}

void UltrasoundROIModule::loadPhilipsSpacing(SharedImageSet& set) {
  if (!manufacturer.value(std::string()).starts_with("Philips") || manufacturerModelName.value(std::string()) != "iU22")
    return;
  // Pixel spacing x, y and the slice spacing, in millimetres, as text values.
  const Element<std::vector<double>> spacing(*this, {0x200D, 0x3303}, Optional, false);
  const std::vector<double> values = spacing.value(std::vector<double>());
  if (values.size() != 3 || !(values[0] > 0) || !(values[1] > 0))
    return;
  setSpacingOfAllFrames(set, values[0], values[1]);
  if (values[2] > 0)
    set.properties().setParam("sliceSpacing", values[2]);
}

void UltrasoundROIModule::addFrameTimes(SharedImageSet& set) const {
  if (set.hasTimestamps())
    return;
  int rate = cineRate.value(0);
  if (rate == 0)
    rate = recommendedDisplayFrameRate.value(0);
  if (rate < 1)
    return;
  for (int i = 0; i < set.size(); ++i)
    set.setTimestamp(static_cast<double>(i) / rate, i);
}

}  // namespace Velkaron::Dicom
