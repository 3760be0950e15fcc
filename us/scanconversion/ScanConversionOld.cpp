/*
 * Turns prescan frames into fan images, or back on the GPU, one frame at a time. The setters and
 * configure() fill the fan parameters or take a geometry; compute() derives a missing geometry
 * from the parameters and the last frame, converts the frames and publishes the output set only
 * when none has failed. The geometry also carries the output layout, so changes to the fan or the
 * output size drop or rebuild it. The setters that define a fan switch back to the forward
 * direction, so setInverse has to follow them.
 */
#include "us/scanconversion/ScanConversionOld.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlPolarToCartesian.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

namespace Velkaron::US {

namespace {

constexpr const char* kOldCategory = "ScanConversionOld";


/// Runs rowFunction(i) for rows 0..rows-1 on one thread per core, each taking a contiguous
/// block of rows (a static schedule); returns when all are done.
template <typename RowFunction>
void forEachRowInParallel(int rows, const RowFunction& rowFunction) {
  // hardware_concurrency() may return 0 when the core count is unknown; the clamp makes that one
  // worker. It also avoids having more threads than rows.
  const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::max(rows, 1));
  std::vector<std::thread> threads;
  // The captured reference stays valid because the threads are joined before this function
  // returns. An exception leaving rowFunction would end the process, since nothing in the thread
  // catches it.
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([w, workers, rows, &rowFunction] {
      // Neighbouring blocks share the same rounded boundary, so no row is skipped or done twice.
      // Ten rows on 4 workers start at 0, 2, 5 and 7, giving blocks of 2, 3, 2 and 3.
      for (int i = w * rows / workers; i < (w + 1) * rows / workers; ++i)
        rowFunction(i);
    });
  for (std::thread& thread : threads)
    thread.join();
}

}  // namespace

bool ScanConversionOld::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  SharedImageSet* set = data.getImage(Data::Kind::ImageSet, Data::Modality::Ultrasound);
  if (!set)
    set = data.getImage(Data::Kind::Image, Data::Modality::Ultrasound);
  if (!set || set->size() < 1 || set->descriptor(-1).pixelType() != PixelType::UByte)
    return false;
  // A null `out` asks only whether the data fits, so nothing is allocated.
  if (!out)
    return true;
  // The caller receives ownership through the raw pointer.
  auto* algorithm = new ScanConversionOld(set);
  *out = algorithm;
  const auto* component = set->components().get<FrameGeometryMetadata>();
  const FrameGeometry* geometry = component ? component->frameGeometry() : nullptr;
  if (geometry && (geometry->isConvex() || geometry->isSector())) {
    const ImageDescriptor last = set->descriptor(set->size() - 1);
    std::unique_ptr<FrameGeometry> inImage = geometry->convertTo(CoordinateSystem::Image);
    // setFrameGeometry gets no descriptor below and then derives the output layout from the
    // geometry's own one. Giving it the last frame's layout makes that frame's spacing and height
    // the basis.
    inImage->setImgDesc(last);
    algorithm->setFrameGeometry(std::move(inImage), nullptr);
  } else if (double angle = 0.0; set->properties().getParam("rawTrapezoidAngle", angle)) {
    algorithm->setFlatGeometry(angle);
  } else {
    algorithm->setCurvedGeometry(0.0, 0.0);
  }
  return true;
}

// The input set is borrowed, not copied, so it has to outlive the converter.
ScanConversionOld::ScanConversionOld(const SharedImageSet* input) : m_input(input) {}

// Defined here because the header only forward-declares the held types, and unique_ptr needs them
// complete to delete them.
ScanConversionOld::~ScanConversionOld() {
  m_geometry.reset();
  m_converter.reset();
  m_output.reset();
}

void ScanConversionOld::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("useGPU", m_useGPU);
  p->getParam("flat", m_flat);
  p->getParam("angle", m_openingAngle);
  p->getParam("radius", m_radius);
  p->getParam("outDim", m_outputDimensions);
  // This discards a geometry taken by setFrameGeometry as well. The angle and radius read from it
  // remain unless the properties replace them, and so do the apex and the direction.
  dropGeometry();
}

void ScanConversionOld::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("useGPU", m_useGPU);
  p->setParam("flat", m_flat);
  p->setParam("angle", m_openingAngle);
  p->setParam("radius", m_radius);
  p->setParam("outDim", m_outputDimensions);
}

void ScanConversionOld::dropGeometry() {
  m_geometry.reset();
}

// Leaves m_radius as it was; only the opening angle is replaced.
void ScanConversionOld::setFlatGeometry(double openingAngle) {
  m_flat = true;
  m_openingAngle = openingAngle;
  dropGeometry();
  m_apex.reset();
  m_inverse = false;
}

void ScanConversionOld::setCurvedGeometry(double openingAngle, double radius) {
  m_flat = false;
  m_openingAngle = openingAngle;
  m_radius = radius;
  dropGeometry();
  m_apex.reset();
  m_inverse = false;
}

// Has to follow setFlatGeometry or setCurvedGeometry, as both clear the apex. The offset takes
// effect only while an apex is set.
void ScanConversionOld::setApexAndOffset(Eigen::Vector2d apex, double offset) {
  m_apex = apex;
  m_offset = offset;
}

void ScanConversionOld::setOutputDimensions(const Eigen::Vector2i& dimensions) {
  m_outputDimensions = dimensions;
  dropGeometry();
}

void ScanConversionOld::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry, const ImageDescriptor* descriptor) {
  if (!geometry)
    return;
  m_geometry = geometry->convertTo(CoordinateSystem::Image);
  m_inverse = false;
  if (const FrameGeometrySector* sector = m_geometry->asSector()) {
    m_flat = true;
    // Geometries hold half the opening angle, while this class keeps the full one: 30 degrees
    // there becomes 60 here.
    m_openingAngle = 2.0 * sector->openingAngle();
    m_radius = sector->shortRadius();
  } else if (const FrameGeometryConvex* convex = m_geometry->asConvex()) {
    m_flat = false;
    m_openingAngle = 2.0 * convex->openingAngle();
    m_radius = convex->shortRadius();
  } else {
    Log::error(kOldCategory, "Only convex and sector geometries are supported!");
    m_flat = false;
    // An opening angle of 0 marks the fan as unusable, and compute() then stops with InvalidInput.
    m_openingAngle = 0.0;
    m_radius = 0.0;
    m_outputDimensions = Eigen::Vector2i::Zero();
  }
  if (descriptor)
    m_geometry->setImgDesc(*descriptor);
  else
    updateGeometryImageDescriptor(m_geometry->imgDesc());
}

void ScanConversionOld::computeGeometryFromParameters(const ImageDescriptor& input) {
  const double depth = input.extent().y();
  const double halfAngle = m_openingAngle / 2.0;
  if (m_flat) {
    auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
    sector->setOpeningAngle(halfAngle);
    // For a flat top m_radius is the distance from the apex to the fan's corner, while the sector
    // wants the perpendicular distance to the flat edge. A radius of 20 with a half angle of 60
    // degrees gives 10.
    sector->setShortRadius(m_radius * std::cos(degreesToRadians(halfAngle)));
    sector->setLongRadius(depth + m_radius);
    sector->fitBottomCurvatureToUniformScanlines();
    m_geometry = std::move(sector);
  } else {
    auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
    convex->setOpeningAngle(halfAngle);
    convex->setShortRadius(m_radius);
    convex->setLongRadius(depth + m_radius);
    m_geometry = std::move(convex);
  }
  updateGeometryImageDescriptor(input);
}

void ScanConversionOld::updateGeometryImageDescriptor(const ImageDescriptor& input) {
  if (!m_geometry)
    return;
  const Eigen::Vector3d extent = m_geometry->bounds().extent();
  int width = m_outputDimensions.x();
  int height = m_outputDimensions.y();
  // The automatic size applies only when both dimensions are 0. It rounds up so that the fan fits:
  // 100.2 mm at 0.5 mm spacing gives 201 pixels. A flat fan keeps the input's row count.
  if (width == 0 && height == 0) {
    width = static_cast<int>(std::ceil(extent.x() / input.spacing().x()));
    height = m_flat ? input.height() : static_cast<int>(std::ceil(extent.y() / input.spacing().y()));
  }
  ImageDescriptor output(PixelType::UByte, width, height);
  // Spacing is fitted again after rounding, so the pixels cover the box exactly: 100.2 mm over 201
  // pixels is slightly less than 0.5 mm.
  output.setSpacing(Eigen::Vector3d(extent.x() / width, extent.y() / height, 1.0), true);
  m_geometry->setImgDesc(output);
  m_geometry->setOffset(Eigen::Vector2d(0.0, extent.y() / 2.0 - input.extent().y()));
}

Eigen::Vector2d ScanConversionOld::workingApex() const {
  if (m_apex)
    return *m_apex;
  // Needs a geometry unless an apex was set. Where no apex can be computed from it, its offset
  // stands in.
  return FrameGeometryUtils::apex(*m_geometry).value_or(m_geometry->offset());
}

void ScanConversionOld::compute() {
  if (!m_input || m_input->size() == 0) {
    setStatus(IncompleteInput);
    return;
  }
  if (m_openingAngle == 0.0) {
    Log::error(kOldCategory, "No fan to convert: the opening angle is 0 (give a convex or sector geometry, or "
                             "\"angle\" and \"radius\").");
    setStatus(InvalidInput);
    return;
  }
  if (m_inverse && !m_useGPU) {
    Log::error(kOldCategory, "CPU-based scan conversion converts prescan frames to fan images only; run the "
                             "inverse direction on the GPU (\"useGPU\").");
    setStatus(InvalidInput);
    return;
  }
  // The last frame sets the layout for the whole set. A geometry that is already there is kept, so
  // later runs reuse it.
  if (!m_geometry)
    computeGeometryFromParameters(m_input->descriptor(m_input->size() - 1));
  if (m_inverse && !m_geometry->imgDescPrescan().isValid()) {
    Log::error(kOldCategory, "Inverse scan conversion needs a frame geometry with a prescan image descriptor.");
    setStatus(InvalidInput);
    return;
  }
  // Built in a local variable, so m_output is replaced only once the whole set has been converted.
  auto output = m_input->clone(SharedImageSet::CloneOptions::NoFrames);
  for (int i = 0; i < m_input->size(); ++i) {
    std::shared_ptr<SharedImage> converted = compute(m_input->get(i));
    if (!converted) {
      // A set with frames missing would pass for the whole recording.
      Log::logf(Log::Error, kOldCategory, "Frame {} of {} could not be converted; nothing is handed out.", i + 1,
                m_input->size());
      m_output.reset();
      setStatus(Error);
      return;
    }
    output->add(converted);
  }
  m_output = std::move(output);
  markOutputMetadata();
  setStatus(Success);
}

void ScanConversionOld::markOutputMetadata() {
  const bool scanConverted = !m_inverse;
  for (int i = 0; i < m_output->size(); ++i)
    if (auto* m = m_output->elementwiseComponents(i).get<UltrasoundMetadata>())
      m->scanConverted = scanConverted;
  if (auto* m = m_output->components().get<UltrasoundMetadata>())
    m->scanConverted = scanConverted;
  if (auto* component = m_output->components().get<FrameGeometryMetadata>()) {
    // A clone lets the output own its geometry while the converter keeps its own. The indicator
    // position is copied from the held geometry first, because setFrameGeometry then replaces that
    // one.
    std::unique_ptr<FrameGeometry> geometry = m_geometry->clone();
    if (const FrameGeometry* held = component->frameGeometry())
      geometry->setIndicatorPos(held->indicatorPos());
    component->setFrameGeometry(std::move(geometry));
  }
}

std::shared_ptr<SharedImage> ScanConversionOld::compute(const SharedImage* frame) {
  if (!frame)
    return nullptr;
  // Applies when a frame is converted directly, without compute() having prepared the geometry;
  // this frame then sets the layout.
  if (!m_geometry)
    computeGeometryFromParameters(frame->descriptor());
  // The output has the layout of the direction's target: the fan image, or the prescan.
  const ImageDescriptor& layout = m_inverse ? m_geometry->imgDescPrescan() : m_geometry->imgDesc();
  // Exceptions from the context setup or the GPU converter end as a logged null, which compute()
  // turns into an Error status for the whole set.
  try {
    if (m_useGPU) {
      // A local context is requested only if none is current, so a caller's context is left in
      // use.
      if (!GL::ContextManager::hasCurrentContext() && !GL::ContextManager::get().ensureLocalContext())
        throw std::runtime_error("no OpenGL context: " + GL::ContextManager::get().errorMessage());
      auto gl = std::make_shared<GlImage>(layout.pixelType(), layout.width(), layout.height(), 1, layout.channels());
      gl->setSpacing(layout.spacing(), layout.isMetric());
      auto out = std::make_shared<SharedImage>(gl);
      // The input's GL copy is a cache of the same pixels.
      compute(const_cast<SharedImage*>(frame)->gl(), *gl);
      out->setDirtyGl();
      return out;
    }
    const MemImage* in = frame->mem();
    if (in->descriptor().pixelType() != PixelType::UByte) {
      Log::error(kOldCategory, "Only unsigned 8-bit images are supported for CPU-based scan conversion.");
      return nullptr;
    }
    std::unique_ptr<MemImage> pixels = MemImage::create(layout);
    if (!pixels)
      return nullptr;
    compute(in, *pixels);
    auto out = std::make_shared<SharedImage>(std::move(pixels));
    out->setDirtyMem();
    return out;
  } catch (const std::exception& e) {
    Log::error(kOldCategory, std::string("Scan conversion of a frame failed: ") + e.what());
    return nullptr;
  }
}

void ScanConversionOld::compute(const GlImage* in, GlImage& out) {
  if (!in)
    return;
  double radius = m_radius;
  const double halfAngleRad = degreesToRadians(m_openingAngle / 2.0);
  // Takes the corner radius from the frame's width, which is the chord of the flat top: 40 mm with
  // a half angle of 30 degrees gives 40 / (2 * 0.5) = 40 mm. m_radius is not used in this case.
  if (m_flat && !m_inverse)
    radius = in->descriptor().extent().x() / (2.0 * std::sin(halfAngleRad));
  // Created on first use and kept for later frames. The parameters are set again per frame because
  // the radius can depend on the frame.
  if (!m_converter)
    m_converter = std::make_unique<GlPolarToCartesian>();
  m_converter->setParam(static_cast<float>(m_openingAngle), static_cast<float>(radius),
                        m_apex ? static_cast<float>(m_offset) : 0.0f);
  m_converter->setApex(workingApex());
  m_converter->setFlipYInput(false);
  m_converter->setFlat(m_flat);
  m_converter->setInverse(m_inverse);
  // Label sets get mode 0; anything else, including a converter without an input set, gets mode 1.
  m_converter->setInterpolationMode(m_input && m_input->modality() == Data::Modality::Label ? 0 : 1);
  m_converter->compute(*in, out);
}

// Needs a geometry to be present already, because it is dereferenced without a check. The pixel
// types are checked first since the casts below rely on them.
void ScanConversionOld::compute(const MemImage* in, MemImage& out) {
  if (!in || in->descriptor().pixelType() != PixelType::UByte || out.descriptor().pixelType() != PixelType::UByte)
    return;
  const auto& input = static_cast<const TypedImage<uint8_t>&>(*in);
  auto& output = static_cast<TypedImage<uint8_t>&>(out);
  const Eigen::Vector2d apex = workingApex();
  const FrameGeometrySector* sector = m_geometry->asSector();
  const double shortRadius = sector ? sector->shortRadius() : 0.0;
  const double halfAngle = degreesToRadians(m_openingAngle / 2.0);
  // Beams are spread evenly over the full opening angle: 128 columns over 60 degrees put the
  // central ray at b = 30 * 128 / 60 = 64.
  const double beamsPerRadian = input.width() / degreesToRadians(m_openingAngle);
  const double samplesPerMm = 1.0 / input.descriptor().spacing().y();
  const Eigen::Vector2d spacing = out.descriptor().spacing().head<2>();
  const Eigen::Vector2d halfSize(out.descriptor().width() / 2.0, out.descriptor().height() / 2.0);
  const int width = out.descriptor().width();
  const int height = out.descriptor().height();
  // Bilinear between the input's pixel centres, edges repeated.
  const VolumeSampler sampler(input.width(), input.height(), 1, VolumeSampler::Border::clamp());
  const auto read = [&](int x, int y, int) { return double(input.at(x, y)); };
  // Each thread writes its own rows; all read the input and the constants.
  forEachRowInParallel(height, [&](int i) {
    for (int j = 0; j < width; ++j) {
      // Pixel centre in millimetres from the image centre, then relative to the apex. With 200
      // columns of 0.5 mm, column 0 lies at (0 - 100 + 0.5) * 0.5 = -49.75 mm.
      const Eigen::Vector2d p = spacing.cwiseProduct(Eigen::Vector2d(j, i) - halfSize + Eigen::Vector2d(0.5, 0.5)) - apex;
      const double d = p.norm();
      // A ray at angle a meets the flat top at shortRadius / cos(a), so 10 mm becomes 20 mm at 60
      // degrees, capped at m_radius. The argument order matters: exactly at the apex the quotient
      // is NaN, and std::min then returns its first argument.
      const double start = m_flat ? std::min(m_radius, d * shortRadius / p.y()) : m_radius;
      const double s = samplesPerMm * (d - start);
      const double b = (std::atan2(p.x(), p.y()) + halfAngle) * beamsPerRadian;
      double value = 0.0;
      // b and s count from the outer edges of the input, so the full width and height are valid.
      // Pixels outside the fan keep 0.
      if (b >= 0.0 && b <= input.width() && s >= 0.0 && s <= input.height())
        value = sampler.sample(b - 0.5, s - 0.5, 0.0, read);
      // The fraction is cut off, not rounded: 127.9 is stored as 127. Interpolating between bytes
      // cannot leave 0 to 255, so the cast does not overflow.
      output.at(j, i) = static_cast<uint8_t>(value);
    }
  });
}

OwningDataList ScanConversionOld::takeOutput() {
  OwningDataList list;
  // Moving the set out means a second call returns an empty list until compute() succeeds again.
  if (m_output)
    list.add(std::move(m_output));
  return list;
}

std::string ScanConversionOld::dataHandedOut() const {
  return "the scan-converted frames";
}

}  // namespace Velkaron::US
