#include "sdk/lib/ImageSetIoAlgorithm.h"

#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/core/QtHelpers.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace Velkaron {

namespace {

constexpr const char* kImageSetIoCategory = "ImageSetIoAlgorithm";

/// "*.png", "*.jpg", ... for every format Qt's image reader knows.
std::vector<std::string> readableImagePatterns() {
  std::vector<std::string> patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats())
    patterns.push_back("*." + format.toLower().toStdString());
  return patterns;
}

/// Copies the rows of a converted QImage into an image of `channels` values per pixel.
template <typename T>
std::unique_ptr<MemImage> copyRows(const QImage& image, int channels) {
  auto out = std::make_unique<TypedImage<T>>(image.width(), image.height(), 1, channels);
  const size_t rowBytes = static_cast<size_t>(image.width()) * static_cast<size_t>(channels) * sizeof(T);
  for (int y = 0; y < image.height(); ++y)
    std::memcpy(out->pointer() + static_cast<size_t>(y) * image.width() * channels, image.constScanLine(y), rowBytes);
  return out;
}

std::unique_ptr<MemImage> toMemImage(const QImage& image) {
  if (image.format() == QImage::Format_Grayscale16)
    return copyRows<uint16_t>(image, 1);
  if (image.isGrayscale() && !image.hasAlphaChannel())
    return copyRows<uint8_t>(image.convertToFormat(QImage::Format_Grayscale8), 1);
  if (image.hasAlphaChannel())
    return copyRows<uint8_t>(image.convertToFormat(QImage::Format_RGBA8888), 4);
  return copyRows<uint8_t>(image.convertToFormat(QImage::Format_RGB888), 3);
}

/// The bytes the image in `path` takes decoded, at 4 bytes per pixel (the most a decoded
/// frame takes here), from its header alone. Throws std::runtime_error naming the file when
/// it is no regular file (a FIFO would block the reader, a device never end), its header
/// does not read, or the image exceeds ImageSetIoAlgorithm::kMaxImageBytes.
uint64_t decodedImageBytes(const std::string& path) {
  if (const std::optional<std::string> problem = InputFile::problem(path))
    throw std::runtime_error("Cannot read image file '" + path + "': it " + *problem);
  QImageReader reader(QString::fromStdString(path));
  const QSize size = reader.size();
  if (!size.isValid())
    throw std::runtime_error("Cannot read image file '" + path + "': " + reader.errorString().toStdString());
  const uint64_t bytes = uint64_t(size.width()) * uint64_t(size.height()) * 4;
  if (bytes > ImageSetIoAlgorithm::kMaxImageBytes)
    throw std::runtime_error("Image file '" + path + "' states " + std::to_string(size.width()) + " x " +
                             std::to_string(size.height()) + " pixels, beyond the " +
                             std::to_string(ImageSetIoAlgorithm::kMaxImageBytes >> 20) + " MiB an image may take");
  return bytes;
}

/// The image in `path`; throws std::runtime_error naming the file when it cannot be read.
std::unique_ptr<MemImage> readImageFile(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  const QImage image = reader.read();
  if (image.isNull())
    throw std::runtime_error("Cannot read image file '" + path + "': " + reader.errorString().toStdString());
  return toMemImage(image);
}

}  // namespace

ImageSetIoAlgorithm::ImageSetIoAlgorithm() : IoAlgorithm(IoMode::Read, Folder) {}

ImageSetIoAlgorithm::~ImageSetIoAlgorithm() = default;

bool ImageSetIoAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (!data.empty())
    return false;
  if (out)
    *out = new ImageSetIoAlgorithm();
  return true;
}

std::vector<std::string> ImageSetIoAlgorithm::imageFilesIn(const std::string& folder) {
  return QtHelpers::filesInFolder(folder, readableImagePatterns());
}

void ImageSetIoAlgorithm::compute() {
  m_read.reset();
  setStatus(Error);
  const std::string folder = location();
  const std::vector<std::string> files = imageFilesIn(folder);
  if (files.empty()) {
    Log::log(Log::Error, kImageSetIoCategory, "Folder '" + folder + "' holds no image files");
    return;
  }
  auto frames = std::make_unique<SharedImageSet>();
  try {
    // Every header first: images compress so well that a small folder can describe more
    // than memory holds, which is refused before anything is decoded.
    uint64_t total = 0;
    for (const std::string& file : files)
      total += decodedImageBytes(file);
    if (total > kMaxFolderBytes)
      throw std::runtime_error("The images of folder '" + folder + "' take " + std::to_string(total >> 20) +
                               " MiB decoded, more than the " + std::to_string(kMaxFolderBytes >> 20) +
                               " MiB a folder is read into");
    for (const std::string& file : files) {
      std::unique_ptr<MemImage> image = readImageFile(file);
      if (frames->size() > 0 && (image->descriptor().dimensions() != frames->descriptor(0).dimensions() ||
                                 image->descriptor().channels() != frames->descriptor(0).channels() ||
                                 image->pixelType() != frames->descriptor(0).pixelType()))
        throw std::runtime_error("Image file '" + file + "' differs in size or channels from '" + files.front() + "'");
      frames->add(std::make_shared<SharedImage>(std::move(image)));
    }
  } catch (const std::exception& error) {
    Log::log(Log::Error, kImageSetIoCategory, error.what());
    return;
  }
  const std::filesystem::path folderPath = std::filesystem::path(folder).lexically_normal();
  frames->setName((folderPath.has_filename() ? folderPath : folderPath.parent_path()).filename().string());
  m_read = std::move(frames);
  setStatus(Success);
}

OwningDataList ImageSetIoAlgorithm::takeOutput() {
  OwningDataList output;
  if (m_read)
    output.add(std::move(m_read));
  return output;
}

std::string ImageSetIoAlgorithm::dataHandedOut() const {
  return ioMode() == IoMode::Read ? "the image set it reads" : "";
}

}  // namespace Velkaron
