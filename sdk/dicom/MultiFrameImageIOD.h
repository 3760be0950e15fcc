#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/Element.h"
#include "sdk/dicom/IOD.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DcmPixelData;

namespace Velkaron::Dicom {

/// The default reader of image data sets: single-frame and multi-frame images of any SOP class
/// that carry the image pixel module. Each frame becomes one 2D image of one image set.
///
/// Pixels: uncompressed, RLE or JPEG (baseline, extended, lossless; through DCMTK's decoders);
/// 8 or 16 bits per grey value (signed or unsigned), MONOCHROME1 turned into MONOCHROME2;
/// RGB and YBR_FULL as 3 channels of 8 bits (YBR turned into RGB, planes interleaved);
/// PALETTE COLOR through its lookup tables into 3 channels of 8 bits.
/// Spacing from Pixel Spacing (0028,0030) (row spacing first, so y then x) and Slice
/// Thickness; pose from Image Position and Image Orientation (Patient); times in seconds from
/// Frame Time (0018,1063) or Frame Time Vector (0018,1065), both in milliseconds.
///
/// Sizes are checked before anything is read or allocated: rows, columns, samples and bits
/// must describe a frame; Number of Frames times the frame's bytes must fit in the pixel data
/// (uncompressed), or not exceed the fragments and kMaxExpansion times their bytes
/// (compressed). A data set that fails throws std::runtime_error saying what does not fit.
/// An RLE frame's segment offsets are checked against its fragment before it is decoded.
class VELKARON_DICOM_EXPORT MultiFrameImageIOD : public IOD {
public:
  /// The most a compressed frame may expand on decoding; larger claims come only from
  /// damaged or crafted files (real ultrasound RLE and JPEG stay far below 100).
  static constexpr uint64_t kMaxExpansion = 1024;

  MultiFrameImageIOD(DcmDataset& dataset, std::string path);
  ~MultiFrameImageIOD() override;

  std::vector<FrameDescriptor> loadFrames() override;
  bool loadFrameData(const FrameDescriptor& frame, MemImage& image, int index) override;

  /// Number of Frames, 1 when absent.
  int numberOfFrames() const;

  /// Image (millimetres, origin at the image centre) to patient coordinates for a frame of
  /// the given layout whose first pixel's centre lies at `position` (3 values) with row and
  /// column directions `orientation` (6 values). Null when the values do not describe a pose.
  static std::unique_ptr<Eigen::Matrix4d> poseFromPatientPosition(const std::vector<double>& position,
                                                                  const std::vector<double>& orientation,
                                                                  const ImageDescriptor& layout);

protected:
  /// The frame's descriptor from the data set's own elements; enhanced IODs add their
  /// functional groups. Called by loadFrames, which reads what all frames share once.
  virtual FrameDescriptor describeFrame(int frameNumber, const ImageDescriptor& layout);
  /// The layout of one frame from the image pixel module (and the decoder's set-up for it);
  /// throws std::runtime_error when the module does not describe frames this reader decodes.
  ImageDescriptor frameLayout();
  /// Throws std::runtime_error unless the pixel data can hold `frames` frames of `frameBytes`
  /// (RLE data: exactly one fragment per frame).
  void checkPixelDataSize(uint64_t frames, uint64_t frameBytes);

  Element<int> rows{*this, {0x0028, 0x0010}, Required, true};
  Element<int> columns{*this, {0x0028, 0x0011}, Required, true};
  Element<int> samplesPerPixel{*this, {0x0028, 0x0002}, Required, true};
  Element<int> bitsAllocated{*this, {0x0028, 0x0100}, Required, true};
  Element<int> bitsStored{*this, {0x0028, 0x0101}, Optional, true};
  Element<int> pixelRepresentation{*this, {0x0028, 0x0103}, Optional, true};
  Element<int> planarConfiguration{*this, {0x0028, 0x0006}, Optional, true};
  Element<std::string> photometricInterpretation{*this, {0x0028, 0x0004}, Required, true};
  Element<int> numberOfFramesElement{*this, {0x0028, 0x0008}, Optional, true};
  Element<std::vector<double>> pixelSpacing{*this, {0x0028, 0x0030}, Optional, true};
  Element<double> sliceThickness{*this, {0x0018, 0x0050}, Optional, false};
  Element<std::vector<double>> imagePositionPatient{*this, {0x0020, 0x0032}, Optional, true};
  Element<std::vector<double>> imageOrientationPatient{*this, {0x0020, 0x0037}, Optional, true};
  Element<double> frameTime{*this, {0x0018, 0x1063}, Optional, true};
  Element<std::vector<double>> frameTimeVector{*this, {0x0018, 0x1065}, Optional, true};
  Element<DcmPixelData*> pixelData{*this, {0x7FE0, 0x0010}, Required, true};

private:
  struct Decoder;
  std::unique_ptr<Decoder> m_decoder;
  std::shared_ptr<ModuleList> m_datasetModuleList;
};

}  // namespace Velkaron::Dicom
