#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/UsExport.h"
#include "us/processing/ProcessUltrasoundParameters.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Velkaron {
class MemImage;
class SharedImage;
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;
class RemoveDuplicateFrames;

/// One processed frame: the new image and the geometry of the fan in it.
struct VELKARON_US_EXPORT ProcessedFrame {
  std::unique_ptr<MemImage> image;
  std::unique_ptr<FrameGeometry> frameGeometry;
};

/// Turns frames grabbed from the video output of an ultrasound machine into clean
/// ultrasound frames, one at a time: crop to the fan (plus margins), pixel spacing from the
/// imaging depth, grey conversion or removal of colour (Doppler) overlays, inpainting of the
/// removed colour pixels, zeroing outside the fan, and dropping repeated frames.
///
/// Geometries. The frame geometry describes where the fan lies in the input frames (in
/// pixels as the panel and the clip algorithm set it); the processed geometry describes the
/// last output frame (after cropping and spacing).
///
/// Threads. processFrame may run on a frame-grabbing thread while a panel edits the object
/// on the GUI thread: every public operation takes the state lock (processFrame for the whole
/// frame, its GL work included), except resetMask and createMask, which expect the caller to
/// hold it or to run alone. No signal is emitted with the state lock held, so receivers may
/// call back; the two geometry signals are emitted holding a second lock so that they are
/// never delivered from two threads at once. Receivers may run on the processing thread.
///
/// Configuration (configure/configuration): sub-block "parameters" with the keys of
/// ProcessUltrasoundParameters and, inside it, "frameGeometry" (the kind-tagged geometry
/// block), and "Remove Duplicate Frames" with the remover's parameters. The older format (a "geometry" block with "containingImageWidth" and
/// "containingImageHeight" beside it) is still read, never written.
class VELKARON_US_EXPORT ProcessUltrasound : public Configurable {
public:
  ProcessUltrasound();
  ~ProcessUltrasound() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The frame geometry and the remover's block, written only when set, and the older format.
  void declareConfigureOnly(Properties& declarations) const override;

  ProcessUltrasoundParameters parameters() const;
  /// Replaces all parameters, drops the masks, emits signalParametersChanged.
  void setParameters(const ProcessUltrasoundParameters& parameters);
  /// Calls `change` on the stored parameters under the lock, then as setParameters. An empty
  /// function throws std::bad_function_call (the lock released, nothing changed).
  void updateParameters(const std::function<void(ProcessUltrasoundParameters&)>& change);

  /// Copies, or null when there is none.
  std::unique_ptr<FrameGeometry> frameGeometry() const;
  std::unique_ptr<FrameGeometry> frameGeometryProcessed() const;
  /// The descriptor of the last frame that passed the masking step, or none yet.
  std::optional<ImageDescriptor> lastProcessedImageDescriptor() const;

  /// Takes `geometry` as the frame geometry and a copy as the processed geometry; `depth`
  /// > 0 also becomes the depth parameter (pass -1 to keep it). Drops the masks, emits
  /// signalParametersChanged, then the two geometry signals.
  void updateGeometry(std::unique_ptr<FrameGeometry> geometry, double depth);
  /// Gives the frame geometry (a new linear one in pixels when there is none) the descriptor
  /// and default parameters fitted to that image; emits signalFrameGeometryChanged.
  void initGeometry(const ImageDescriptor& descriptor);
  /// Fits the frame geometry (a new linear one when there is none) to the whole image, in
  /// pixels: a linear fan covers it; a convex or sector fan spans its width at the bottom
  /// with its top on row 0 (opening angle below 5 degrees becomes 30, and at most 2 degrees
  /// less than the widest the image's aspect allows, never more than 88); other kinds only
  /// take the descriptor. Emits signalFrameGeometryChanged.
  void setGeometryToWholeImage(const ImageDescriptor& descriptor);

  /// On: a new duplicate-frame remover with default parameters replaces any other (its repair
  /// parameters hidden from generic panels); off: the remover is deleted. No signal.
  void setRemoveDuplicates(bool on);
  /// The remover or null; it stays owned here. Use it only while no other thread can replace
  /// it; change its parameters through configureRemoveDuplicates.
  RemoveDuplicateFrames* getRemoveDuplicates() const;
  /// Configures the remover (when there is one) under the state lock, so that a panel's edit
  /// never meets a frame being compared on another thread.
  void configureRemoveDuplicates(const Properties& values);

  /// Drops the masks and emits signalParametersChanged.
  void onParametersChanged();
  /// Drops the masks without taking the lock: for callers that hold it or run alone.
  void resetMask();

  /// Builds the two cached fan masks for frames like `frame` when they do not exist yet.
  /// Takes no lock (processFrame calls it holding the state lock). Needs the host's GL
  /// context manager for fans other than linear.
  void createMask(const SharedImage& frame);
  /// Processes one frame (never changed); null when the frame is skipped (no geometry, a
  /// failed crop or grey conversion). Errors of geometry operations (for example a fan mask
  /// of a steered convex geometry) pass to the caller.
  std::unique_ptr<ProcessedFrame> processFrame(const MemImage& frame);

  Signal<> signalParametersChanged;
  Signal<> signalFrameGeometryChanged;
  Signal<> signalProcessedGeometryChanged;

private:
  void readParameterBlock(const Properties& block);
  bool readLegacyBlock(const Properties& block);
  void emitGeometrySignal(Signal<>& signal);
  static std::unique_ptr<RemoveDuplicateFrames> makeRemover(const Properties* configuration);
  std::unique_ptr<MemImage> removeDuplicate(std::unique_ptr<MemImage> working);
  /// Crops, converts, rescales and masks; null when the frame is skipped. Holds the lock.
  std::unique_ptr<MemImage> transformFrame(const MemImage& frame, std::unique_ptr<FrameGeometry>& geometry);
  std::unique_ptr<MemImage> convertColors(const MemImage& current, std::unique_ptr<MemImage> cropped,
                                          std::unique_ptr<MemImage>& colorMask);
  void applyMasks(const MemImage& frame, MemImage& working, std::unique_ptr<MemImage> colorMask);
  void createLinearMask(const SharedImage& frame, const Eigen::Vector2i& size, const Eigen::Vector2i& offset);
  void createFanMask(const SharedImage& frame, const Eigen::Vector2i& size, const Eigen::Vector2i& offset);

  mutable std::mutex m_stateMutex;
  std::mutex m_signalMutex;
  ProcessUltrasoundParameters m_parameters;
  std::unique_ptr<FrameGeometry> m_frameGeometry;
  std::unique_ptr<FrameGeometry> m_frameGeometryProcessed;
  std::optional<ImageDescriptor> m_lastDescriptor;
  std::unique_ptr<SharedImage> m_mask;         // the input frames' size
  std::unique_ptr<SharedImage> m_croppedMask;  // the cropped frames' size
  std::unique_ptr<RemoveDuplicateFrames> m_remover;
};

}  // namespace Velkaron::US
