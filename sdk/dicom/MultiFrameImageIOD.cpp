/*
 * Describes the frames of one DICOM image data set and decodes them into images. loadFrames runs
 * first: it checks the image attributes, builds the state both phases share in m_decoder, compares
 * the pixel data's size with the number of frames, and only then describes each frame with its
 * spacing, pose and time. loadFrameData later decodes one described frame through DCMTK and turns
 * the stored samples into grey values or 8-bit RGB. Attributes that do not fit throw
 * std::runtime_error in the first phase, while a frame that cannot be decoded is recorded as an
 * error and answered with false.
 */
#include "sdk/dicom/MultiFrameImageIOD.h"

#include "sdk/dicom/ContainerWalk.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/SegmentedPalette.h"
#include "sdk/lib/MemImage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Velkaron::Dicom {

namespace MultiFrameDecoding {

constexpr Tag pixelDataTag{0x7FE0, 0x0010};

/// The stored frame: what the data set says one frame of pixel data holds.
struct StoredLayout {
  int samples = 1;
  int bytesPerSample = 1;
  // Only this many low bits of a sample carry its value; frameLayout keeps the number between 1
  // and the bits allocated.
  int bitsStored = 8;
  bool isSigned = false;
  std::string photometric;
  // Size without the byte that pads an odd frame to an even length; frameLayout keeps it above 0
  // and small enough for the padded size to fit 32 bits.
  uint64_t frameBytes = 0;
};

/// One colour channel's palette: entries indexed from `firstMapped`, values scaled to 8 bits.
struct Palette {
  int firstMapped = 0;
  // lookUp needs at least one value here; readPalette makes at least one.
  std::vector<uint8_t> values;

  // Indices outside the table take its nearest end: with firstMapped 10 and 4 values, index 3
  // gives values[0] and index 200 gives values[3].
  uint8_t lookUp(int index) const {
    const int i = std::clamp(index - firstMapped, 0, static_cast<int>(values.size()) - 1);
    return values[static_cast<size_t>(i)];
  }
};

// Rounds before limiting, so 254.6 becomes 255 and -3.2 becomes 0.
uint8_t clampToByte(double value) {
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Works in place: the bits above bitsStored are cleared or, for a signed type, filled with the
// sign, and then MONOCHROME1 is inverted. The order matters, because the inversion takes the
// values to lie in the stored range already.
template <typename T>
void fixGreyValues(T* values, size_t count, const StoredLayout& stored) {
  const int bits = stored.bitsStored;
  const int totalBits = 8 * static_cast<int>(sizeof(T));
  if (bits > 0 && bits < totalBits) {
    using Unsigned = std::make_unsigned_t<T>;
    const Unsigned mask = static_cast<Unsigned>((Unsigned(1) << bits) - 1);
    const Unsigned signBit = static_cast<Unsigned>(Unsigned(1) << (bits - 1));
    for (size_t i = 0; i < count; ++i) {
      Unsigned v = static_cast<Unsigned>(values[i]) & mask;
      // Sign extension: with 12 bits stored in a signed 16-bit sample, 0x0FFF has bit 0x0800 set,
      // so 0xF000 is added and the value becomes -1.
      if (std::is_signed_v<T> && (v & signBit))
        v = static_cast<Unsigned>(v | static_cast<Unsigned>(~mask));
      values[i] = static_cast<T>(v);
    }
  }
  if (stored.photometric == "MONOCHROME1") {
    // Brightest value shown dark: turned so that larger values are brighter, as elsewhere.
    const auto high = std::is_signed_v<T> ? T(0) : static_cast<T>(bits >= totalBits ? std::numeric_limits<T>::max()
                                                                                     : (1LL << bits) - 1);
    // An unsigned 12-bit value 100 becomes 4095 - 100 = 3995; a signed value v becomes -1 - v, so
    // -2048 and 2047 change places without leaving the range.
    for (size_t i = 0; i < count; ++i)
      values[i] = std::is_signed_v<T> ? static_cast<T>(-1 - values[i]) : static_cast<T>(high - values[i]);
  }
}

// Expects raw to hold at least image.byteSize() bytes; loadFrameData compares the image with the
// frame's layout before it decodes.
void copyGrey(const uint8_t* raw, MemImage& image, const StoredLayout& stored) {
  std::memcpy(image.data(), raw, image.byteSize());
  const size_t count = image.byteSize() / static_cast<size_t>(stored.bytesPerSample);
  // The pixel type already carries the size and sign chosen in frameLayout, so it selects the type
  // for fixGreyValues; the six cases are those frameLayout gives grey frames.
  switch (image.pixelType()) {
    case PixelType::UByte: fixGreyValues(static_cast<uint8_t*>(image.data()), count, stored); break;
    case PixelType::Byte: fixGreyValues(static_cast<int8_t*>(image.data()), count, stored); break;
    case PixelType::UShort: fixGreyValues(static_cast<uint16_t*>(image.data()), count, stored); break;
    case PixelType::Short: fixGreyValues(static_cast<int16_t*>(image.data()), count, stored); break;
    case PixelType::UInt: fixGreyValues(static_cast<uint32_t*>(image.data()), count, stored); break;
    case PixelType::Int: fixGreyValues(static_cast<int32_t*>(image.data()), count, stored); break;
    default: break;
  }
}

/// Three 8-bit samples per pixel, interleaved or in planes, as RGB; YBR_FULL converted.
bool copyColour(const uint8_t* raw, MemImage& image, bool planar, const std::string& model) {
  // The model is the one DCMTK reports for the decoded frame, which can differ from the
  // photometric interpretation in the data set. A model other than these two is refused before the
  // image is touched.
  const bool ybr = model == "YBR_FULL";
  if (!ybr && model != "RGB")
    return false;
  const size_t pixels = static_cast<size_t>(image.width()) * static_cast<size_t>(image.height());
  auto* out = static_cast<uint8_t*>(image.data());
  for (size_t p = 0; p < pixels; ++p) {
    std::array<double, 3> s{};
    // In planes, sample c of a pixel lies c whole planes further on: with 100 pixels, the second
    // sample of pixel 5 is at 105, and at 16 when interleaved.
    for (size_t c = 0; c < 3; ++c)
      s[c] = planar ? raw[c * pixels + p] : raw[3 * p + c];
    if (ybr) {
      // Cb and Cr are stored with an offset of 128. Y 100, Cb 128, Cr 228 gives cr = 100 and so R
      // 240, G 29, B 100 after rounding.
      const double y = s[0], cb = s[1] - 128.0, cr = s[2] - 128.0;
      s = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
    }
    for (size_t c = 0; c < 3; ++c)
      out[3 * p + c] = clampToByte(s[c]);
  }
  return true;
}

// Writes three bytes for each one-sample pixel, so the image must be the 3-channel one frameLayout
// describes; one stored index selects from all three tables.
void copyPalette(const uint8_t* raw, MemImage& image, const StoredLayout& stored, const std::array<Palette, 3>& lut) {
  const size_t pixels = static_cast<size_t>(image.width()) * static_cast<size_t>(image.height());
  auto* out = static_cast<uint8_t*>(image.data());
  for (size_t p = 0; p < pixels; ++p) {
    int index = 0;
    if (stored.bytesPerSample == 1)
      index = raw[p];
    else {
      // memcpy reads the 16-bit index without treating the byte buffer as an array of uint16_t.
      uint16_t v = 0;
      std::memcpy(&v, raw + 2 * p, 2);
      index = v;
    }
    for (size_t c = 0; c < 3; ++c)
      out[3 * p + c] = lut[c].lookUp(index);
  }
}

/// The 16-bit values of one colour's table: the plain table (0028,1201..1203) when there is
/// one, else the segmented one (0028,1221..1223) expanded. Throws std::runtime_error naming
/// what is missing or cannot be decoded.
std::vector<uint16_t> readPaletteValues(DcmDataset& dataset, const DcmTagKey& dataTag, const DcmTagKey& segmentedTag,
                                        size_t entries, const char* colour) {
  const Uint16* data = nullptr;
  unsigned long count = 0;
  // A plain table that is too short is an error and does not fall back to the segmented one; a
  // longer one is cut to the descriptor's number of entries.
  if (dataset.findAndGetUint16Array(dataTag, data, &count).good() && data) {
    if (count < entries)
      throw std::runtime_error(fmt::format("the {} palette holds {} values, fewer than its descriptor's {}", colour,
                                           count, entries));
    return std::vector<uint16_t>(data, data + entries);
  }
  if (dataset.findAndGetUint16Array(segmentedTag, data, &count).good() && data) {
    try {
      return SegmentedPalette::expand(data, count, entries);
    } catch (const std::runtime_error& error) {
      throw std::runtime_error(fmt::format("the {} segmented palette cannot be decoded: {}", colour, error.what()));
    }
  }
  throw std::runtime_error(fmt::format("the {} palette has neither lookup table data ({}) nor segmented data ({})",
                                       colour, dataTag.toString().c_str(), segmentedTag.toString().c_str()));
}

/// Reads one colour's palette; throws std::runtime_error when the tables do not fit.
Palette readPalette(DcmDataset& dataset, const DcmTagKey& descriptorTag, const DcmTagKey& dataTag,
                    const DcmTagKey& segmentedTag, const char* colour) {
  Element<std::vector<int>> descriptor(dataset, {descriptorTag.getGroup(), descriptorTag.getElement()}, Required, false);
  const std::vector<int> d = descriptor.value(std::vector<int>());
  // The three values are the number of entries, the first mapped index and the bits per entry.
  if (d.size() != 3 || (d[2] != 8 && d[2] != 16))
    throw std::runtime_error(fmt::format("the {} palette descriptor does not describe a lookup table", colour));
  // The standard writes 65536 entries as 0, since that number does not fit 16 bits.
  const size_t entries = d[0] <= 0 ? 65536u : static_cast<size_t>(d[0]);
  const std::vector<uint16_t> data = readPaletteValues(dataset, dataTag, segmentedTag, entries, colour);
  Palette palette;
  palette.firstMapped = d[1];
  palette.values.resize(entries);
  // 16-bit entries keep their high byte, so 0xAB12 becomes 0xAB. Entries declared as 8-bit are
  // taken as they are, except that one above 255 is also cut to its high byte.
  for (size_t i = 0; i < entries; ++i)
    palette.values[i] = static_cast<uint8_t>(d[2] == 16 ? data[i] >> 8 : (data[i] > 255 ? data[i] >> 8 : data[i]));
  return palette;
}

/// What is wrong with the RLE header of a frame's fragment (empty when nothing): DCMTK's decoder
/// follows the segment offsets without checking them against the fragment.
std::string rleHeaderProblem(const std::vector<DcmPixelItem*>& fragments, int frameNumber, uint32_t segmentsExpected) {
  // Item 0 is the offset table; RLE puts each frame in one fragment of its own.
  const size_t index = static_cast<size_t>(frameNumber) + 1;
  // An index past the last item counts as a missing fragment.
  DcmPixelItem* fragment = index < fragments.size() ? fragments[index] : nullptr;
  Uint8* bytes = nullptr;
  if (!fragment || fragment->getUint8Array(bytes).bad() || !bytes)
    return "its RLE fragment is missing";
  const uint32_t length = fragment->getLength();
  // The header is 16 words of 4 bytes: the number of segments, then their offsets.
  if (length < 64)
    return fmt::format("its RLE fragment of {} bytes is shorter than the RLE header", length);
  uint32_t header[16];  // little endian on disk
  for (size_t i = 0; i < 16; ++i)
    header[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                uint32_t(bytes[4 * i + 3]) << 24;
  // Past this check header[0] equals segmentsExpected, at most 4 for the layouts frameLayout
  // accepts, so the loop below stays inside the 16 words.
  if (header[0] != segmentsExpected)
    return fmt::format("its RLE header names {} segments where the image has {}", header[0], segmentsExpected);
  // The first segment must follow the header directly and each later one must start further on,
  // still inside the fragment: with 900 bytes, offsets 64 and 500 pass, while 64 and 64 or 64 and
  // 900 do not.
  for (uint32_t i = 1; i <= header[0]; ++i)
    if ((i == 1 ? header[i] != 64 : header[i] <= header[i - 1]) || header[i] >= length)
      return fmt::format("RLE segment {} starts at {}, outside its fragment of {} bytes", i, header[i], length);
  return {};
}

/// When each frame starts (seconds) by the Frame Time Vector, whose first value (the time
/// before the first frame) is not counted; empty unless it holds one value per frame.
std::vector<double> frameStartsFromIncrements(const std::vector<double>& increments, int frames) {
  // Increments of 0, 40 and 50 ms give starts of 0, 0.04 and 0.09 s, and a first value of 33 would
  // give the same. When the result is empty, describeFrame turns to Frame Time.
  if (increments.size() != static_cast<size_t>(frames))
    return {};
  std::vector<double> starts(increments.size());
  double milliseconds = 0;
  for (size_t i = 0; i < increments.size(); ++i) {
    if (i > 0)
      milliseconds += increments[i];
    starts[i] = milliseconds / 1000.0;
  }
  return starts;
}

}  // namespace MultiFrameDecoding

// What is worked out once per data set and used for its frames. frameLayout creates it anew,
// checkPixelDataSize adds the RLE fragments, and loadFrames the fragment indices and frame starts;
// loadFrameData reads it and updates nextFragment.
struct MultiFrameImageIOD::Decoder {
  MultiFrameDecoding::StoredLayout stored;
  bool planar = false;
  std::array<MultiFrameDecoding::Palette, 3> palette;
  std::vector<Uint32> nextFragment;  // per frame, 0 where unknown
  std::vector<DcmPixelItem*> rleFragments;  // when the pixel data is RLE: the offset table, then the fragments
  std::vector<double> frameStarts;  // seconds, by the Frame Time Vector (read once, not per frame)
};

MultiFrameImageIOD::MultiFrameImageIOD(DcmDataset& dataset, std::string path) : IOD(dataset, std::move(path)) {}

MultiFrameImageIOD::~MultiFrameImageIOD() = default;

// A data set without the element counts as one frame; a number below 1 throws, so callers can use
// the result as a size.
int MultiFrameImageIOD::numberOfFrames() const {
  if (!numberOfFramesElement.exists())
    return 1;
  const int frames = numberOfFramesElement.value();
  if (frames < 1)
    throw std::runtime_error(fmt::format("Number of Frames is {}", frames));
  return frames;
}

// Must run before checkPixelDataSize and loadFrameData, which use the m_decoder made here. That is
// replaced only after the checks have passed and the palettes are read, so a throw on the way
// leaves the former one in place.
ImageDescriptor MultiFrameImageIOD::frameLayout() {
  using namespace MultiFrameDecoding;
  const int height = rows.value(), width = columns.value();
  const int samples = samplesPerPixel.value(), bits = bitsAllocated.value();
  const bool isSigned = pixelRepresentation.value(0) == 1;
  const std::string photometric = photometricInterpretation.value();
  if (width < 1 || height < 1 || width > 65535 || height > 65535)
    throw std::runtime_error(fmt::format("the image size {} x {} is not an image", width, height));
  const bool grey = photometric == "MONOCHROME1" || photometric == "MONOCHROME2";
  const bool palette = photometric == "PALETTE COLOR";
  if (samples != ((grey || palette) ? 1 : 3))
    throw std::runtime_error(fmt::format("{} samples per pixel do not fit the photometric interpretation '{}'", samples,
                                         photometric));
  // Names starting with YBR_ pass here, because loadFrameData judges the colour model of the
  // decoded frame instead.
  if (!grey && !palette && photometric != "RGB" && !photometric.starts_with("YBR_"))
    throw std::runtime_error("the photometric interpretation '" + photometric + "' is not supported");
  // Grey samples may have 8, 16 or 32 bits, palette indices 8 or 16, colour samples only 8. This
  // also makes bits / 8 at least 1, so frameBytes, a divisor in checkPixelDataSize, cannot be 0.
  if (grey ? (bits != 8 && bits != 16 && bits != 32) : palette ? (bits != 8 && bits != 16) : bits != 8)
    throw std::runtime_error(fmt::format("{} bits allocated per sample are not supported for '{}'", bits, photometric));

  Decoder decoder;
  decoder.stored = {samples, bits / 8, std::clamp(bitsStored.value(bits), 1, bits), isSigned, photometric,
                    static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(samples) *
                      static_cast<uint64_t>(bits / 8)};
  // The margin leaves room for the padding byte of an odd frame, since loadFrameData passes the
  // buffer size to DCMTK as a Uint32.
  if (decoder.stored.frameBytes >= std::numeric_limits<Uint32>::max() - 1)
    throw std::runtime_error(fmt::format("a frame of {} bytes is larger than this reader handles", decoder.stored.frameBytes));
  decoder.planar = planarConfiguration.value(0) == 1;
  if (palette) {
    decoder.palette = {readPalette(dataset(), DCM_RedPaletteColorLookupTableDescriptor,
                                   DCM_RedPaletteColorLookupTableData, DCM_SegmentedRedPaletteColorLookupTableData,
                                   "red"),
                       readPalette(dataset(), DCM_GreenPaletteColorLookupTableDescriptor,
                                   DCM_GreenPaletteColorLookupTableData, DCM_SegmentedGreenPaletteColorLookupTableData,
                                   "green"),
                       readPalette(dataset(), DCM_BluePaletteColorLookupTableDescriptor,
                                   DCM_BluePaletteColorLookupTableData, DCM_SegmentedBluePaletteColorLookupTableData,
                                   "blue")};
  }
  m_decoder = std::make_unique<Decoder>(std::move(decoder));

  // Palette and colour frames come out as 8-bit RGB, so only grey frames keep their stored size
  // and sign.
  PixelType type = PixelType::UByte;
  if (grey)
    type = bits == 8 ? (isSigned ? PixelType::Byte : PixelType::UByte)
         : bits == 16 ? (isSigned ? PixelType::Short : PixelType::UShort)
                      : (isSigned ? PixelType::Int : PixelType::UInt);
  return ImageDescriptor(type, width, height, 1, grey ? 1 : 3);
}

// Refuses a frame count the pixel data cannot hold before loadFrames allocates anything per frame.
void MultiFrameImageIOD::checkPixelDataSize(uint64_t frames, uint64_t frameBytes) {
  DcmPixelData* data = pixelData.value();
  E_TransferSyntax xfer = EXS_Unknown;
  const DcmRepresentationParameter* parameter = nullptr;
  data->getCurrentRepresentationKey(xfer, parameter);
  if (!DcmXfer(xfer).isEncapsulated()) {
    const uint64_t length = data->getLength();
    // Only whole frames count: 5242880 bytes hold 10 frames of 524288 bytes, and one byte less
    // holds 9.
    if (frames > length / frameBytes)
      throw std::runtime_error(fmt::format("{} frames of {} bytes need {} bytes of pixel data; the file holds {}",
                                           frames, frameBytes, frames * frameBytes, length));
    return;
  }
  DcmPixelSequence* sequence = nullptr;
  if (data->getEncapsulatedRepresentation(xfer, parameter, sequence).bad() || !sequence)
    throw std::runtime_error("the compressed pixel data cannot be found");
  std::vector<DcmPixelItem*> items = ContainerWalk::fragments(*sequence);
  const uint64_t fragments = items.empty() ? 0 : items.size() - 1;  // item 0: offset table
  uint64_t bytes = 0;
  for (size_t i = 1; i < items.size(); ++i)
    bytes += items[i]->getLength();
  // A frame needs at least one fragment of its own. More fragments than frames are accepted here,
  // as a compressed frame can be split over several.
  if (frames > fragments)
    throw std::runtime_error(
      fmt::format("{} frames cannot come from the {} fragments of the compressed pixel data", frames, fragments));
  // kMaxExpansion limits how many times larger than the compressed bytes the decoded frames may be
  // together.
  if (frames > kMaxExpansion * bytes / frameBytes)
    throw std::runtime_error(fmt::format("{} frames of {} bytes cannot come from {} bytes of compressed pixel data",
                                         frames, frameBytes, bytes));
  if (xfer == EXS_RLELossless) {
    // rleHeaderProblem finds a frame's fragment by the frame number alone, which works only with
    // exactly one fragment per frame.
    if (fragments != frames)
      throw std::runtime_error(fmt::format("the RLE pixel data holds {} fragments for {} frames", fragments, frames));
    m_decoder->rleFragments = std::move(items);
  }
}

// The order is binding: frameLayout makes m_decoder, the size check must pass before the vectors
// are sized by the frame count, and the frame starts must be there before describeFrame looks for
// them.
std::vector<FrameDescriptor> MultiFrameImageIOD::loadFrames() {
  const ImageDescriptor layout = frameLayout();
  const int frames = numberOfFrames();
  checkPixelDataSize(static_cast<uint64_t>(frames), m_decoder->stored.frameBytes);
  m_decoder->nextFragment.assign(static_cast<size_t>(frames), 0);
  m_decoder->frameStarts = MultiFrameDecoding::frameStartsFromIncrements(frameTimeVector.value({}), frames);
  std::vector<FrameDescriptor> descriptors;
  descriptors.reserve(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i)
    descriptors.push_back(describeFrame(i, layout));
  return descriptors;
}

// Returns null when a value list has the wrong length or the two axes are not unit vectors at
// right angles to within 1e-3; describeFrame then does not mark the pose as valid.
std::unique_ptr<Eigen::Matrix4d> MultiFrameImageIOD::poseFromPatientPosition(const std::vector<double>& position,
                                                                            const std::vector<double>& orientation,
                                                                            const ImageDescriptor& layout) {
  if (position.size() != 3 || orientation.size() != 6)
    return nullptr;
  const Eigen::Vector3d row(orientation[0], orientation[1], orientation[2]);
  const Eigen::Vector3d column(orientation[3], orientation[4], orientation[5]);
  if (std::abs(row.norm() - 1.0) > 1e-3 || std::abs(column.norm() - 1.0) > 1e-3 || std::abs(row.dot(column)) > 1e-3)
    return nullptr;
  auto pose = std::make_unique<Eigen::Matrix4d>(Eigen::Matrix4d::Identity());
  // The rotation's columns are the image axes in patient space: along a row, down a column, and
  // their normal. Axes (1,0,0) and (0,1,0) give the normal (0,0,1).
  pose->col(0).head<3>() = row.normalized();
  pose->col(1).head<3>() = column.normalized();
  pose->col(2).head<3>() = row.normalized().cross(column.normalized());
  // The position is the first pixel's centre; image coordinates have their origin at the
  // image centre, where that pixel lies at pixelToImage(0, 0, 0).
  const Eigen::Vector3d firstPixel = layout.pixelToImage(Eigen::Vector3d::Zero());
  const Eigen::Vector3d patient(position[0], position[1], position[2]);
  // Solves for the translation that puts the first pixel at the given position. With unrotated
  // axes, a first pixel at (-50, -50) and position (10, 20, 30), it is (60, 70, 30). The zero
  // keeps the image origin in the plane of the position.
  pose->col(3).head<3>() = patient - pose->topLeftCorner<3, 3>() * Eigen::Vector3d(firstPixel.x(), firstPixel.y(), 0.0);
  return pose;
}

FrameDescriptor MultiFrameImageIOD::describeFrame(int frameNumber, const ImageDescriptor& layout) {
  FrameDescriptor frame;
  frame.iod = this;
  frame.frameNumber = frameNumber;
  frame.imageDescriptor = layout;
  // Every frame looks its elements up in the same data set: one list serves them all.
  if (!m_datasetModuleList)
    m_datasetModuleList = std::make_shared<DatasetModuleList>(dataset(), this);
  frame.moduleList = m_datasetModuleList;
  frame.positionIndices[0] = 0;
  frame.positionIndices[1] = frameNumber;

  // DICOM gives the distance between rows first, which is the y spacing: values 0.5 and 0.3 become
  // x 0.3 and y 0.5. Without a positive slice thickness, z is 1.
  if (const auto spacing = pixelSpacing.value({}); spacing.size() == 2 && spacing[0] > 0 && spacing[1] > 0) {
    const double thickness = sliceThickness.value(0.0);
    frame.imageDescriptor.setSpacing(Eigen::Vector3d(spacing[1], spacing[0], thickness > 0 ? thickness : 1.0), true);
    frame.spacingValid = true;
  }
  // Takes the frame's own descriptor instead of layout, so that the spacing set above is there
  // when the first pixel is located; this step must stay after it.
  if (const auto pose = poseFromPatientPosition(imagePositionPatient.value({}), imageOrientationPatient.value({}),
                                                frame.imageDescriptor)) {
    frame.pose = *pose;
    frame.poseValid = true;
  }
  // The Frame Time Vector goes before the constant Frame Time, by which frame 10 at 40 ms starts
  // at 0.4 s. With neither, timeValid is not set.
  if (m_decoder && static_cast<size_t>(frameNumber) < m_decoder->frameStarts.size()) {
    frame.time = m_decoder->frameStarts[static_cast<size_t>(frameNumber)];
    frame.timeValid = true;
  } else if (const double step = frameTime.value(0.0); step > 0) {
    frame.time = frameNumber * step / 1000.0;
    frame.timeValid = true;
  }
  return frame;
}

bool MultiFrameImageIOD::loadFrameData(const FrameDescriptor& frame, MemImage& image, int) {
  using namespace MultiFrameDecoding;
  const auto failure = [&](const std::string& why) {
    registerError(Error(Error::PixelData, Error::Failure, fmt::format("frame {}: {}", frame.frameNumber, why), pixelDataTag));
    return false;
  };
  // nextFragment has one entry per described frame, so this also refuses a call before loadFrames
  // and a frame number beyond its count.
  if (!m_decoder || frame.frameNumber < 0 || static_cast<size_t>(frame.frameNumber) >= m_decoder->nextFragment.size())
    return failure("the frame was not described by this reader");
  const StoredLayout& stored = m_decoder->stored;
  // The copy functions below write by the image's size without further checks, so an image of
  // another layout has to be turned away here.
  if (!image.descriptor().isPixelBufferCompatible(frame.imageDescriptor) ||
      image.pixelType() != frame.imageDescriptor.pixelType())
    return failure("the image does not have the frame's layout");

  // RLE stores each byte of a pixel in a segment of its own: 16-bit grey has 2 segments, 8-bit RGB
  // has 3. The check must come before DCMTK decodes the fragment.
  if (!m_decoder->rleFragments.empty())
    if (const std::string problem = rleHeaderProblem(m_decoder->rleFragments, frame.frameNumber,
                                                     static_cast<uint32_t>(stored.samples * stored.bytesPerSample));
        !problem.empty())
      return failure(problem);

  // Rounded up to an even number of bytes: a frame of 9 bytes gets a buffer of 10.
  std::vector<uint8_t> raw(stored.frameBytes + (stored.frameBytes & 1));
  // DCMTK takes the frame's first fragment here, searching for it when given 0, and on success
  // leaves the index of the fragment that follows.
  Uint32 fragment = m_decoder->nextFragment[static_cast<size_t>(frame.frameNumber)];
  OFString model;
  DcmPixelData* data = pixelData.value();
  const OFCondition status = data->getUncompressedFrame(&dataset(), static_cast<Uint32>(frame.frameNumber), fragment,
                                                        raw.data(), static_cast<Uint32>(raw.size()), model, nullptr);
  if (status.bad())
    return failure(std::string("cannot be decoded: ") + status.text());
  // Frames read in order thus start at a known fragment: if frame 0 used fragments 1 and 2, frame
  // 1 starts at 3. A failed frame leaves the next entry as it was.
  if (static_cast<size_t>(frame.frameNumber) + 1 < m_decoder->nextFragment.size())
    m_decoder->nextFragment[static_cast<size_t>(frame.frameNumber) + 1] = fragment;

  // Must be tested before the single-sample case: palette frames also have one sample, but their
  // image has three channels, so copyGrey would read past the end of raw.
  if (stored.photometric == "PALETTE COLOR") {
    copyPalette(raw.data(), image, stored, m_decoder->palette);
    return true;
  }
  if (stored.samples == 1) {
    copyGrey(raw.data(), image, stored);
    return true;
  }
  // The model DCMTK reported decides, so a YBR_ data set whose decoder delivers RGB is copied
  // without conversion.
  if (!copyColour(raw.data(), image, m_decoder->planar, model.c_str()))
    return failure("the colour model '" + std::string(model.c_str()) + "' of the decoded frame is not supported");
  return true;
}

}  // namespace Velkaron::Dicom
