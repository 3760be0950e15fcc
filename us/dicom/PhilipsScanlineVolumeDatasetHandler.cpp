/*
 * Loads 3D echo volumes from zlib-compressed frames in a private collection, along with the ECG
 * and heart rate of a second collection. A collection is a header table plus entries, refused
 * unless both agree in number. Frames are decompressed in order, and frame 0 fixes the length,
 * voxel count and dimensions that later frames must match; the dimensions are found from the
 * periods of its bytes. The crop is gathered over all frames before it is applied, so the volumes
 * keep one size. Timestamps, source information and fan geometry are attached after that, and scan
 * conversion reads the finished set.
 */
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SubProgress.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/ContainerWalk.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/Element.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/SourceInfoComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/CpuFFT.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VitalsDataComponent.h"
#include "us/dicom/BeamSpaceGeometry.h"
#include "us/dicom/PrivateDataCollection.h"
#include "us/scanconversion/ScanConversion3D.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <zlib.h>

#include <fmt/format.h>

#include <Eigen/Core>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <numbers>
#include <optional>
#include <stdexcept>

namespace Velkaron::US {

namespace {

using namespace PrivateDataCollection;

constexpr const char* kRawVolumeLogCategory = "US.DicomPhilips";
// The list sequence has one item per collection; inside such an item the type text tells the
// collections apart and the item sequence holds the data.
const DcmTagKey kCollectionListTag(0x200D, 0x3CF5);
const DcmTagKey kCollectionTypeTag(0x200D, 0x300D);
const DcmTagKey kCollectionItemTag(0x200D, 0x3CF1);
constexpr const char* k3dEchoType = "UDM_USD_DATATYPE_DIN_3D_ECHO";
constexpr const char* kPhysioType = "UDM_USD_DATATYPE_DIN_PHYSIO";
/// The stored depths are 0.98 times the fan's depths.
constexpr double kDepthScale = 1.0204081632653061;
// Byte offset of the heart rate in the payload of an ECG entry; the ECG sample itself is read from
// offset 0.
constexpr int kEcgValueByte = 36;
// The heart rate is the last field read and takes two bytes, so a payload needs at least 36 + 2 =
// 38 bytes.
constexpr int kEcgPayloadBytes = kEcgValueByte + 2;

// Puts the value together byte by byte, so the result does not depend on the host's byte order,
// and copies the bits to get the sign: FE FF becomes 0xFFFE and then -2.
int16_t readLittleEndianInt16(const uint8_t* bytes) {
  const uint16_t value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  int16_t signedValue = 0;
  std::memcpy(&signedValue, &value, sizeof value);
  return signedValue;
}

VitalsDataComponent::Time vitalsTime(int64_t microseconds) {
  return VitalsDataComponent::Time(std::chrono::microseconds(microseconds));
}

// ---- volume dimensions ---------------------------------------------------------------

/// The magnitude spectrum of `signal`, undone from the transform's 1 / N normalisation.
std::vector<double> fftAbs(const std::vector<double>& signal) {
  std::vector<std::complex<double>> spectrum;
  CpuFFT::toFrequencyDomain(signal, spectrum, nullptr);
  // The transform works on the next valid size, which can be longer than the signal, so that size
  // is the factor to undo. The result still has as many entries as the signal.
  const double scale = CpuFFT::nextValidSize(static_cast<int>(signal.size()));
  std::vector<double> magnitudes(signal.size());
  for (size_t i = 0; i < signal.size(); ++i)
    magnitudes[i] = std::hypot(spectrum[i].real(), spectrum[i].imag()) * scale;
  return magnitudes;
}

// The divisors of n in ascending order, built from its prime factors. For 12 the factor 2 occurs
// twice and gives 1, 2, 4; the remaining 3 then adds 3, 6, 12. For 1 the list is just 1. The order
// matters to takeBestCandidate, which settles equal scores by position.
std::vector<int> sortedDivisors(int n) {
  std::vector<int> divisors{1};
  int rest = n;
  // The square is formed in 64 bits, because for a rest near INT_MAX the factor reaches 46341,
  // whose square no longer fits an int.
  for (int factor = 2; rest > 1 && static_cast<long long>(factor) * factor <= rest; ++factor) {
    int power = 0;
    while (rest % factor == 0) {
      rest /= factor;
      ++power;
    }
    // Fixes the number of divisors known before this factor. Multiplying the ones added in this
    // round as well would put duplicates into the list.
    const size_t known = divisors.size();
    int multiplier = 1;
    for (int p = 0; p < power; ++p) {
      multiplier *= factor;
      for (size_t i = 0; i < known; ++i)
        divisors.push_back(divisors[i] * multiplier);
    }
  }
  // What is left has no factor up to its square root, so it is a prime that occurs once.
  if (rest > 1) {
    const size_t known = divisors.size();
    for (size_t i = 0; i < known; ++i)
      divisors.push_back(divisors[i] * rest);
  }
  std::sort(divisors.begin(), divisors.end());
  return divisors;
}

/// The best-scored candidate (the smaller divisor on equal scores), removed from the list.
int takeBestCandidate(std::vector<int>& candidates, const std::vector<double>& scores) {
  // The list must not be empty, since best is dereferenced after the loop in any case. Erasing
  // keeps the others in order, so a second call still sees ascending divisors.
  auto best = candidates.begin();
  for (auto it = candidates.begin(); it != candidates.end(); ++it)
    if (scores[static_cast<size_t>(*it)] > scores[static_cast<size_t>(*best)])
      best = it;
  const int divisor = *best;
  candidates.erase(best);
  return divisor;
}

/// Samples per beam, beams per plane and planes of a frame of `n` voxel bytes, from the two
/// strongest periods of its bytes; zeros (with the error logged) when there are none.
Eigen::Vector3i findScanlineDimensions(const uint8_t* bytes, int n) {
  const std::vector<double> signal(bytes, bytes + n);
  // Bytes that repeat every P positions give evenly spaced peaks in the spectrum, and the spectrum
  // of those peaks in turn peaks at index P. So scores[d] tells how strongly the frame repeats
  // with period d. The two periods looked for are the length of a beam and the length of a plane.
  const std::vector<double> scores = fftAbs(fftAbs(signal));
  // Divisors below the cube root of n are not considered as periods; for n = 240000 the limit is
  // 62.
  const int lowerLimit = static_cast<int>(std::pow(static_cast<double>(n), 1.0 / 3.0));
  std::vector<int> candidates;
  // The size test excludes n itself: scores has n entries, so index n would lie past its end.
  for (const int d : sortedDivisors(n))
    if (d != 1 && static_cast<size_t>(d) < scores.size() && d >= lowerLimit)
      candidates.push_back(d);
  Eigen::Vector3i dimensions = Eigen::Vector3i::Zero();
  if (candidates.size() >= 2) {
    const int first = takeBestCandidate(candidates, scores);
    const int second = takeBestCandidate(candidates, scores);
    // The shorter period is taken as the beam and the longer one as the plane, whichever scored
    // higher. With n = 240000 and the periods 100 and 6000 this gives 100 samples, 6000 / 100 = 60
    // beams and 240000 / 60 / 100 = 40 planes. The divisions truncate, so readFrames compares the
    // product with n again.
    const int a = std::min(first, second);
    const int b = std::max(first, second);
    dimensions = Eigen::Vector3i(a, b / a, (n / (b / a)) / a);
  }
  // Zeros remain when there were fewer than two candidates, for example for a prime n, whose
  // divisors 1 and n are both excluded.
  if (dimensions.minCoeff() <= 0) {
    Log::error(kRawVolumeLogCategory, "Could determine scanline dimension");
    dimensions.setZero();
  }
  return dimensions;
}

// ---- content bounds and cropping -------------------------------------------------------

/// Indices of the first and last voxel that is not 0, per axis; none for an empty volume.
std::optional<std::pair<Eigen::Vector3i, Eigen::Vector3i>> contentBounds(const MemImage& volume) {
  const Eigen::Vector3i size = volume.descriptor().dimensions();
  // The start values are turned around, lowest at the far corner and highest at the origin, so
  // that the first row with content replaces both.
  Eigen::Vector3i lowest = size - Eigen::Vector3i::Ones();
  Eigen::Vector3i highest = Eigen::Vector3i::Zero();
  bool found = false;
  const auto* voxels = static_cast<const uint8_t*>(volume.data());
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y) {
      const uint8_t* row = voxels + (static_cast<size_t>(z) * size.y() + y) * size.x();
      const uint8_t* end = row + size.x();
      const uint8_t* first = std::find_if(row, end, [](uint8_t v) { return v != 0; });
      if (first == end)
        continue;
      // Searches back from the end of the row to first, which is not 0 itself, so there is a hit.
      // base() points one past the voxel found, hence the minus 1: the row 0 0 5 7 0 gives first
      // at 2 and last at 3.
      const uint8_t* last = std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(first),
                                         [](uint8_t v) { return v != 0; })
                              .base() -
                            1;
      found = true;
      lowest = lowest.cwiseMin(Eigen::Vector3i(static_cast<int>(first - row), y, z));
      highest = highest.cwiseMax(Eigen::Vector3i(static_cast<int>(last - row), y, z));
    }
  if (!found)
    return std::nullopt;
  return std::make_pair(lowest, highest);
}

/// What all volumes may lose at their borders: the lower corner and the upper margin per axis.
/// Axis 0 keeps its first sample, the one nearest the transducer. Volumes without content
/// say nothing about the borders, so they cannot make the crop larger than a volume.
struct CropBounds {
  // INT_MAX means that no volume with content has been seen yet.
  Eigen::Vector3i lower = Eigen::Vector3i::Constant(INT_MAX);
  Eigen::Vector3i upperMargin = Eigen::Vector3i::Constant(INT_MAX);

  // Narrows the crop to what this volume can lose as well. For 40 planes with content in planes 3
  // to 35 of one volume and 5 to 37 of another, lower.z() is 3 and the margins 4 and 2 give 2, so
  // 40 - 3 - 2 = 35 planes remain.
  void include(const MemImage& volume) {
    const auto bounds = contentBounds(volume);
    if (!bounds)
      return;
    const Eigen::Vector3i last = volume.descriptor().dimensions() - Eigen::Vector3i::Ones();
    lower = lower.cwiseMin(bounds->first);
    upperMargin = upperMargin.cwiseMin(last - bounds->second);
    // Besides keeping the first sample, this clears the INT_MAX mark that finish() looks for.
    lower.x() = 0;
  }
  /// Nothing to crop when no volume had content.
  void finish() {
    // Has to run before the crop is used: with the marks still in place, adding lower and
    // upperMargin would overflow.
    if (lower.x() == INT_MAX) {
      lower.setZero();
      upperMargin.setZero();
    }
  }
};

// Crops first and flips afterwards, because the bounds were measured in the stored plane order.
// The flip reverses axis 2, and writeGeometry negates the elevational angles to go with it. A crop
// of zero skips the copy.
std::unique_ptr<MemImage> croppedAndFlipped(std::unique_ptr<MemImage> volume, const CropBounds& crop) {
  if ((crop.lower + crop.upperMargin) != Eigen::Vector3i::Zero()) {
    const Eigen::Vector3i size = volume->descriptor().dimensions() - crop.lower - crop.upperMargin;
    volume = ImageProcessing::createCropped(*volume, size, crop.lower);
  }
  ImageProcessing::computeFlipped(*volume, 2);
  return volume;
}

std::string vectorText(const Eigen::Vector3i& v) {
  return fmt::format("{} {} {}", v.x(), v.y(), v.z());
}

// ---- decompression ----------------------------------------------------------------------

/// The frames of one collection, decompressed one at a time into a buffer that grows while
/// frame 0 does not fit, up to PhilipsScanlineVolumeDatasetHandler::kMaxFrameBytes.
class FrameDecompressor {
public:
  FrameDecompressor() : m_buffer(PhilipsScanlineVolumeDatasetHandler::kInitialFrameBufferBytes, 0) {}

  // Grown means that the buffer is larger now but holds no valid frame, so the caller has to
  // decompress frame 0 again.
  enum class Result { Done, Grown, Failed };

  /// Decompresses `entry` into the buffer; the decompressed length is frameLength().
  Result decompress(const Entry& entry, int frame) {
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    uLongf length = static_cast<uLongf>(m_buffer.size());
    const int code =
      uncompress(m_buffer.data(), &length, entry.payload, static_cast<uLong>(std::max<int64_t>(entry.payloadSize, 0)));
    // Frame 0 alone may enlarge the buffer. A later frame that overflows it is longer than frame
    // 0, and readFrames would refuse it for its length anyway.
    if (code == Z_BUF_ERROR && frame == 0)
      return grow() ? Result::Grown : Result::Failed;
    if (code != Z_OK) {
      Log::warning(kRawVolumeLogCategory, fmt::format("Decompression error {} at frame {}", code, frame));
      return Result::Failed;
    }
    m_length = length;
    return Result::Done;
  }
  const uint8_t* data() const { return m_buffer.data(); }
  size_t frameLength() const { return m_length; }

private:
  bool grow() {
    const size_t size = m_buffer.size();
    // This limit also ends the retries in readFrames: a stream that reports a buffer error at
    // every size fails here instead of looping on.
    if (size * 2 > PhilipsScanlineVolumeDatasetHandler::kMaxFrameBytes) {
      Log::warning(kRawVolumeLogCategory,
                   fmt::format("Frame 0 does not fit in {} bytes, the most a frame may take; not loaded", size));
      return false;
    }
    Log::warning(kRawVolumeLogCategory, fmt::format("Insufficient buffer size {}, doubling", size));
    m_buffer.resize(size * 2, 0);
    return true;
  }

  std::vector<uint8_t> m_buffer;
  size_t m_length = 0;
};

/// The volumes read from the 3D echo collection, all of frame 0's dimensions, and the crop
/// they share.
struct FrameVolumes {
  std::vector<std::unique_ptr<MemImage>> volumes;
  // The decompressed length of frame 0 in bytes, which can be more than its voxel byte count.
  size_t frameSize = 0;
  Eigen::Vector3i dimensions = Eigen::Vector3i::Zero();
  CropBounds crop;
};

/// Whether frame i's voxel byte count fits its decompressed bytes and frame 0's volume; false
/// with the warning logged.
bool checkVoxelCount(int32_t voxelBytes, int32_t frameZeroVoxelBytes, size_t frameLength, int frame) {
  // The sign is tested first, since a negative count would turn into a huge size_t in the next
  // comparison.
  if (voxelBytes <= 0) {
    Log::warning(kRawVolumeLogCategory, fmt::format("Frame {} claims {} voxel bytes", frame, voxelBytes));
    return false;
  }
  if (static_cast<size_t>(voxelBytes) > frameLength) {
    Log::warning(kRawVolumeLogCategory, "Uncompressed frame data too small");
    return false;
  }
  // The volumes are allocated with frame 0's dimensions, so a larger count would make the copy in
  // readFrames write past the end of the volume, and a smaller one would leave part of it unset by
  // the copy.
  if (voxelBytes != frameZeroVoxelBytes) {
    Log::warning(kRawVolumeLogCategory, fmt::format("Frame {} holds {} voxel bytes (vs. {} in frame 0)", frame, voxelBytes,
                                               frameZeroVoxelBytes));
    return false;
  }
  return true;
}

/// Whether the memory the header entries promise (frame 0's dimension search, all volumes
/// together) stays within the handler's bounds; false with the warning logged. Checked
/// before anything is decompressed, since zlib expands a thousandfold.
bool checkPromisedMemory(const Headers& headers) {
  using Handler = PhilipsScanlineVolumeDatasetHandler;
  const int32_t frameZeroVoxels = headers.entries.empty() ? 0 : headers.entries[0].value;
  if (frameZeroVoxels <= 0)
    return true;  // refused with its own warning when the frame is read
  // This product and the one below are formed in 64 bits: 100 frames of 50000000 bytes are
  // 5000000000 bytes, too many for 32 bits.
  const uint64_t searchBytes = static_cast<uint64_t>(frameZeroVoxels) * Handler::kSearchBytesPerVoxel;
  if (searchBytes > Handler::kMaxSearchBytes) {
    Log::warning(kRawVolumeLogCategory,
                 fmt::format("Frame 0 holds {} voxel bytes; finding its dimensions would take {} bytes, more than "
                             "the {} allowed; not loaded",
                             frameZeroVoxels, searchBytes, Handler::kMaxSearchBytes));
    return false;
  }
  const uint64_t volumeBytes = static_cast<uint64_t>(frameZeroVoxels) * headers.entries.size();
  if (volumeBytes > Handler::kMaxVolumeBytes) {
    Log::warning(kRawVolumeLogCategory,
                 fmt::format("{} frames of {} voxel bytes would take {} bytes, more than the {} allowed; not loaded",
                             headers.entries.size(), frameZeroVoxels, volumeBytes, Handler::kMaxVolumeBytes));
    return false;
  }
  return true;
}

/// The dimensions of frame 0 (see findScanlineDimensions); zeros with a warning when the
/// search's memory cannot be had.
Eigen::Vector3i searchDimensions(const uint8_t* bytes, int n) {
  // A vector reports a size it cannot have with length_error and a failed allocation with
  // bad_alloc. Both handlers are empty, so control falls through to the warning, and the zeros
  // then fail the product check in readFrames.
  try {
    return findScanlineDimensions(bytes, n);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  Log::warning(kRawVolumeLogCategory, fmt::format("Could not allocate the dimension search for {} voxel bytes", n));
  return Eigen::Vector3i::Zero();
}

/// Decompresses every frame, finds the dimensions on frame 0 and copies each frame's voxels into
/// a volume; false (with the warning logged) when a frame cannot be read.
bool readFrames(const Headers& headers, const std::vector<Entry>& entries, ProgressTask* task, FrameVolumes& out) {
  if (!checkPromisedMemory(headers))
    return false;
  FrameDecompressor decompressor;
  ImageDescriptor descriptor(PixelType::UByte, 0, 0, 0, 1);
  const int n = static_cast<int>(entries.size());
  for (int i = 0; i < n; ++i) {
    const FrameDecompressor::Result result = decompressor.decompress(entries[static_cast<size_t>(i)], i);
    if (result == FrameDecompressor::Result::Failed)
      return false;
    if (result == FrameDecompressor::Result::Grown) {
      // The loop's increment brings the index back to 0, so frame 0 is read again into the larger
      // buffer. Nothing has been stored by then, so there is nothing to undo.
      i = -1;
      continue;
    }
    const size_t length = decompressor.frameLength();
    if (i == 0)
      out.frameSize = length;
    else if (length != out.frameSize) {
      Log::warning(kRawVolumeLogCategory,
                   fmt::format("Frame {} has different size {} bytes (vs. {} before)", i, length, out.frameSize));
      return false;
    }
    // Indexing the header table with the entry index relies on readWholeCollection, which has
    // compared the two counts.
    const int32_t voxelBytes = headers.entries[static_cast<size_t>(i)].value;
    if (!checkVoxelCount(voxelBytes, headers.entries[0].value, length, i))
      return false;
    if (i == 0) {
      out.dimensions = searchDimensions(decompressor.data(), voxelBytes);
      // Refuses the zeros of a failed search as well as dimensions that lost voxels to truncation.
      // After this check a volume has exactly voxelBytes voxels, which the copy below depends on.
      if (static_cast<long long>(out.dimensions.x()) * out.dimensions.y() * out.dimensions.z() != voxelBytes) {
        Log::warning(kRawVolumeLogCategory, "Could not retrieve exact raw volume dimensions");
        return false;
      }
      descriptor.setDimensions(out.dimensions);
    }
    std::unique_ptr<MemImage> volume;
    try {
      volume = MemImage::create(descriptor);
    } catch (const std::exception&) {
      Log::warning(kRawVolumeLogCategory, "Could not allocate volume buffer");
      return false;
    }
    // A decompressed frame can be longer than its voxels; the bytes behind them are ignored.
    std::memcpy(volume->data(), decompressor.data(), static_cast<size_t>(voxelBytes));
    // The bounds are taken from the voxels as stored, before cropping and flipping, and finish()
    // closes them after the last frame.
    out.crop.include(*volume);
    out.volumes.push_back(std::move(volume));
    if (task)
      task->setProgress(i);
  }
  out.crop.finish();
  return !out.volumes.empty();
}

// ---- geometry ---------------------------------------------------------------------------

/// The private element's text read whole as a number in C notation, whatever the locale (a
/// parser that follows the locale would stop at the point under a German one); throws when
/// it is missing or no finite number.
double privateNumber(DcmDataset& dataset, Uint16 element) {
  const std::string text = Dicom::Element<std::string>(dataset, {0x200D, element}, Dicom::Required, false).value();
  const std::optional<double> value = NumberText::parseDouble(text);
  // The whole text must parse, and NaN and infinity are refused too, as they would spread into the
  // angles and depths computed from them.
  if (!value || !std::isfinite(*value))
    throw std::runtime_error(fmt::format("(200D,{:04X}) \"{}\" is no number", element, text));
  return *value;
}

/// The fan of the volumes from the seven private geometry elements, as "MetaData" keys and as
/// a FrameGeometry3D; when one cannot be read, a warning and no geometry.
void writeGeometry(DcmDataset& dataset, SharedImageSet& set) {
  double start = 0, end = 0, lateral[2] = {}, elevational[2] = {};
  // The elements are read before anything is written to the set, so a failure leaves it without
  // this geometry instead of with half of it. The volumes are still returned.
  try {
    // The near depth is the sum of two elements, while the far depth is stored as one.
    start = privateNumber(dataset, 0x3101) + privateNumber(dataset, 0x3102);
    end = privateNumber(dataset, 0x3103);
    lateral[0] = privateNumber(dataset, 0x3104);
    lateral[1] = privateNumber(dataset, 0x3105);
    elevational[0] = privateNumber(dataset, 0x3203);
    elevational[1] = privateNumber(dataset, 0x3204);
  } catch (const std::exception&) {
    Log::warning(kRawVolumeLogCategory, "Could not extract 3D fan geometry parameters");
    return;
  }
  constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
  Dicom::BeamSpaceGeometry beams;
  // The angles are converted from radians to degrees and may be stored in either order. For -0.5
  // and 0.5 the minimum is about -28.6 and the span about 57.3.
  beams.lateralMin = std::min(lateral[0], lateral[1]) * kDegreesPerRadian;
  beams.lateralSpan = std::max(lateral[0], lateral[1]) * kDegreesPerRadian - beams.lateralMin;
  // Negating swaps the two ends, so the minimum comes from the larger stored angle. For 0.1 and
  // 0.3 the minimum is about -17.2 and the span about 11.5.
  beams.elevationMin = -std::max(elevational[0], elevational[1]) * kDegreesPerRadian;
  beams.elevationSpan = -std::min(elevational[0], elevational[1]) * kDegreesPerRadian - beams.elevationMin;
  // Stored depths from 9.8 to 107.8 become a start of 10 and a span of 100.
  beams.axialMin = start * kDepthScale;
  beams.axialSpan = (end - start) * kDepthScale;
  beams.zAxialMin = beams.axialMin;
  beams.pyramidMode = true;
  beams.attachTo(set);
}

// ---- collections --------------------------------------------------------------------

struct Collection {
  // Index i means the same frame or sample in headers.entries and in entries.
  Headers headers;
  std::vector<Entry> entries;
};

/// The header table and the entries of a collection item, when both give the same number of
/// entries and there is at least one; `countMismatch` is the warning when they disagree.
std::optional<Collection> readWholeCollection(DcmItem* item, const char* countMismatch) {
  // Null is accepted so that the result of hasPrivateCollection can be passed straight in.
  if (!item)
    return std::nullopt;
  Collection collection;
  // The headers have to be read first, because their entry size is needed to split the data into
  // entries.
  collection.headers = readCollectionHeaders(*item);
  collection.entries = readCollection(*item, collection.headers.entrySize);
  if (collection.headers.entries.size() != collection.entries.size()) {
    Log::warning(kRawVolumeLogCategory, countMismatch);
    return std::nullopt;
  }
  // An empty collection is refused without a warning, so callers can rely on entry 0.
  if (collection.entries.empty())
    return std::nullopt;
  return collection;
}

// ---- assembling the scan-line set -------------------------------------------------------

void attachSourceAndInfo(DcmDataset& dataset, SharedImageSet& set) {
  Dicom::DatasetModuleList list(dataset);
  const Dicom::CommonModule common(list, Dicom::Module::UserOptional);
  common.load(*set.components().getOrCreate<ImageInfoDataComponent>());
  const std::string sopInstance =
    Dicom::Element<std::string>(dataset, {0x0008, 0x0018}, Dicom::Optional, false).value("");
  // Adds one source component per image with the image's index, so the volumes must be in the set
  // already.
  for (int i = 0; i < set.size(); ++i)
    set.elementwiseComponents(i).add(std::make_unique<Dicom::SourceInfoComponent>("", i, sopInstance));
}

}  // namespace

PhilipsScanlineVolumeDatasetHandler::PhilipsScanlineVolumeDatasetHandler() {
  loadScreencapture.setLabel("Load Screencapture");
  loadScanlinesParam.setLabel("Load Scanlines");
  loadCartesian.setLabel("Load Cartesian");
}

PhilipsScanlineVolumeDatasetHandler::~PhilipsScanlineVolumeDatasetHandler() = default;

std::pair<Dicom::DatasetHandler::Datasets, Dicom::DatasetHandler::Datasets>
PhilipsScanlineVolumeDatasetHandler::selectDatasets(const Datasets& datasets) const {
  std::pair<Datasets, Datasets> selection;
  // With both outputs off loadFromDataset returns nothing for such a data set, so the other
  // loaders must get it too.
  const bool alsoToOthers = loadScreencapture.value() || (!loadScanlinesParam.value() && !loadCartesian.value());
  for (const auto& dataset : datasets) {
    if (!dataset)
      continue;
    DcmSequenceOfItems* collections = nullptr;
    // The presence of the collection list at the top level is enough here; which types it holds is
    // not looked at before loading.
    if (dataset->findAndGetSequence(kCollectionListTag, collections, false).good() && collections) {
      selection.second.push_back(dataset);
      if (alsoToOthers)
        selection.first.push_back(dataset);
    } else {
      selection.first.push_back(dataset);
    }
  }
  return selection;
}

// The data item of the first collection whose type text equals type, or null. The item still
// belongs to the data set, so the caller must neither delete it nor use it after the data set is
// gone.
DcmItem* PhilipsScanlineVolumeDatasetHandler::hasPrivateCollection(DcmDataset& dataset, const std::string& type) const {
  DcmSequenceOfItems* collections = nullptr;
  if (dataset.findAndGetSequence(kCollectionListTag, collections, false).bad() || !collections)
    return nullptr;
  for (DcmItem* item : Dicom::ContainerWalk::items(*collections)) {
    const char* itemType = nullptr;
    DcmSequenceOfItems* inner = nullptr;
    // The extra null tests cover an element that is there but empty; comparing a std::string with
    // a null pointer is undefined.
    if (item->findAndGetString(kCollectionTypeTag, itemType).bad() || !itemType ||
        item->findAndGetSequence(kCollectionItemTag, inner, false).bad() || !inner)
      continue;
    // A collection of the right type that does not hold exactly one item is passed over, and the
    // search goes on.
    if (type == itemType && inner->card() == 1)
      return inner->getItem(0);
  }
  return nullptr;
}

// Null when the collection is absent or cannot be read in full; loadFromDataset then returns the
// volumes without vitals.
std::unique_ptr<VitalsDataComponent> PhilipsScanlineVolumeDatasetHandler::loadEcg(DcmDataset& dataset) const {
  const std::optional<Collection> collection =
    readWholeCollection(hasPrivateCollection(dataset, kPhysioType), "Could not extract number of ECG samples");
  if (!collection)
    return nullptr;
  const std::vector<Entry>& entries = collection->entries;
  // The sizes are checked before the first entry is used, so the loop below can read bytes 0 to 1
  // and 36 to 37 without a test of its own, and a short entry does not leave a partial ECG.
  for (size_t k = 0; k < entries.size(); ++k)
    if (entries[k].payloadSize < kEcgPayloadBytes) {
      Log::warning(kRawVolumeLogCategory, fmt::format("ECG entry {} holds {} bytes, {} needed; no ECG loaded", k,
                                                 entries[k].payloadSize, kEcgPayloadBytes));
      return nullptr;
    }
  auto ecg = std::make_unique<VitalsDataComponent>();
  ecg->addTimeSeries(VitalsDataComponent::Ecg);
  ecg->addTimeSeries(VitalsDataComponent::HeartRate);
  std::optional<int16_t> lastValue;
  for (size_t k = 0; k < entries.size(); ++k) {
    const Entry& entry = entries[k];
    const VitalsDataComponent::Time time = vitalsTime(entry.timeMicroseconds);
    ecg->add(time, readLittleEndianInt16(entry.payload), VitalsDataComponent::Ecg, 0);
    const int16_t value = readLittleEndianInt16(entry.payload + kEcgValueByte);
    // The heart rate gets a point when it changes, and one at the last entry so that the series
    // reaches the end of the ECG. The rates 60, 60, 62, 62 give points at entries 0, 2 and 3.
    if (!lastValue || value != *lastValue || k + 1 == entries.size()) {
      ecg->add(time, value, VitalsDataComponent::HeartRate, 0);
      lastValue = value;
    }
  }
  return ecg;
}

std::unique_ptr<SharedImageSet> PhilipsScanlineVolumeDatasetHandler::loadScanlines(DcmDataset& dataset,
                                                                                   Progress* progress) const {
  const std::optional<Collection> collection =
    readWholeCollection(hasPrivateCollection(dataset, k3dEchoType), "Could not extract number of volumes");
  if (!collection)
    return nullptr;
  const Headers& headers = collection->headers;
  const std::vector<Entry>& entries = collection->entries;
  const int n = static_cast<int>(entries.size());
  Log::info(kRawVolumeLogCategory, fmt::format("Found Philips 3D raw data, frame count {}", n));
  std::unique_ptr<ProgressTask> task = progress ? progress->addTask(n, "Loading Frames...") : nullptr;

  FrameVolumes frames;
  // On success there is one volume per entry, so image i, entry i and header i stay matched in the
  // steps below.
  if (!readFrames(headers, entries, task.get(), frames))
    return nullptr;
  Log::info(kRawVolumeLogCategory, fmt::format("Volume buffer size {}, image dimensions {}, zero bounds lower [{}], upper [{}]",
                                          frames.frameSize, vectorText(frames.dimensions),
                                          vectorText(frames.crop.lower), vectorText(frames.crop.upperMargin)));

  auto set = std::make_unique<SharedImageSet>();
  // The shared crop gives the volumes the same size. A volume is moved into the call, so its
  // uncropped voxels are freed once the cropped copy exists.
  for (auto& volume : frames.volumes)
    set->add(std::make_shared<SharedImage>(croppedAndFlipped(std::move(volume), frames.crop)));
  set->properties().setParam("topDown", true);
  set->setModality(Data::Modality::Ultrasound);
  // The header times are in microseconds and are stored as seconds: 1500000 becomes 1.5.
  for (int i = 0; i < n; ++i)
    set->setTimestamp(static_cast<double>(headers.entries[static_cast<size_t>(i)].timeMicroseconds) / 1e6, i);
  attachSourceAndInfo(dataset, *set);
  writeGeometry(dataset, *set);
  return set;
}

OwningDataList PhilipsScanlineVolumeDatasetHandler::loadFromDataset(DcmDataset& dataset, Dicom::ErrorRecorder*,
                                                                    Progress* progress) const {
  const bool wantScanlines = loadScanlinesParam.value();
  const bool wantCartesian = loadCartesian.value();
  if (!wantScanlines && !wantCartesian)
    return {};
  std::unique_ptr<ProgressTask> task = progress ? progress->addTask(100, "Loading dataset") : nullptr;
  // Loading the frames takes the whole bar when nothing is converted, else the first half. With a
  // split of 1.0 the range of conversionProgress is empty and it is not used.
  const double split = wantScanlines && !wantCartesian ? 1.0 : 0.5;
  SubProgress scanlineProgress(task.get(), 0.0, split);
  SubProgress conversionProgress(task.get(), split, 1.0);

  std::unique_ptr<SharedImageSet> scanlines = loadScanlines(dataset, &scanlineProgress);
  if (!scanlines)
    return {};
  std::unique_ptr<SharedImageSet> cartesian;
  if (wantCartesian) {
    // The conversion points at the scan-line set, which is therefore moved into the result after
    // this block and not before.
    ScanConversion3D conversion(scanlines.get());
    conversion.setProgress(&conversionProgress);
    conversion.compute();
    cartesian = conversion.takeOutput().extractFirstImage();
    // A failed conversion ends the load with an empty result, even when the scan-line set was
    // wanted too.
    if (!cartesian) {
      Log::warning(kRawVolumeLogCategory, "Could not create scanconverted volumes");
      return {};
    }
  }
  std::unique_ptr<VitalsDataComponent> ecg = loadEcg(dataset);

  // One copy of the tags (and the raw collections with them), shared by both sets.
  const Dicom::TagStoreDataComponent tags(dataset);
  OwningDataList out;
  if (wantScanlines) {
    scanlines->components().add(tags.clone());
    // When both sets are returned, the scan-line set takes a clone and the original goes to the
    // Cartesian set below. When the scan-line set is alone, it takes the original.
    if (ecg && cartesian)
      scanlines->components().add(ecg->clone());
    else if (ecg)
      scanlines->components().add(std::move(ecg));
    out.add(std::move(scanlines));
  }
  if (cartesian) {
    // A converted set that already carries a tag store keeps it and gets no second one.
    if (!cartesian->components().get<Dicom::TagStoreDataComponent>())
      cartesian->components().add(tags.clone());
    if (ecg)
      cartesian->components().add(std::move(ecg));
    out.add(std::move(cartesian));
  }
  return out;
}

}  // namespace Velkaron::US
