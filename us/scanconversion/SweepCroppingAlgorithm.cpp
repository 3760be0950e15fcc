/*
 * Crops, bins and flips the frames of image sets and corrects the poses or calibration, the frame
 * geometry and the orientation to match. compute checks the parameters against the sets, has
 * planFor gather what each set will get in a SetPlan, and applies the plans in a second loop once
 * they are all ready. With createNew the plans refer to clones, which compute holds locally and
 * moves to m_outputs on success, where takeOutput collects them. checkParameters and planFor must
 * derive the remaining size in the same way, or a plan could ask for an empty frame.
 */
#include "us/scanconversion/SweepCroppingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <fmt/format.h>

#include <exception>
#include <optional>

namespace Velkaron::US {

namespace {

/// Pixels of a frame of `size` after binning by `b`: a partial block is a pixel of its own.
Eigen::Vector2i binnedSize(const Eigen::Vector2i& size, const Eigen::Vector2i& b) {
  // Rounds up: 101 pixels in blocks of 2 give (101 + 1) / 2 = 51. The division needs a binning of
  // at least 1, which compute checks first.
  return {(size.x() + b.x() - 1) / b.x(), (size.y() + b.y() - 1) / b.y()};
}

/// The fan mask of the adapted geometry; none for kinds without one (steered convex).
std::shared_ptr<const Mask> fanMaskOf(const FrameGeometry& geometry) {
  // Only std::runtime_error means "no mask" here. Other exceptions pass through to compute, which
  // then gives up before changing a set.
  try {
    return std::make_shared<FanMask>(geometry);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

}  // namespace

/// Everything one set will get, computed without touching it.
struct SweepCroppingAlgorithm::SetPlan {
  // Not owned: the input itself or, with createNew, its clone, which compute keeps alive while the
  // plan is in use.
  SharedImageSet* source = nullptr;
  // One per frame of the source, in the same order, since compute pairs them by index.
  std::vector<std::shared_ptr<SharedImage>> frames;
  // Takes millimetres of the new image to millimetres of the old one, so it is multiplied onto a
  // pose or calibration from the right.
  Eigen::Matrix4d newImageToOld = Eigen::Matrix4d::Identity();
  std::unique_ptr<FrameGeometry> geometry;  // null when the set has no geometry component
  std::optional<bool> topDown;              // written when flipping
  std::shared_ptr<const Mask> fanMask;      // for frames that had a fan mask
};

bool SweepCroppingAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  std::vector<SharedImageSet*> sets;
  for (SharedImageSet* set : data.getAll<SharedImageSet>())
    if (hasFrameGeometryMetadata(*set))
      sets.push_back(set);
  // The counts differ as soon as the list holds anything other than sets with a frame geometry, so
  // mixed data is refused.
  if (sets.empty() || sets.size() != data.size())
    return false;
  // A null `out` only asks whether the data fits.
  if (out)
    *out = new SweepCroppingAlgorithm(sets);
  return true;
}

SweepCroppingAlgorithm::SweepCroppingAlgorithm(SharedImageSet& set) : m_inputs{&set} {}
SweepCroppingAlgorithm::SweepCroppingAlgorithm(const std::vector<SharedImageSet*>& sets) : m_inputs(sets) {}
SweepCroppingAlgorithm::~SweepCroppingAlgorithm() = default;

void SweepCroppingAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  // Values are taken over unchecked; compute refuses the ones it cannot use.
  p->getParam("cropLower", m_cropLower);
  p->getParam("cropUpper", m_cropUpper);
  p->getParam("binning", m_binning);
  p->getParam("flip", m_flip);
  p->getParam("createNew", m_createNew);
}

void SweepCroppingAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("cropLower", m_cropLower);
  p->setParam("cropUpper", m_cropUpper);
  p->setParam("binning", m_binning);
  p->setParam("flip", m_flip);
  p->setParam("createNew", m_createNew);
  const std::pair<const char*, AttributeList> texts[] = {
    {"cropLower", {{"label", "Crop lower"}, {"description", "pixels removed at the left and at the top"}}},
    {"cropUpper", {{"label", "Crop upper"}, {"description", "pixels removed at the right and at the bottom"}}},
    {"binning", {{"label", "Binning"}, {"description", "blocks of pixels (x y) averaged into one"}}},
    {"flip", {{"label", "Flip"}, {"description", "turn the frames upside down"}}},
    {"createNew", {{"label", "Create new"}, {"description", "hand out cropped copies and leave the inputs as they are"}}},
  };
  for (const auto& [key, attributes] : texts)
    p->setParamAttributes(key, attributes);
}

Geometry::AlignedBox SweepCroppingAlgorithm::cropBounds(const FrameGeometry& geometry) {
  const std::unique_ptr<FrameGeometry> inImage = geometry.convertTo(CoordinateSystem::Image);
  const Geometry::AlignedBox box = inImage->bounds();
  const ImageDescriptor& desc = inImage->imgDesc();
  // Image coordinates have their origin at the image centre, while pixel coordinates count from
  // the first pixel's centre. For 100 pixels of 0.5 mm, x = -25 gives -50 - 0.5 + 50 = -0.5, the
  // outer edge of the first pixel.
  auto toPixels = [&desc](const Eigen::Vector3d& p) {
    return Eigen::Vector3d(p.cwiseQuotient(desc.spacing()) - Eigen::Vector3d::Constant(0.5) +
                           desc.dimensions().cast<double>() / 2.0);
  };
  return Geometry::AlignedBox(toPixels(box.min()), toPixels(box.max()));
}

bool SweepCroppingAlgorithm::checkParameters(const Eigen::Vector2i& size) const {
  const Eigen::Vector2i binned = binnedSize(size, m_binning);
  // Integer division drops the remainder: a margin of 5 with a binning of 2 removes 2 binned
  // pixels, which is 4 input pixels.
  const Eigen::Vector2i lower = m_cropLower.cwiseQuotient(m_binning);
  const Eigen::Vector2i upper = m_cropUpper.cwiseQuotient(m_binning);
  const Eigen::Vector2i remaining = binned - lower - upper;
  if (remaining.x() >= 1 && remaining.y() >= 1)
    return true;
  Log::logf(Log::Error, "",
            "Sweep cropping: margins lower ({}, {}) and upper ({}, {}) leave no pixel of frames of {} x {} "
            "(binned {} x {}); nothing was changed",
            m_cropLower.x(), m_cropLower.y(), m_cropUpper.x(), m_cropUpper.y(), size.x(), size.y(), binned.x(),
            binned.y());
  return false;
}

// Expects at least one frame and parameters that compute has checked, because it divides by the
// binning and reads the first planned frame. Results go into the plan, and the set keeps its own
// frames and geometry until compute applies it.
SweepCroppingAlgorithm::SetPlan SweepCroppingAlgorithm::planFor(SharedImageSet& set) const {
  SetPlan plan;
  plan.source = &set;
  const Eigen::Vector2i b = m_binning;
  const Eigen::Vector2i lower = m_cropLower.cwiseQuotient(b);
  const Eigen::Vector2i upper = m_cropUpper.cwiseQuotient(b);
  const bool binning = b.x() > 1 || b.y() > 1;
  const bool cropping = (lower.array() != 0).any() || (upper.array() != 0).any();
  const ImageDescriptor old = set.descriptor(-1);
  const Eigen::Vector2i oldSize(old.width(), old.height());
  const Eigen::Vector2i binned = binning ? binnedSize(oldSize, b) : oldSize;
  const Eigen::Vector2i newSize = binned - lower - upper;

  for (int i = 0; i < set.size(); ++i) {
    const SharedImage& frame = *set.get(i);
    // Both branches yield a separate image, so the crop and the flip below do not touch the set's
    // own pixels.
    std::unique_ptr<MemImage> pixels =
      binning ? ImageProcessing::createDownsampled(*frame.mem(), b.x(), b.y(), 1, true, 1) : frame.mem()->clone();
    // Cropping follows binning because the margins count binned pixels, and precedes the flip so
    // that "lower" still means the top rows of the input.
    if (cropping)
      pixels = ImageProcessing::createCropped(*pixels, Eigen::Vector3i(newSize.x(), newSize.y(), 1),
                                              Eigen::Vector3i(lower.x(), lower.y(), 0));
    if (m_flip)
      ImageProcessing::computeFlipped(*pixels, 1);
    auto processed = std::make_shared<SharedImage>(std::move(pixels));
    processed->setName(frame.name());
    // The old pose is carried over as it is; compute corrects it when no tracking sequence places
    // the frames.
    processed->setMatrix(frame.matrix());
    plan.frames.push_back(std::move(processed));
  }

  // Where the new image centre lies in the old image's millimetres: the binned grid's centre
  // moves by half the partial block, the crop by half the difference of the margins.
  const Eigen::Vector2d oldSpacing = old.spacing().head<2>();
  const Eigen::Vector2d newSpacing = plan.frames.front()->descriptor().spacing().head<2>();
  // Binning 101 pixels of 1 mm by 2 covers 51 * 2 = 102 pixels, so the centre moves 0.5 mm to the
  // right. Removing 4 binned pixels of 2 mm on the left alone moves it by 0.5 * 2 * 4 = 4 mm.
  const Eigen::Vector2d t = 0.5 * oldSpacing.cwiseProduct((binned.cwiseProduct(b) - oldSize).cast<double>()) +
                            0.5 * newSpacing.cwiseProduct((lower - upper).cast<double>());
  plan.newImageToOld.block<2, 1>(0, 3) = t;
  const bool topDown = set.properties().param<bool>("topDown", false);
  if (m_flip) {
    // Negating both y and z is a half turn about the x axis, so the matrix stays a rotation rather
    // than a mirroring. The translation set above is in the old image's axes and applies after the
    // turn, so it needs no change of sign.
    plan.newImageToOld.diagonal() << 1.0, -1.0, -1.0, 1.0;
    plan.topDown = !topDown;
  }

  if (hasFrameGeometryMetadata(set)) {
    const FrameGeometry* held = getFrameGeometryMetadata(set).frameGeometry();
    std::unique_ptr<FrameGeometry> g =
      held ? held->convertTo(CoordinateSystem::Pixels) : FrameGeometryUtils::entireImage(old);
    FrameGeometryUtils::scaleLengthParameters(*g, b.cast<double>());
    // Pixel coordinates count from the first pixel's centre: binning moves that centre by half
    // a block less one old pixel.
    const Eigen::Vector2d centreShift = 0.5 * b.cast<double>().cwiseInverse() - Eigen::Vector2d::Constant(0.5);
    g->setOffset(g->offset() + centreShift - lower.cast<double>());
    if (m_flip) {
      // Row r becomes row height - 1 - r, so in 100 rows row 0 becomes 99. This uses the cropped
      // height and must therefore follow the offset correction above.
      g->setOffset(Eigen::Vector2d(g->offset().x(), newSize.y() - 1 - g->offset().y()));
      g->setTopDown(!g->isTopDown());
    }
    g->setImgDesc(plan.frames.front()->descriptor());
    // Built once the geometry is final, and before g is moved into the plan and left null.
    plan.fanMask = fanMaskOf(*g);
    plan.geometry = std::move(g);
  }
  return plan;
}

void SweepCroppingAlgorithm::compute() {
  setStatus(-1);
  // Drops copies of an earlier run that were not collected, so a failed run leaves nothing to
  // take.
  m_outputs.clear();
  if ((m_cropLower.array() == 0).all() && (m_cropUpper.array() == 0).all() && m_binning == Eigen::Vector2i::Ones() &&
      !m_flip) {
    Log::error("", "Either the cropping must be different than zero, or the binning must be greater than one, or "
                   "flip true");
    setStatus(InvalidInput);
    return;
  }
  // Must come before checkParameters, which divides by the binning.
  if ((m_binning.array() < 1).any() || (m_cropLower.array() < 0).any() || (m_cropUpper.array() < 0).any()) {
    Log::logf(Log::Error, "",
              "Sweep cropping: binning ({}, {}) must be at least 1 and margins lower ({}, {}), upper ({}, {}) at least "
              "0; nothing was changed",
              m_binning.x(), m_binning.y(), m_cropLower.x(), m_cropLower.y(), m_cropUpper.x(), m_cropUpper.y());
    setStatus(InvalidInput);
    return;
  }
  // All sets are checked before planning starts, so one unsuitable set stops the run for the
  // others too.
  for (SharedImageSet* set : m_inputs) {
    const ImageDescriptor d = set->descriptor(-1);
    if (set->size() == 0 || !checkParameters(Eigen::Vector2i(d.width(), d.height()))) {
      if (set->size() == 0)
        Log::error("", "Sweep cropping: an input set has no frames; nothing was changed");
      setStatus(InvalidInput);
      return;
    }
  }

  std::vector<std::unique_ptr<SharedImageSet>> copies;
  std::vector<SetPlan> plans;
  try {
    for (SharedImageSet* input : m_inputs) {
      SharedImageSet* target = input;
      if (m_createNew) {
        copies.push_back(input->clone());
        // The pointer stays valid while the list grows, because the list moves its unique_ptrs and
        // not the sets they own.
        target = copies.back().get();
      }
      plans.push_back(planFor(*target));
    }
  } catch (const std::exception& e) {
    // Clones made so far are released with the local list, and m_outputs stays empty.
    Log::error("", std::string("Sweep cropping failed; nothing was changed: ") + e.what());
    setStatus(Error);
    return;
  }

  for (SetPlan& plan : plans) {
    SharedImageSet& set = *plan.source;
    auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&set);
    TrackingSequence* tracking = tracked ? tracked->tracking(-1) : nullptr;
    for (int i = 0; i < set.size(); ++i) {
      std::shared_ptr<SharedImage>& frame = plan.frames[static_cast<size_t>(i)];
      // Without tracking the frames' own poses place them: they follow the new image centre.
      if (!tracking)
        frame->setMatrix(frame->matrix() * plan.newImageToOld);
      // A fan mask is remade for the new pixels; any other mask no longer fits them.
      if (dynamic_cast<const FanMask*>(set.get(i)->mask()))
        frame->setMask(plan.fanMask);
      // Comes after the mask test, which still has to find the old frame at this index.
      set.replace(i, frame);
    }
    // Corrected once per set, not per frame, since the calibration belongs to the whole sequence.
    // The frames' own matrices stay as they were in this case.
    if (tracking)
      tracking->setCalibration(tracking->calibration() * plan.newImageToOld);
    // Tests whether a value is present, not whether it is true: a flip from true to false must be
    // written as well.
    if (plan.topDown)
      set.properties().setParam("topDown", *plan.topDown);
    if (plan.geometry)
      getFrameGeometryMetadata(set).setFrameGeometry(std::move(plan.geometry));
  }
  // In place, the list is empty and so are the outputs.
  m_outputs = std::move(copies);
  setStatus(Success);
}

// Ownership passes to the returned list, so a second call without another compute returns an empty
// one.
OwningDataList SweepCroppingAlgorithm::takeOutput() {
  OwningDataList list;
  for (std::unique_ptr<SharedImageSet>& set : m_outputs)
    list.add(std::move(set));
  m_outputs.clear();
  return list;
}

std::string SweepCroppingAlgorithm::dataHandedOut() const {
  return m_createNew ? "the cropped copies of the sets" : "";
}

std::string SweepCroppingAlgorithm::inputsChanged() const {
  return m_createNew ? "" : "the frames of the sets";
}

}  // namespace Velkaron::US
