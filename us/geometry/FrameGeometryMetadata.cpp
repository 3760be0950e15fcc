/*
 * Holds one optional frame geometry for an image set, reads and writes it as a property block, and
 * tells listeners when it is replaced through a setter. Reading picks the legacy or the current
 * layout, then checks the result for non-finite numbers before anything is stored. Copying goes
 * through the geometry's virtual clone(), so the concrete kind of fan survives and no two
 * components share one.
 */
#include "us/geometry/FrameGeometryMetadata.h"

#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/ConversionUtils.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron::US {

namespace {

/// Why a stored geometry is refused, read or written alike: as the file's tracking numbers
/// are, a fan that is not finite places no pixel.
std::string refusal(const FrameGeometry* geometry) {
  // No geometry counts as no problem, so configure can go on to clear the held one.
  const std::string problem = geometry ? geometry->nonFiniteValue() : std::string();
  return problem.empty() ? problem : "the frame geometry is refused: " + problem;
}

}  // namespace

FrameGeometryMetadata::FrameGeometryMetadata() = default;

FrameGeometryMetadata::FrameGeometryMetadata(const FrameGeometryMetadata& other)
    : DataComponent(other), m_frameGeometry(other.m_frameGeometry ? other.m_frameGeometry->clone() : nullptr) {}

FrameGeometryMetadata& FrameGeometryMetadata::operator=(const FrameGeometryMetadata& other) {
  // Assignment does not emit signalGeometryChanged.
  if (this != &other)
    m_frameGeometry = other.m_frameGeometry ? other.m_frameGeometry->clone() : nullptr;
  return *this;
}

FrameGeometryMetadata::~FrameGeometryMetadata() = default;

bool FrameGeometryMetadata::operator==(const FrameGeometryMetadata& other) const {
  // Settles the cases with a missing geometry first, because the comparison below dereferences
  // both pointers.
  if (!m_frameGeometry || !other.m_frameGeometry)
    return !m_frameGeometry && !other.m_frameGeometry;
  return *m_frameGeometry == *other.m_frameGeometry;
}

void FrameGeometryMetadata::configure(const Properties* p) {
  if (!p)
    return;
  int legacyKind = 0;
  // legacyKind only serves to probe for the key; its value is not used here.
  std::unique_ptr<FrameGeometry> geometry = p->getParam("geometry", legacyKind)
                                                ? ConversionUtils::createFromLegacyMetadataProperties(p)
                                                : ConversionUtils::createFromProperties(p);
  // Must come before the assignment: a throw here leaves the previous geometry in place.
  if (const std::string problem = refusal(geometry.get()); !problem.empty())
    throw std::runtime_error(problem);
  m_frameGeometry = std::move(geometry);
}

std::string FrameGeometryMetadata::storedValueProblem() const { return refusal(m_frameGeometry.get()); }

void FrameGeometryMetadata::declareBlock(Properties& declarations) {
  // The namespace is spelled out because the plain name would find this static member instead of
  // the free function.
  Properties& block = Velkaron::declareBlock(
    declarations, "frameGeometry",
    fmt::format("{}: 'the frame geometry of sweep files: a block per kind of fan, or the older flat keys; its "
                "reader refuses numbers that are not finite'",
                kKeysOfAttribute));
  block.setAttribute("description", blockDescription);
}

void FrameGeometryMetadata::declareOlderBlock(Properties& declarations) {
  Velkaron::declareBlock(declarations, "Geometry",
                         fmt::format("description: 'the older ultrasound-geometry block, the fan in pixels of the "
                                     "frames; read in the place of frameGeometry', {}: 'the older geometry block "
                                     "of sweep files'",
                                     kKeysOfAttribute));
}

void FrameGeometryMetadata::configuration(Properties* p) const {
  if (p && m_frameGeometry)
    ConversionUtils::writeToProperties(*m_frameGeometry, p);
}

std::unique_ptr<DataComponent> FrameGeometryMetadata::clone() const {
  return std::make_unique<FrameGeometryMetadata>(*this);
}

void FrameGeometryMetadata::setFrameGeometry(const FrameGeometry& geometry) {
  // The copy is made before the old geometry is destroyed, so passing the component's own geometry
  // works. Neither setter checks for finite numbers; storedValueProblem reports them.
  m_frameGeometry = geometry.clone();
  signalGeometryChanged.emitSignal(this);
}

void FrameGeometryMetadata::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry) {
  m_frameGeometry = std::move(geometry);
  // Tests the member, since the parameter is null after the move. Listeners already see the new
  // geometry.
  if (m_frameGeometry)
    signalGeometryChanged.emitSignal(this);
}

bool hasFrameGeometryMetadata(const SharedImageSet& set) {
  return set.components().get<FrameGeometryMetadata>() != nullptr;
}

// The component stays owned by the set, and a const set still yields a modifiable reference.
FrameGeometryMetadata& getFrameGeometryMetadata(const SharedImageSet& set) {
  FrameGeometryMetadata* component = set.components().get<FrameGeometryMetadata>();
  if (!component)
    throw std::runtime_error("getFrameGeometryMetadata was called with null data component");
  return *component;
}

}  // namespace Velkaron::US
