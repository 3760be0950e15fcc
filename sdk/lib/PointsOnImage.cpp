/*
 * Ties points to the frames of an image set, so that they move with the frames. m_imagePoints runs
 * parallel to the base's m_points: entry i holds the frame of point i and its position in that
 * frame's coordinates, and a negative frame means the point is on none. Methods that set a point
 * update both lists before they notify once. When the set's transformation changes, followFrames
 * recomputes the world positions from the image positions, which are the ones that stay fixed.
 */
#include "sdk/lib/PointsOnImage.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Velkaron {

PointsOnImage& PointsOnImage::getOrCreate(SharedImageSet& imageSet, const std::string& name) {
  auto* storage = imageSet.components().getOrCreate<PointsStorageComponent>();
  PointsOnImage& points = storage->getOrCreate<PointsOnImage>(name);
  // Does nothing when the points are already on this set; points put into the storage unbound,
  // such as a clone, are connected here.
  points.setImageSet(&imageSet);
  return points;
}

// The receiver base starts afresh and the image set is not taken over, so the copy does not follow
// the frames of the original's set.
PointsOnImage::PointsOnImage(const PointsOnImage& other)
    : PointsOnData(other), SignalReceiver(), m_imagePoints(other.m_imagePoints) {}

void PointsOnImage::setImageSet(SharedImageSet* imageSet) {
  if (m_imageSet == imageSet)
    return;
  // The old connection has to go first, or a change of the former set would still move these
  // points.
  if (m_imageSet)
    m_imageSet->signalTransformationChanged.disconnect(this);
  m_imageSet = imageSet;
  if (m_imageSet)
    m_imageSet->signalTransformationChanged.connect(this, [this](Data*) { followFrames(); });
}

// A point at (1, 2, 0) on a frame shifted by 10 along z gets the world position (1, 2, 10). Points
// without a frame, or on one the set does not have, keep their world position.
void PointsOnImage::followFrames() {
  if (!m_imageSet)
    return;
  bool moved = false;
  for (size_t i = 0; i < m_imagePoints.size(); ++i) {
    const ImagePoint& point = m_imagePoints[i];
    if (point.frame < 0 || point.frame >= m_imageSet->size())
      continue;
    const Eigen::Vector3d world = (m_imageSet->matrixToWorld(point.frame) * point.position.homogeneous()).head<3>();
    // Compared exactly, so listeners are notified only if a position really changed.
    if (world != m_points[i].world) {
      m_points[i].world = world;
      moved = true;
    }
  }
  if (moved)
    notifyChanged(true);
}

std::unique_ptr<PointsOnData> PointsOnImage::clone() const {
  auto copy = std::make_unique<PointsOnImage>(*this);
  // The copy is unbound: it belongs to whichever set getOrCreate binds it to.
  return copy;
}

// Measures the distance to each frame's infinite plane, not to the edges of its image. With
// parallel frames at z = 0 and z = 5, a point at z = 4 is 4 and 1 away and goes to frame 1 with
// local z = -1; that offset is kept, so the frame's matrix leads back to the same world point.
PointsOnImage::ImagePoint PointsOnImage::placeOnNearestFrame(const Eigen::Vector3d& world) const {
  ImagePoint best;
  if (!m_imageSet || m_imageSet->size() == 0)
    return best;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (int f = 0; f < m_imageSet->size(); ++f) {
    const Eigen::Vector3d local = (m_imageSet->matrixFromWorld(f) * world.homogeneous()).head<3>();
    // Out of the frame's plane; for a volume (one frame) the point simply lies in it.
    const double distance = std::abs(local.z());
    // With equal distances the lower frame number wins.
    if (distance < bestDistance) {
      bestDistance = distance;
      best.position = local;
      best.frame = f;
    }
  }
  return best;
}

// Replaces a `frame` of -1 by the focus frame in the caller's variable, so that the caller stores
// a real frame number. The range check comes after that and covers the focus frame too, for
// instance in an empty set.
Eigen::Vector3d PointsOnImage::worldOf(const Eigen::Vector3d& position, int& frame, const char* operation) const {
  if (!m_imageSet)
    throw std::logic_error(std::string(operation) + ": the points are on no image set");
  if (frame == -1)
    frame = m_imageSet->focusFrame();
  if (frame < 0 || frame >= m_imageSet->size())
    throw std::out_of_range(std::string(operation) + ": frame " + std::to_string(frame) + " does not exist (" +
                            std::to_string(m_imageSet->size()) + " frames)");
  return (m_imageSet->matrixToWorld(frame) * position.homogeneous()).head<3>();
}

size_t PointsOnImage::addWorldPoint(const Eigen::Vector3d& world, bool placeOnFrame) {
  // Added silently, so that listeners do not see the point before its frame is set.
  const size_t index = addPoint(world, {}, false);
  if (placeOnFrame)
    m_imagePoints[index] = placeOnNearestFrame(world);
  notifyChanged(true);
  return index;
}

size_t PointsOnImage::addImagePoint(const Eigen::Vector3d& position, int frame) {
  const Eigen::Vector3d world = worldOf(position, frame, "PointsOnImage::addImagePoint");
  const size_t index = addPoint(world, {}, false);
  m_imagePoints[index] = ImagePoint{position, frame};
  notifyChanged(true);
  return index;
}

void PointsOnImage::setWorldPoint(const Eigen::Vector3d& world, size_t i, bool placeOnFrame) {
  // Also checks i, so it must come before m_imagePoints is indexed.
  setPoint(world, i, false);
  m_imagePoints[i] = placeOnFrame ? placeOnNearestFrame(world) : ImagePoint{};
  notifyChanged(true);
}

void PointsOnImage::setImagePoint(const Eigen::Vector3d& position, int frame, size_t i) {
  // Checked first so that a bad index is reported under this method's name and before the frame is
  // resolved.
  checkIndex(i, "PointsOnImage::setImagePoint");
  const Eigen::Vector3d world = worldOf(position, frame, "PointsOnImage::setImagePoint");
  setPoint(world, i, false);
  m_imagePoints[i] = ImagePoint{position, frame};
  notifyChanged(true);
}

const PointsOnImage::ImagePoint& PointsOnImage::imagePoint(size_t i) const {
  checkIndex(i, "PointsOnImage::imagePoint");
  return m_imagePoints[i];
}

void PointsOnImage::pointRemoved(size_t i) {
  m_imagePoints.erase(m_imagePoints.begin() + static_cast<std::ptrdiff_t>(i));
}

void PointsOnImage::configure(const Properties* p) {
  if (!p)
    return;
  PointsOnData::configure(p);
  // The base kept the blocks with a readable world position, in order; read the image
  // points of the same blocks.
  size_t index = 0;
  for (const Properties* block : p->subPropertiesAll("Point")) {
    Eigen::Vector3d world;
    // Must skip exactly the blocks the base skipped: one difference and `index` would give the
    // later image points to the wrong points.
    if (!block->getParam("world", world))
      continue;
    ImagePoint& point = m_imagePoints[index++];
    if (block->getParam("image", point.position))
      block->getParam("frame", point.frame);
    else
      point = ImagePoint{};
  }
  // Points on frames sit where their frames are now, whatever world position was stored.
  followFrames();
}

void PointsOnImage::configuration(Properties* p) const {
  if (!p)
    return;
  PointsOnData::configuration(p);
  const std::vector<Properties*> blocks = p->subPropertiesAll("Point");
  // The last size() blocks are the ones just written.
  const size_t first = blocks.size() - m_imagePoints.size();
  // `p` may already have held "Point" blocks: with 2 older ones and 3 points written, there are 5
  // blocks and `first` is 2.
  for (size_t i = 0; i < m_imagePoints.size(); ++i) {
    // Without the two keys, configure() restores the point as one that is on no frame.
    if (m_imagePoints[i].frame < 0)
      continue;
    blocks[first + i]->setParam("image", m_imagePoints[i].position);
    blocks[first + i]->setParam("frame", m_imagePoints[i].frame);
  }
}

}  // namespace Velkaron
