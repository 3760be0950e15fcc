/*
 * Decodes a video into an image set, or encodes an image set into a video, depending on which
 * constructor made the object. compute() clears the previous result and runs one of the two
 * directions; both turn exceptions into a logged message and a status. Decoded frames wait in
 * m_read until takeOutput hands them over. Encoding goes through writeVideo into a temporary file,
 * and only the commit after it touches the target.
 */
#include "sdk/lib/VideoIoAlgorithm.h"

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/Log.h"
#include "sdk/lib/FFmpegHelper.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VideoWriter.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace Velkaron {

namespace {

constexpr const char* kVideoIoCategory = "VideoIoAlgorithm";
constexpr int kWrittenFramesPerSecond = 25;

// A null pointer gives false, since dynamic_cast of null is null. The class alone is not enough:
// the set's kind must be ImageSet too.
bool isImageSetOf2dFrames(const Data* data) {
  const auto* set = dynamic_cast<const SharedImageSet*>(data);
  return set && set->kind() == Data::Kind::ImageSet;
}

/// Why a frame cannot go into the video, or empty when it can.
std::string unwritableFrameReason(const SharedImage* frame, const SharedImage& first) {
  // The first rule broken gives the message. A set with 4 channels, which read() can produce from
  // a stream with alpha, is refused here.
  const ImageDescriptor& d = frame->descriptor();
  if (d.pixelType() != PixelType::UByte)
    return "the frames must have 8-bit values";
  if (d.channels() != 1 && d.channels() != 3)
    return "the frames must have 1 or 3 channels, not " + std::to_string(d.channels());
  if (d.dimensions() != first.descriptor().dimensions() || d.channels() != first.descriptor().channels())
    return "all frames must have the size and channels of the first";
  return {};
}

}  // namespace

VideoIoAlgorithm::VideoIoAlgorithm() : IoAlgorithm(IoMode::Read, File) {}

VideoIoAlgorithm::VideoIoAlgorithm(SharedImageSet* frames)
    : IoAlgorithm(IoMode::Write, File), m_framesToWrite(frames) {}

VideoIoAlgorithm::~VideoIoAlgorithm() = default;

// With a null `out` this only answers whether the data fits. Otherwise the new object is handed
// over as a raw pointer that the caller must own.
bool VideoIoAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.empty()) {
    if (out)
      *out = new VideoIoAlgorithm();
    return true;
  }
  if (data.size() != 1 || !isImageSetOf2dFrames(data[0]))
    return false;
  if (out)
    *out = new VideoIoAlgorithm(static_cast<SharedImageSet*>(data[0]));
  return true;
}

std::vector<std::string> VideoIoAlgorithm::supportedFileExtensions() const { return {"avi", "mkv"}; }

// This does not leave the calling method, so callers pair it with a return where more steps
// follow.
void VideoIoAlgorithm::fail(int status, const std::string& message) {
  Log::log(Log::Error, kVideoIoCategory, message);
  setStatus(status);
}

void VideoIoAlgorithm::compute() {
  setStatus(Success);
  // Dropping the earlier result first keeps a failed run from handing out the frames of the run
  // before.
  m_read.reset();
  if (ioMode() == IoMode::Write)
    write();
  else
    read();
}

void VideoIoAlgorithm::read() {
  const std::string path = location();
  try {
    FFmpegHelper::VideoCapture capture(path);
    const long long width = capture.width(), height = capture.height();
    const int channels = capture.channels();
    // Refused before decoding: a few hundred kilobytes of video can describe gigabytes of frames.
    if (const auto problem = FFmpegHelper::VideoCapture::loadLimitProblem(capture.frameCount(), width, height, channels))
      return fail(Error, "Video file '" + path + "': " + *problem);
    // The counted frames decide the limit; a stream that decodes more is stopped all the same.
    const long long maxFrames = static_cast<long long>(FFmpegHelper::VideoCapture::kMaxLoadedBytes) /
                                std::max(1LL, width * height * channels);
    auto frames = std::make_unique<SharedImageSet>();
    const double rate = capture.frameRate();
    for (;;) {
      auto frame = std::make_unique<TypedImage<unsigned char>>(capture.width(), capture.height(), 1, channels);
      if (!capture.readNextFrameResized(*frame))
        break;
      // The frame just decoded is not yet in the set, hence the + 1 in the message. With room for
      // 3 frames, the fourth successful read finds size() at 3 and ends the load.
      if (frames->size() >= maxFrames)
        return fail(Error, "Video file '" + path + "': " +
                               *FFmpegHelper::VideoCapture::loadLimitProblem(frames->size() + 1, width, height, channels));
      frames->add(std::make_shared<SharedImage>(std::move(frame)));
      // The newest frame has index size() - 1: at 25 frames per second the third frame gets 2 / 25
      // = 0.08 s. Without a positive rate no time is set.
      if (rate > 0.0)
        frames->setTimestamp((frames->size() - 1) / rate, frames->size() - 1);
    }
    if (frames->size() == 0)
      return fail(Error, "Video file '" + path + "' holds no frames");
    frames->setName(std::filesystem::path(path).stem().string());
    // The result is published only here, so an error while decoding frees the partial set and
    // leaves the output empty.
    m_read = std::move(frames);
  } catch (const std::exception& error) {
    fail(Error, error.what());
  }
}

void VideoIoAlgorithm::write() {
  const std::string path = location();
  if (!m_framesToWrite || m_framesToWrite->size() == 0)
    return fail(IncompleteInput, "Nothing to write to video file '" + path + "': no frames");
  if (!FFmpegHelper::VideoWriter::isSupportedPath(path))
    return fail(InvalidInput, "Cannot write video file '" + path + "': the name must end in .mkv or .avi");
  // Declared outside the try blocks because encoding and committing both need it. A return before
  // the commit destroys it uncommitted, which leaves the target as it was.
  std::unique_ptr<AtomicFileWriter> file;
  try {
    file = std::make_unique<AtomicFileWriter>(path);
  } catch (const std::exception& error) {  // read-only, or no room for the temporary
    return fail(Error, "Cannot write video file '" + path + "': " + error.what());
  }
  // std::invalid_argument must be caught before its base std::exception, or frames the video
  // cannot hold would be reported as Error instead of InvalidInput.
  try {
    writeVideo(*m_framesToWrite, *file);
  } catch (const std::invalid_argument& error) {
    return fail(InvalidInput, error.what());
  } catch (const std::exception& error) {
    return fail(Error, error.what());
  }
  try {
    file->commit();
  } catch (const std::exception& error) {
    fail(Error, "Cannot write video file '" + path + "': " + error.what());
  }
}

void VideoIoAlgorithm::writeVideo(const SharedImageSet& frames, AtomicFileWriter& file) {
  const std::string& path = file.target();
  if (frames.size() == 0)
    throw std::invalid_argument("Nothing to write to video file '" + path + "': no frames");
  const SharedImage& first = *frames.get(0);
  // Every frame is checked before the encoder is opened, so an unfit last frame costs no encoding.
  // The index in the message counts from 0.
  for (int i = 0; i < frames.size(); ++i)
    if (const std::string reason = unwritableFrameReason(frames.get(i), first); !reason.empty())
      throw std::invalid_argument("Cannot write video file '" + path + "': " + reason + " (frame " + std::to_string(i) +
                                  ")");
  FFmpegHelper::VideoWriter writer(file, first.width(), first.height(), first.descriptor().channels(),
                                   kWrittenFramesPerSecond);
  // The cast relies on the check above that each frame has UByte pixels.
  for (int i = 0; i < frames.size(); ++i)
    writer.write(static_cast<const TypedImage<unsigned char>&>(*frames.mem(i)));
  // The writer was made on the caller's file, so this completes and closes the temporary but does
  // not commit it.
  writer.finish();
}

OwningDataList VideoIoAlgorithm::takeOutput() {
  OwningDataList output;
  if (m_read)
    output.add(std::move(m_read));
  return output;
}

std::string VideoIoAlgorithm::dataHandedOut() const {
  return ioMode() == IoMode::Read ? "the frames it reads" : "";
}

}  // namespace Velkaron
