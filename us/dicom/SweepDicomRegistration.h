#pragma once

#include "us/UsExport.h"

#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US::SweepDicomRegistration {

/// The writer of sweeps as DICOM files.
inline constexpr const char* kWriterName = "Enhanced Multi-Frame UltrasoundSweep";

/// Whether a data set holds a sweep, tested in this order (the first failure says no):
/// modality ultrasound; Number of Frames 2 or more; Bits Allocated 8 and Pixel Representation
/// 0; a Per-frame Functional Groups Sequence with items, in which every element that exists is
/// valid, at least two of them; and the frames' compared per-frame values (the position of
/// their first pixel) not all equal to the first frame's (in count or in any value). A frame
/// without that value counts as an empty list.
VELKARON_US_EXPORT bool isSweepDataset(DcmDataset& dataset);

/// The container factory: a new empty UltrasoundSweep for a data set that holds a sweep, else
/// null. The path is not used.
VELKARON_US_EXPORT std::unique_ptr<SharedImageSet> sweepContainer(DcmDataset& dataset, const std::string& path);

/// The writer's SOP class: for an UltrasoundSweep "1.2.840.10008.5.1.4.1.1.7.2" when its
/// focus frame has 1 byte per value, else "1.2.840.10008.5.1.4.1.1.7.3"; for any other set
/// "" (the writer declines it). The writer itself refuses pixels the class does not describe.
VELKARON_US_EXPORT std::string sweepSopClass(SharedImageSet& set);

/// Registers, in this order, the container factory, the handlers of private scan-line volumes
/// (beam-space volumes, then raw 3D volumes in private collections), the ultrasound regions
/// extension, the extension of the private raw acquisition (after the regions one, whose
/// "dicomRoi" it reads), the readers of private volume groups and of stacked frames, and the
/// sweep writer with the DICOM registry; returns the registration ids (refused ones left out).
VELKARON_US_EXPORT std::vector<int> registerAll();

}  // namespace Velkaron::US::SweepDicomRegistration
