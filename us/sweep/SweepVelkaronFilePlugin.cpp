#include "us/sweep/SweepVelkaronFilePlugin.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentList.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <typeinfo>

namespace Velkaron::US {

namespace {

constexpr const char* kFrameGeometryId = "FrameGeometryMetadata";
constexpr const char* kUltrasoundMetadataId = "UltrasoundMetadata";
constexpr const char* kVendorMetadataId = "CephasonicsMetadata";

bool isAcceptedType(unsigned int type) {
  return type == 28 || type == 92 || type == 284 || type == 348;
}

/// The first component of exactly FrameGeometryMetadata's class in `list` that holds a
/// geometry (or, with `requireGeometry` false, the first one at all).
const FrameGeometryMetadata* findGeometryComponent(const DataComponentList& list, bool requireGeometry) {
  for (const DataComponent* c : list.all()) {
    if (typeid(*c) != typeid(FrameGeometryMetadata))
      continue;
    const auto* m = static_cast<const FrameGeometryMetadata*>(c);
    if (!requireGeometry || m->frameGeometry())
      return m;
  }
  return nullptr;
}

bool hasStoredGeometry(const UltrasoundSweep& sweep) {
  const FrameGeometryMetadata* m = findGeometryComponent(sweep.components(), false);
  return m && m->frameGeometry();
}

}  // namespace

SweepVelkaronFilePlugin::SweepVelkaronFilePlugin() = default;
SweepVelkaronFilePlugin::~SweepVelkaronFilePlugin() = default;

std::unique_ptr<Data> SweepVelkaronFilePlugin::loadInstance(unsigned int type, unsigned int n) {
  if (n == 0 || !isAcceptedType(type))
    return nullptr;
  setBlockType(type);
  auto sweep = std::make_unique<UltrasoundSweep>();
  // Whether the frames run top-down is decided by the block (or its legacy header), not by
  // a default of the new sweep.
  sweep->properties().removeParam("topDown");
  return sweep;
}

unsigned int SweepVelkaronFilePlugin::saveType(const Data* d) {
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(d);
  if (!sweep)
    return 0;
  const unsigned int type = sweep->hasTimestamps() ? (kBlockType | kTimestampsBit) : kBlockType;
  setBlockType(type);
  return type;
}

int SweepVelkaronFilePlugin::save(Data* d, std::ostream& out, Progress* progress) {
  auto* sweep = dynamic_cast<UltrasoundSweep*>(d);
  if (!sweep)
    return 1;
  // The geometry is stored as a component; the header only says that there is none.
  m_legacyGeometry.fields = {0, 0, 0, 0};
  m_legacyGeometry.geometry = kNoLegacyGeometry;
  saveTrackingSequencesAndMeta(sweep, out, progress);
  return 0;
}

int SweepVelkaronFilePlugin::load(unsigned int type, Data* d, std::istream& in, Progress* progress) {
  auto* set = dynamic_cast<UltrasoundSweep*>(d);
  // Entries are keyed by address: anything left by an earlier load that failed half-way
  // must not be taken for this sweep's.
  m_legacyGeometries.erase(set);
  m_legacyAngleFlags.erase(set);
  if (!loadTrackingSequencesAndMeta(set, type, in, progress))
    return 1;

  const LegacyGeometryHeader& h = m_legacyGeometry;
  int geometry = 0;
  if (h.geometry <= 0)
    geometry = 2;
  else if (h.geometry <= 99)
    geometry = 0;
  else if (h.geometry <= 103)
    geometry = h.geometry - 100;
  else
    return 0;  // no legacy geometry

  auto legacy = std::make_unique<Properties>(kLegacyGeometryName);
  legacy->setParam("geometry", geometry);
  legacy->setParam("centerX", h.centerX);
  legacy->setParam("centerY", h.centerY);
  legacy->setParam("length1", h.length1);
  legacy->setParam("length2", h.length2);
  legacy->setParam("angle", std::abs(h.angle));
  legacy->setParam("bottomCurvature", h.bottomCurvature);

  m_legacyAngleFlags[set] = h.angle >= 0.0;
  if (geometry == 0 && std::abs(h.centerY - h.reference) < 1e-10)
    set->properties().setParam("topDown", true);
  m_legacyGeometries[set] = std::move(legacy);
  return 0;
}

void SweepVelkaronFilePlugin::migrateComponentBlock(Properties& q) {
  if (q.subProperties(kFrameGeometryId))
    return;
  if (const Properties* vendor = q.subProperties(kVendorMetadataId)) {
    const Properties source = *vendor;
    auto metadata = std::make_unique<Properties>(source);
    metadata->setName(kUltrasoundMetadataId);
    q.addSubProperties(std::move(metadata));
    auto geometry = std::make_unique<Properties>(source);
    geometry->setName(kFrameGeometryId);
    q.addSubProperties(std::move(geometry));
  } else if (const Properties* metadata = q.subProperties(kUltrasoundMetadataId)) {
    auto geometry = std::make_unique<Properties>(*metadata);
    geometry->setName(kFrameGeometryId);
    q.addSubProperties(std::move(geometry));
  }
}

bool SweepVelkaronFilePlugin::loadCustomProperties(Data* d, Properties* p) {
  if (p) {
    migrateComponentBlock(*p);
    Properties* list =
      p->name() == kElementwiseComponentsName ? p : p->subProperties(kElementwiseComponentsName);
    if (list)
      for (const auto& frame : list->allSubProperties())
        migrateComponentBlock(*frame);
  }
  const bool result = TrackedImageSetVelkaronFilePlugin::loadCustomProperties(d, p);

  auto* sweep = dynamic_cast<UltrasoundSweep*>(d);
  if (!sweep)
    return result;

  if (sweep->get(-1)) {
    const ImageDescriptor desc = sweep->descriptor(-1);
    std::unique_ptr<FrameGeometry> g;
    bool fromFrame = false;
    if (const FrameGeometryMetadata* m = findGeometryComponent(sweep->components(), false); m && m->frameGeometry())
      g = m->frameGeometry()->clone();
    else if (const FrameGeometryMetadata* f = findGeometryComponent(sweep->elementwiseComponents(0), true)) {
      g = f->frameGeometry()->clone();
      fromFrame = true;
    }

    if (g) {
      if (const FrameGeometryLinear* linear = g->asLinear(); linear && linear->width() == 0.0) {
        // An empty rectangle was how older writers said "the whole image".
        const auto indicator = g->indicatorPos();
        g = FrameGeometryUtils::entireImage(desc)->convertTo(CoordinateSystem::Image);
        g->setIndicatorPos(indicator);
        fromFrame = true;
      }
      // Prescan frames are described by the prescan descriptor; the fan's stays as stored.
      // Frames that have the prescan layout's size and not the fan's are prescan frames whose
      // metadata does not say so: the fan image size stays too, so that scan conversion can
      // tell (and refuse) the direction their metadata asks for.
      const UltrasoundMetadata* metadata = sweep->components().get<UltrasoundMetadata>();
      constexpr auto size = ImageDescriptor::Comparison::Size;
      const bool prescanSized = desc.isApprox(g->imgDescPrescan(), size) && !desc.isApprox(g->imgDesc(), size);
      const bool prescanFrames = (metadata && !metadata->scanConverted) || (!fromFrame && prescanSized);
      if (fromFrame || !((prescanFrames ? g->imgDescPrescan() : g->imgDesc()) == desc)) {
        if (!prescanFrames)
          g->setImgDesc(desc);
        sweep->setFrameGeometry(std::move(g));
      }
    } else if (auto it = m_legacyGeometries.find(sweep); it != m_legacyGeometries.end()) {
      std::unique_ptr<FrameGeometry> legacy = FrameGeometryUtils::fromUltrasoundGeometryProperties(*it->second, desc);
      // Refused as the stored components' geometries are (FrameGeometryMetadata::configure).
      if (legacy)
        if (const std::string problem = legacy->nonFiniteValue(); !problem.empty()) {
          m_legacyGeometries.erase(it);
          throw std::runtime_error("the geometry of the image-set header is refused: " + problem);
        }
      sweep->setFrameGeometry(std::move(legacy));
    }
  }

  // A sweep without frames and without a stored geometry has no geometry to correct (and
  // asking for one would fail), so it loads as it was saved.
  if (sweep->size() > 0 || hasStoredGeometry(*sweep)) {
    const FrameGeometry& current = sweep->frameGeometry();
    if (current.coordinateSystem() == CoordinateSystem::Pixels) {
      if (auto it = m_legacyAngleFlags.find(sweep); it != m_legacyAngleFlags.end()) {
        const bool angleGiven = it->second;
        m_legacyAngleFlags.erase(it);
        // Old headers meant the opening angle in millimetres, not in pixels.
        std::optional<double> angle;
        if (const FrameGeometryConvex* convex = current.asConvex())
          angle = convex->openingAngle();
        else if (const FrameGeometrySector* sector = current.asSector())
          angle = sector->openingAngle();
        if (angleGiven && angle) {
          std::unique_ptr<FrameGeometry> h = current.convertTo(CoordinateSystem::Image);
          if (FrameGeometryConvex* convex = h->asConvex())
            convex->setOpeningAngle(*angle);
          else if (FrameGeometrySector* sector = h->asSector())
            sector->setOpeningAngle(*angle);
          sweep->setFrameGeometry(h->convertTo(CoordinateSystem::Pixels));
        }
      }
    }
  }

  for (int i = 0; i < sweep->size(); ++i)
    sweep->elementwiseComponents(i).erase<FrameGeometryMetadata>();
  m_legacyGeometries.erase(sweep);
  return result;
}

void SweepVelkaronFilePlugin::applyFlipToEnsureConsistency(Data* d) {
  auto* sweep = dynamic_cast<UltrasoundSweep*>(d);
  if (!sweep)
    return;
  TrackedImageSetVelkaronFilePlugin::applyFlipToEnsureConsistency(d);
  if (sweep->size() == 0 && !hasStoredGeometry(*sweep))
    return;
  std::unique_ptr<FrameGeometry> g = sweep->frameGeometry(CoordinateSystem::Image);
  g->setTopDown(!g->isTopDown());
  g->setOffset({g->offset().x(), -g->offset().y()});
  sweep->setFrameGeometry(std::move(g));
}

}  // namespace Velkaron::US
