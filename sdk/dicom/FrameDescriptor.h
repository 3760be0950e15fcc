#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron::Dicom {

class IOD;
class ModuleList;

/// One frame as an IOD found it, before its pixels are read: where it comes from, its layout
/// and what the data set says about its spacing, pose and time. The loader turns every frame
/// of a group into one image of an image set and hands the descriptor to the extensions.
struct VELKARON_DICOM_EXPORT FrameDescriptor {
  IOD* iod = nullptr;
  /// The frame's number within its data set, from 0.
  int frameNumber = 0;
  /// Whether the data set gives the spacing (millimetres per pixel along x, y and z) that
  /// imageDescriptor holds.
  bool spacingValid = false;
  /// Layout of the image the frame becomes (spacing (1, 1, 1) unless known).
  ImageDescriptor imageDescriptor;
  /// The elements that describe this frame, when the IOD gives them with the frame: the data
  /// set, or for a frame of an enhanced multi-frame image without per-frame groups its shared
  /// functional groups before the data set. Null for a frame of an enhanced multi-frame
  /// image with its own groups, whose list the IOD makes when asked for: read modules().
  std::shared_ptr<ModuleList> moduleList;
  /// Where the frame lies in the data set: (stack, position in the stack); both 0 for the
  /// first frame of a data set, -1 where an IOD does not order its frames.
  int positionIndices[2] = {0, 0};
  bool isFirstFrameOfDataset() const { return positionIndices[0] <= 0 && positionIndices[1] <= 0; }

  /// The elements that describe this frame: `moduleList`, else the list its IOD makes (for a
  /// frame of an enhanced multi-frame image its per-frame and shared functional groups before
  /// the data set); may be null. A list per frame kept with the descriptors would keep every
  /// frame's groups parsed at once.
  std::shared_ptr<ModuleList> modules() const;

  /// Image coordinates (millimetres, origin at the image centre) to patient coordinates.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  bool poseValid = false;
  /// Whether `time` holds the frame's time (the flags sit together: a hundred thousand frames
  /// are described at once).
  bool timeValid = false;
  /// Time of the frame in seconds.
  double time = 0.0;
};

}  // namespace Velkaron::Dicom
