/*
 * Decides which pixels of an image lie inside an ultrasound fan, on the CPU by asking the geometry
 * about a pixel centre and on the GPU by passing the fan's numbers to a GLSL include. The
 * constructors and configure convert the geometry to image coordinates before storing it, so the
 * reading methods work in millimetres without converting again. Image size and spacing come from
 * the geometry's own descriptor. The constructors refuse unsupported kinds but configure does not,
 * so setIncludeArguments has to cope with a kind it cannot describe.
 */
#include "us/geometry/FanMask.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/SharedImage.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"

#include <stdexcept>

namespace Velkaron::US {

namespace {

constexpr const char* unsupportedKind = "FanMask: FrameGeometry type not supported";

// The descriptor test matters even after a conversion: convertTo throws for an invalid descriptor
// only when it has to convert, and merely clones a geometry that is already in image coordinates.
void checkGeometry(const FrameGeometry& geometry) {
  if (!geometry.imgDesc().isValid())
    throw std::runtime_error("FanMask: FrameGeometry must contain a valid image descriptor");
  if (!geometry.isLinear() && !geometry.isSector() && !geometry.isConvex() && !geometry.isCircular())
    throw std::runtime_error(unsupportedKind);
}

float radians(double degrees) {
  return static_cast<float>(degreesToRadians(degrees));
}

}  // namespace

FanMask::FanMask(const FrameGeometry& geometry)
    : GlMask("VelkaronUS/FanMask.glh"), m_geometry(geometry.convertTo(CoordinateSystem::Image)) {
  checkGeometry(*m_geometry);
}

FanMask::FanMask(std::unique_ptr<FrameGeometry> geometry) : GlMask("VelkaronUS/FanMask.glh") {
  if (!geometry)
    throw std::runtime_error("FanMask: FrameGeometry must not be nullptr");
  checkGeometry(*geometry);
  // Ownership passes on without a copy when the system already fits; otherwise the converted copy
  // is kept and the argument is destroyed on return.
  m_geometry = geometry->coordinateSystem() == CoordinateSystem::Image ? std::move(geometry)
                                                                       : geometry->convertTo(CoordinateSystem::Image);
}

FanMask::~FanMask() = default;

void FanMask::configure(const Properties* p) {
  if (!p)
    return;
  FrameGeometryMetadata metadata;
  const Properties* geometryBlock = p->subProperties("Geometry");
  metadata.configure(geometryBlock ? geometryBlock : p);
  ImageDescriptor descriptor;
  descriptor.configure(p);
  // A block without a geometry must not leave the mask without one: every other operation
  // relies on it.
  if (!metadata.frameGeometry())
    throw std::runtime_error("FanMask::configure: the properties describe no FrameGeometry");
  std::unique_ptr<FrameGeometry> geometry = metadata.frameGeometry()->clone();
  // The descriptor must be in place before convertTo, which takes image size and spacing from it,
  // and it replaces whatever descriptor the geometry block brought along. The member is assigned
  // last, so an exception on the way keeps the old geometry.
  geometry->setImgDesc(descriptor);
  m_geometry = geometry->convertTo(CoordinateSystem::Image);
}

void FanMask::configuration(Properties* p) const {
  if (!p)
    return;
  FrameGeometryMetadata metadata;
  metadata.setFrameGeometry(*m_geometry);
  metadata.configuration(p);
  m_geometry->imgDesc().configuration(p);
}

uint8_t FanMask::maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f&) const {
  const ImageDescriptor& d = m_geometry->imgDesc();
  // The half pixel moves from the pixel's index to its centre relative to the image centre. With
  // width 4 and spacing 0.5, pixel 0 gives 0.5 * (0 - 2 + 0.5) = -0.75 mm and pixel 3 gives +0.75
  // mm.
  const Eigen::Vector2d centre(d.spacing().x() * (pixel.x() - d.width() / 2.0 + 0.5),
                               d.spacing().y() * (pixel.y() - d.height() / 2.0 + 0.5));
  return m_geometry->contains(centre) ? 1 : 0;
}

bool FanMask::isCompatible(const SharedImage* image) const {
  using C = ImageDescriptor::Comparison;
  return image &&
         m_geometry->imgDesc().isApprox(image->descriptor(), Flags(C::Size) | C::Spacing | C::Metric | C::Slices);
}

int FanMask::setIncludeArguments(GL::Program& program, const std::string& prefix, int) const {
  const FrameGeometry& g = *m_geometry;
  const ImageDescriptor& d = g.imgDesc();
  program.setArgument(prefix + "FanOffset", g.offset());
  program.setArgument(prefix + "FanTopDownSwitch", g.isTopDown() ? 1 : -1);
  program.setArgument(prefix + "ImageSize",
                      Eigen::Vector2f(static_cast<float>(d.width()), static_cast<float>(d.height())));
  program.setArgument(prefix + "Spacing", d.spacing());

  int kind = 0;
  float angle = 0.0f;
  Eigen::Vector2d length;
  float curvature = 0.0f;
  if (const FrameGeometryLinear* linear = g.asLinear()) {
    kind = 0;
    angle = radians(linear->steeringAngle());
    length = {linear->width(), linear->depth()};
  } else if (const FrameGeometrySector* sector = g.asSector()) {
    kind = 1;
    angle = radians(sector->openingAngle());
    length = {sector->shortRadius(), sector->longRadius()};
    curvature = static_cast<float>(sector->bottomCurvature());
  } else if (const FrameGeometryConvex* convex = g.asConvex()) {
    kind = 2;
    angle = radians(convex->openingAngle());
    length = {convex->shortRadius(), convex->longRadius()};
  } else if (const FrameGeometryCircular* circular = g.asCircular()) {
    kind = 3;
    length = {circular->shortRadius(), circular->longRadius()};
  } else {
    // Reachable after configure has taken in a steered convex fan. The kind-specific uniforms
    // below are then left unset.
    Log::log(Log::Error, "", unsupportedKind);
    return 0;
  }
  program.setArgument(prefix + "FanGeometry", kind);
  program.setArgument(prefix + "FanAngle", angle);
  program.setArgument(prefix + "FanLength", length);
  program.setArgument(prefix + "SectorBottomCurvature", curvature);
  return 0;
}

}  // namespace Velkaron::US
