#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/dicom/PerFrameGroups.h"
#include "sdk/dicom/Sequence.h"
#include "sdk/dicom/SequenceItem.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron::Dicom {

/// Multi-frame images whose frames are described by functional groups: the Shared Functional
/// Groups Sequence (5200,9229) for what all frames share and the Per-frame Functional Groups
/// Sequence (5200,9230) with one item per frame. Read are the pixel measures (spacing), the
/// plane position and orientation (pose) and the frame content (time); a per-frame value wins
/// over a shared one, and the data set's own elements serve where neither has one. The
/// per-frame items are read one at a time (PerFrameGroups): a frame's module list with its
/// own groups is made when asked for (FrameDescriptor::modules()), not kept per frame.
///
/// Writing (save): the frames of one image set as one data set of this layout, with per-frame
/// pixel measures, plane position and orientation and frame content, under a grey-value
/// secondary capture SOP class that fits the frames' pixels.
class VELKARON_DICOM_EXPORT EnhancedMultiFrameImageIOD : public MultiFrameImageIOD {
public:
  /// The functional groups of one frame (an item of the per-frame or shared sequence): the
  /// elements of its pixel measures, plane position, plane orientation and frame content
  /// macros, found in the first item of each macro's sequence.
  class FunctionalGroupMacro : public SequenceItem {
  public:
    explicit FunctionalGroupMacro(DcmItem& item);
    ~FunctionalGroupMacro() override;

    /// The per-frame values that tell frames apart when their content does not: the position
    /// of the frame's first pixel, Image Position (Patient). Part of this list.
    const Element<std::vector<double>>& comparedMember() const { return imagePositionPatient; }

    /// (0028,0030) in (0028,9110): row spacing, column spacing (2 positive values).
    Element<std::vector<double>> pixelSpacing;
    /// (0018,0050) in (0028,9110).
    Element<double> sliceThickness;
    /// (0020,0032) in (0020,9113): 3 values to describe a pose; any count is valid.
    Element<std::vector<double>> imagePositionPatient;
    /// (0020,0037) in (0020,9116): 6 values to describe a pose; any count is valid.
    Element<std::vector<double>> imageOrientationPatient;
    /// (0020,930D) in (0020,9111): seconds.
    Element<double> temporalPositionTimeOffset;
  };

  /// The SOP classes the writer knows, with the pixels each describes.
  static constexpr const char* kGreyByteSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7.2";
  static constexpr const char* kGreyWordSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7.3";

  EnhancedMultiFrameImageIOD(DcmDataset& dataset, std::string path);
  ~EnhancedMultiFrameImageIOD() override;

  /// Throws std::runtime_error when the per-frame sequence does not hold one item per frame.
  std::vector<FrameDescriptor> loadFrames() override;
  /// The frame's own functional groups, then the shared ones, then the data set.
  std::shared_ptr<ModuleList> frameModules(const FrameDescriptor& frame) override;

  /// Fills the (empty) data set with the set's frames under the SOP class. Throws
  /// std::runtime_error, before writing anything, when the set has no frames, its frames
  /// differ in layout, or their pixels are not what the SOP class describes (one channel of
  /// unsigned 8 bits for the byte class, unsigned 16 bits for the word class); an SOP class
  /// this writer does not know is refused the same way.
  void save(const SharedImageSet& set, const std::string& sopClassUid);
  /// The image pixel module and the pixel data of the set's frames.
  void savePixelData(const SharedImageSet& set) override;

  /// Checks what save() checks, without writing.
  static void checkWritable(const SharedImageSet& set, const std::string& sopClassUid);

protected:
  FrameDescriptor describeFrame(int frameNumber, const ImageDescriptor& layout) override;

private:
  /// The lookup chain of a frame whose own functional groups item is `own` (may be null).
  std::vector<DcmItem*> lookupChain(DcmItem* own) const;

  Sequence<FunctionalGroupMacro> m_shared{*this, {0x5200, 0x9229}, Optional, true};
  /// The per-frame items. Each frame's item and macro object are made while the frame is
  /// described and go again: a hundred thousand frames would otherwise keep a hundred
  /// thousand of them.
  PerFrameGroups m_perFrame;
  /// The module list of frames without per-frame groups, which all look up the same items.
  std::shared_ptr<ModuleList> m_sharedModuleList;
};

}  // namespace Velkaron::Dicom
