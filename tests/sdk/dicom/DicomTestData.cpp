/*
 * Builds DICOM data sets in memory, writes them as files in a chosen transfer syntax and feeds
 * files to the loader, for tests that need images with known contents. An image starts in
 * makeImage, which takes each sample from storedSample; addRegion and addPerFrameGroups can then
 * extend its data set before writeFile compresses and saves it. The byte helpers let a test alter
 * a written file, and the fixture gives it a folder and takes back its registrations.
 */
#include "tests/sdk/dicom/DicomTestData.h"

#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"

#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmimage/diregist.h>  // colour images for the JPEG encoder
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace Velkaron::Test::DicomTestData {

int defaultSample(const ImageSpec& spec, int f, int x, int y, int c) {
  // With 3 frames of 8 x 6 pixels the largest 8-bit grey value is 20 + 21 + 85 = 126, and the
  // third colour channel adds 120 for 246. Larger specs can pass 255, and the cast in makeImage
  // then wraps the value.
  return spec.bitsAllocated == 8 ? 10 * f + 3 * x + 17 * y + 60 * c : 1000 * f + 7 * x + 131 * y + 3 * c;
}

int storedSample(const ImageSpec& spec, int f, int x, int y, int c) {
  return spec.sample ? spec.sample(f, x, y, c) : defaultSample(spec, f, x, y, c);
}

std::unique_ptr<DcmFileFormat> makeImage(const ImageSpec& spec) {
  auto file = std::make_unique<DcmFileFormat>();
  DcmDataset& d = *file->getDataset();
  // PALETTE COLOR keeps one sample per pixel, since its pixels are indices into the tables added
  // at the end.
  const bool colour = spec.photometric == "RGB" || spec.photometric == "YBR_FULL";
  const int samples = colour ? 3 : 1;
  d.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.3.1");
  d.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5.6");
  d.putAndInsertString(DCM_Modality, spec.modality.c_str());
  d.putAndInsertString(DCM_PatientName, "Phantom^Test");
  d.putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(samples));
  d.putAndInsertString(DCM_PhotometricInterpretation, spec.photometric.c_str());
  if (colour)
    d.putAndInsertUint16(DCM_PlanarConfiguration, static_cast<Uint16>(spec.planarConfiguration));
  d.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(spec.height));
  d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(spec.width));
  // The high bit follows the stored bits, not the allocated ones: 16 allocated with 12 stored
  // gives high bit 11.
  const int stored = spec.bitsStored ? spec.bitsStored : spec.bitsAllocated;
  d.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(spec.bitsAllocated));
  d.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(stored));
  d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(stored - 1));
  d.putAndInsertUint16(DCM_PixelRepresentation, spec.isSigned ? 1 : 0);
  d.putAndInsertString(DCM_NumberOfFrames, std::to_string(spec.frames).c_str());

  const size_t pixels = static_cast<size_t>(spec.width * spec.height);
  std::vector<Uint16> words;
  std::vector<Uint8> bytes;
  for (int f = 0; f < spec.frames; ++f)
    for (int c = 0; c < samples; ++c)
      for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x) {
          // For RGB at 8 x 6, the sample f = 1, c = 2, x = 3, y = 1 goes to index 144 + 96 + 11 =
          // 251 when planar and to 144 + 11 * 3 + 2 = 179 when interleaved. With one sample per
          // pixel both layouts give the same index.
          const int value = storedSample(spec, f, x, y, c);
          // Planar: all of channel c of a frame, then the next channel; else interleaved.
          const size_t index = static_cast<size_t>(f) * pixels * samples +
                               (spec.planarConfiguration == 1
                                  ? static_cast<size_t>(c) * pixels + static_cast<size_t>(y * spec.width + x)
                                  : static_cast<size_t>(y * spec.width + x) * samples + static_cast<size_t>(c));
          if (spec.bitsAllocated == 8) {
            // Channels are walked one after another, so interleaved indices jump back when a new
            // channel starts; taking the maximum keeps the buffer from shrinking then and losing
            // samples.
            bytes.resize(std::max(bytes.size(), index + 1));
            // Negative samples keep their two's complement bits: -1 becomes 255 here and 65535 in
            // the 16-bit branch.
            bytes[index] = static_cast<Uint8>(value);
          } else {
            words.resize(std::max(words.size(), index + 1));
            words[index] = static_cast<Uint16>(value);
          }
        }
  if (spec.bitsAllocated == 8)
    d.putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size()));
  else
    d.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size()));

  if (spec.photometric == "PALETTE COLOR") {
    std::vector<Uint16> red(256), green(256), blue(256);
    for (int i = 0; i < 256; ++i) {
      // Multiplying by 257 repeats the byte in both halves of the word, so 255 becomes 65535 and
      // the high byte of each entry is the 8-bit value.
      red[static_cast<size_t>(i)] = static_cast<Uint16>(i * 257);
      green[static_cast<size_t>(i)] = static_cast<Uint16>((255 - i) * 257);
      blue[static_cast<size_t>(i)] = static_cast<Uint16>(128 * 257);
    }
    // In order: the number of entries, the first pixel value mapped, and the bits per entry.
    const Uint16 descriptor[3] = {256, 0, 16};
    for (const auto& [descriptorTag, dataTag, table] :
         {std::tuple{DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData, &red},
          std::tuple{DCM_GreenPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableData, &green},
          std::tuple{DCM_BluePaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableData, &blue}}) {
      d.putAndInsertUint16Array(descriptorTag, descriptor, 3);
      d.putAndInsertUint16Array(dataTag, table->data(), 256);
    }
  }
  return file;
}

void addRegion(DcmItem& dataset, const Region& r) {
  DcmItem* item = nullptr;
  // Item number -2 makes DCMTK append a new item, so repeated calls add regions instead of
  // overwriting the first one.
  if (dataset.findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, item, -2).bad())
    throw std::runtime_error("cannot add a region");
  item->putAndInsertUint16(DCM_RegionSpatialFormat, static_cast<Uint16>(r.spatialFormat));
  item->putAndInsertUint32(DCM_RegionLocationMinX0, r.x0);
  item->putAndInsertUint32(DCM_RegionLocationMinY0, r.y0);
  item->putAndInsertUint32(DCM_RegionLocationMaxX1, r.x1);
  item->putAndInsertUint32(DCM_RegionLocationMaxY1, r.y1);
  item->putAndInsertSint32(DCM_ReferencePixelX0, r.referenceX);
  item->putAndInsertSint32(DCM_ReferencePixelY0, r.referenceY);
  item->putAndInsertUint16(DCM_PhysicalUnitsXDirection, static_cast<Uint16>(r.unitsX));
  item->putAndInsertUint16(DCM_PhysicalUnitsYDirection, static_cast<Uint16>(r.unitsY));
  item->putAndInsertFloat64(DCM_PhysicalDeltaX, r.deltaX);
  item->putAndInsertFloat64(DCM_PhysicalDeltaY, r.deltaY);
}

void addPerFrameGroups(DcmItem& dataset, const std::vector<std::vector<double>>& positions,
                       const std::vector<double>& times) {
  // The positions decide how many items are added; times may be shorter, and frames beyond its end
  // get no time offset.
  for (size_t i = 0; i < positions.size(); ++i) {
    DcmItem* frame = nullptr;
    dataset.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, frame, -2);
    // This pointer is set anew for each nested sequence below. The items belong to the data set,
    // so nothing is freed here.
    DcmItem* sub = nullptr;
    std::string position;
    // Builds the backslash-separated text of a multi-valued attribute: {0, 0, 1} becomes
    // 0.000000\0.000000\1.000000.
    for (double v : positions[i])
      position += (position.empty() ? "" : "\\") + std::to_string(v);
    frame->findOrCreateSequenceItem(DCM_PlanePositionSequence, sub, -2);
    sub->putAndInsertString(DCM_ImagePositionPatient, position.c_str());
    frame->findOrCreateSequenceItem(DCM_PlaneOrientationSequence, sub, -2);
    sub->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
    frame->findOrCreateSequenceItem(DCM_PixelMeasuresSequence, sub, -2);
    // The first value is the distance between rows and the second that between columns; they
    // differ so that a swap of the two shows.
    sub->putAndInsertString(DCM_PixelSpacing, "0.3\\0.2");
    if (i < times.size()) {
      frame->findOrCreateSequenceItem(DCM_FrameContentSequence, sub, -2);
      sub->putAndInsertFloat64(DCM_TemporalPositionTimeOffset, times[i]);
    }
  }
}

void writeFile(DcmFileFormat& file, const std::string& path, E_TransferSyntax syntax) {
  static std::once_flag once;
  // The codec registrations are global to the process, while many tests call this function, so
  // they are made once, on the first write.
  std::call_once(once, [] {
    DcmRLEEncoderRegistration::registerCodecs();
    DJEncoderRegistration::registerCodecs();
    std::atexit([] { DJEncoderRegistration::cleanup(); });
  });
  DcmDataset& dataset = *file.getDataset();
  if (DcmXfer(syntax).isEncapsulated()) {
    const DJ_RPLossless lossless;  // predictor 1, no point transform
    // Only the lossless JPEG syntax gets explicit parameters; a null pointer leaves the other
    // encoders to their defaults.
    const DcmRepresentationParameter* parameter = syntax == EXS_JPEGProcess14SV1 ? &lossless : nullptr;
    const OFCondition compressed = dataset.chooseRepresentation(syntax, parameter);
    // Both checks must pass before saving: the conversion itself, and that the whole data set can
    // now be written in this syntax.
    if (compressed.bad() || !dataset.canWriteXfer(syntax))
      throw std::runtime_error(std::string("DCMTK cannot compress the test image: ") + compressed.text());
  }
  const OFCondition status = file.saveFile(path.c_str(), syntax);
  if (status.bad())
    throw std::runtime_error(std::string("cannot write the test file: ") + status.text());
}

std::vector<char> readBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an exception.
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // can be loaded right after.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void RegistryFolderTest::SetUp() {
  // The process id keeps test processes running side by side apart, and the test name does so for
  // tests within one process.
  folder = std::filesystem::temp_directory_path() /
           (m_prefix + std::to_string(::getpid()) + "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(folder);
}

void RegistryFolderTest::TearDown() {
  // GoogleTest also runs this after a failed assertion, so ids a test has put in the list don't
  // leak into the next one.
  for (int id : ids)
    Dicom::IOD_Registry::unregister(id);
  std::filesystem::remove_all(folder);
}

std::string loadError(const std::string& file) {
  try {
    // Only a std::runtime_error counts as a refusal; an exception of another kind passes through
    // and fails the test.
    Dicom::Loader().load(file);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << file << " loaded";
  return {};
}

}  // namespace Velkaron::Test::DicomTestData
