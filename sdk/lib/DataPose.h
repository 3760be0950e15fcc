#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

namespace Velkaron {

class Data;
class TrackingSequence;

/// Moving whole data items in the world, whatever kind of data they are.
///
/// A data item's reference pose is the pose that stands for the whole item: frame 0 of an
/// image set with frames (frame 0, unlike the focus, does not change with the selection),
/// otherwise Data::matrix(). A world change W (a 4x4 rigid or affine matrix applied on the
/// world side) moves every pose P of the item to W * P:
/// - a tracked image set whose tracking sequence in use has samples takes W into that
///   sequence's registration (registration := W * registration), so that every frame and
///   every later sample move alike;
/// - any other image set with frames gets W on each frame's own matrix;
/// - other data get W on their matrix.
namespace DataPose {

VELKARON_LIB_EXPORT Eigen::Matrix4d referencePose(const Data& data);
/// The tracking sequence whose registration takes the world changes of `data`, or null.
VELKARON_LIB_EXPORT TrackingSequence* movedTracking(const Data& data);
/// Applies the world change `change` to every pose of `data`.
VELKARON_LIB_EXPORT void applyWorldChange(Data& data, const Eigen::Matrix4d& change);
/// Moves `data` as a whole so that its reference pose becomes `pose`.
VELKARON_LIB_EXPORT void setReferencePose(Data& data, const Eigen::Matrix4d& pose);

}  // namespace DataPose

}  // namespace Velkaron
