#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/PointsOnData.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// Points on an image set: each point has its world position and, when it was placed on a
/// frame, its position in that frame's image coordinates (millimetres, origin at the image
/// centre, see ImageDescriptor) and the frame's index.
///
/// The image set is not owned; the point set lives in the set's PointsStorageComponent and is
/// bound to the set by getOrCreate(). A copy (clone) is unbound until getOrCreate() binds it
/// again; while unbound, only world positions are kept up to date.
///
/// While bound, a point on a frame follows that frame: when the set's poses change (a
/// registration moves it), its world position becomes the frame's pose applied to its image
/// position again, and signalPointsChanged reports it.
class VELKARON_LIB_EXPORT PointsOnImage : public PointsOnData, public SignalReceiver {
public:
  struct ImagePoint {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  ///< image coordinates of the frame
    int frame = -1;                                      ///< -1: none
  };

  explicit PointsOnImage(SharedImageSet* imageSet = nullptr) { setImageSet(imageSet); }
  /// An unbound copy of the points.
  PointsOnImage(const PointsOnImage& other);
  PointsOnImage& operator=(const PointsOnImage&) = delete;

  /// The point set `name` of the image set: found in (or added to) its PointsStorageComponent,
  /// which is created when missing, and bound to the set.
  static PointsOnImage& getOrCreate(SharedImageSet& imageSet, const std::string& name);

  std::string typeName() const override { return "PointsOnImage"; }
  std::unique_ptr<PointsOnData> clone() const override;

  SharedImageSet* imageSet() const { return m_imageSet; }
  /// Binds the points to `imageSet` (null: unbound) and from then on follows its poses.
  void setImageSet(SharedImageSet* imageSet);

  /// Appends a point at a world position; returns its index. With `placeOnFrame` and a bound
  /// image set with frames, the point also gets an image point on the frame whose plane lies
  /// nearest to it (the one frame of a volume): the world position mapped into that frame's
  /// image coordinates. Without, it has no image point.
  size_t addWorldPoint(const Eigen::Vector3d& world, bool placeOnFrame = true);
  /// Appends a point given in image coordinates of frame `frame` (-1: the focus frame); its
  /// world position follows from the frame's pose. Throws std::logic_error when no image
  /// set is bound, std::out_of_range for a frame the set lacks.
  size_t addImagePoint(const Eigen::Vector3d& position, int frame);
  /// Moves point i to a world position; with `placeOnFrame` its image point is recomputed
  /// as addWorldPoint does, otherwise it is dropped.
  void setWorldPoint(const Eigen::Vector3d& world, size_t i, bool placeOnFrame = true);
  /// Moves point i to a position on frame `frame`; the world position follows. Errors as
  /// addImagePoint.
  void setImagePoint(const Eigen::Vector3d& position, int frame, size_t i);

  const ImagePoint& imagePoint(size_t i) const;

  /// Adds "image" and "frame" to each "Point" block.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

protected:
  std::vector<std::string> coordinateKeys() const override { return {"world", "image"}; }
  void pointAdded() override { m_imagePoints.emplace_back(); }
  void pointRemoved(size_t i) override;
  void pointsCleared() override { m_imagePoints.clear(); }

private:
  /// The image point of a world position on the nearest frame; frame -1 without frames.
  ImagePoint placeOnNearestFrame(const Eigen::Vector3d& world) const;
  /// Moves the world positions of the points on frames to where their frames now are.
  void followFrames();
  Eigen::Vector3d worldOf(const Eigen::Vector3d& position, int& frame, const char* operation) const;

  SharedImageSet* m_imageSet = nullptr;
  std::vector<ImagePoint> m_imagePoints;
};

}  // namespace Velkaron
