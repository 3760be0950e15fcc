#pragma once

#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/LibExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class AtomicFileWriter;
class SharedImageSet;

/// Reads a video file into an image set, or writes an image set to a video file; the file
/// is the parameter "location".
///
/// Reading (created on no data): every frame of the file's first video stream becomes an
/// 8-bit frame of the set, grey (1 channel) when the stream is grey, else RGB (3 channels),
/// or RGBA (4) when the stream has alpha; spacing 1. Frame k gets the time k / rate
/// seconds when the file states its frame rate. The set is named after the file. A video
/// whose frames would take more than FFmpegHelper::VideoCapture::kMaxLoadedBytes is refused
/// before any frame is decoded.
///
/// Writing (created on one image set of 2D frames): the frames in order into a lossless
/// video (FFmpegHelper::VideoWriter; ".mkv" or ".avi") at 25 frames per second. The frames
/// must be 8-bit with 1 or 3 channels and all of the first frame's size. The file replaces an
/// earlier one only once it is complete, and a read-only one is kept (AtomicFileWriter).
///
/// Status: 0 on success; 1 when the file cannot be read, holds no frames or cannot be
/// written (a partly written file is removed); 2 for frames the writer cannot store or a
/// location of another kind. Every failure is logged at level 4 naming the file.
class VELKARON_LIB_EXPORT VideoIoAlgorithm : public IoAlgorithm {
public:
  /// A reader.
  VideoIoAlgorithm();
  /// A writer of `frames` (not owned; must outlive compute()).
  explicit VideoIoAlgorithm(SharedImageSet* frames);
  ~VideoIoAlgorithm() override;

  /// No data: a reader; exactly one image set of 2D frames: a writer of it.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void compute() override;
  /// The image set read by the last compute (then forgotten); empty after writing.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// Writes `frames` as described above into the temporary of `file`, without committing it.
  /// Throws std::invalid_argument for frames the video cannot hold and std::runtime_error
  /// when writing fails, both naming the file.
  static void writeVideo(const SharedImageSet& frames, AtomicFileWriter& file);

  /// "avi", "mkv".
  std::vector<std::string> supportedFileExtensions() const override;

private:
  void read();
  void write();
  void fail(int status, const std::string& message);

  SharedImageSet* m_framesToWrite = nullptr;
  std::unique_ptr<SharedImageSet> m_read;
};

}  // namespace Velkaron
