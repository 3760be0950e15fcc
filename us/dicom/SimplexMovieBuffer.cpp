/*
 * Cuts the raw sample data of a parameter item into frames of one fixed grid and hands them out
 * one at a time. The constructor settles sample size, grid, data elements and pixel layout in that
 * order, as each step builds on earlier ones, and throws when no frame can be laid out. After
 * that, nextFrame walks through the current element and moves to the next when it is used up. Both
 * rely on setElement, which checks an element and resets the shared read position.
 */
#include "us/dicom/SimplexMovieBuffer.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "us/dicom/GEMSParams.h"
#include "us/dicom/MovieTreeTags.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Velkaron::Dicom {

namespace {

constexpr const char* kSimplexBufferCategory = "US.DicomGE";

/// x * y * z when every factor is positive and the product fits an int, else 0 (no frame can
/// be laid out).
int samplesOfGrid(const Eigen::Vector3i& grid) {
  if ((grid.array() < 1).any())
    return 0;
  const long long samples = static_cast<long long>(grid.x()) * grid.y() * grid.z();
  return samples > INT_MAX ? 0 : static_cast<int>(samples);
}

}  // namespace

// Turns the constructor's runtime errors into a warning and null; a null simplex gives null
// silently.
std::unique_ptr<SimplexMovieBuffer> SimplexMovieBuffer::get(GEMSParams* simplex, const Eigen::Vector3i& grid) {
  if (!simplex)
    return nullptr;
  try {
    return std::make_unique<SimplexMovieBuffer>(*simplex, grid);
  } catch (const std::runtime_error& error) {
    Log::warning(kSimplexBufferCategory, std::string("Simplex movie buffer error: ") + error.what());
    return nullptr;
  }
}

SimplexMovieBuffer::SimplexMovieBuffer(GEMSParams& simplex, const Eigen::Vector3i& grid) : m_simplex(&simplex) {
  readSampleSize();
  readGrid(grid);
  // A result of 0 makes setElement refuse the elements, so the constructor then throws.
  m_samplesPerFrame = samplesOfGrid(m_grid);
  findRawData();
  if (m_dataKind == 1)
    applyRawIqLayout();
  // The elements are stored last found first, so starting at the highest index and counting down
  // reads them in the order they were found.
  if (!setElement(elementCount() - 1))
    throw std::runtime_error("could not initialize frame buffer");
  // Comes after the Raw IQ step, which may have changed the grid the layout is built from.
  m_frameLayout = frameLayout();
}

SimplexMovieBuffer::~SimplexMovieBuffer() = default;

void SimplexMovieBuffer::readSampleSize() {
  int size = 0;
  if (m_simplex->param("SampleSize", MovieTreeTags::kUnsignedValue, size) ||
      m_simplex->param("#SampleSize", MovieTreeTags::kUnsignedValue, size))
    m_sampleSize = size;
}

// A nonzero grid from the caller wins over the stored one. Stored values {64, 8} become 64 x 8 x
// 1, and a third value below 1 is raised to 1, while the first two are taken as they are.
void SimplexMovieBuffer::readGrid(const Eigen::Vector3i& grid) {
  if (grid != Eigen::Vector3i::Zero()) {
    m_grid = grid;
    return;
  }
  std::vector<int> values;
  if (!m_simplex->param("GridSize", MovieTreeTags::kIntVectorValue, values))
    m_simplex->param("#GridSize", MovieTreeTags::kIntVectorValue, values);
  if (values.size() < 2)
    throw std::runtime_error("could not retrieve dimensions");
  m_grid = {values[0], values[1], values.size() == 2 ? 1 : std::max(values[2], 1)};
}

void SimplexMovieBuffer::findRawData() {
  auto* item = const_cast<DcmItem*>(m_simplex->item());
  DcmStack stack;
  // The 16-bit elements are searched only when no byte elements are found, and m_dataKind 1
  // records that, since setElement must then use the matching getter.
  if (item && item->findAndGetElements(MovieTreeTags::kBytes, stack).bad()) {
    stack.clear();
    if (item->findAndGetElements(MovieTreeTags::kWords, stack).good())
      m_dataKind = 1;
  }
  // In stack order, the top (the last element found) first. elem(i) walks down from the top
  // for every i, so the elements are popped instead.
  while (!stack.empty())
    m_elements.push_back(dynamic_cast<DcmElement*>(stack.pop()));
  if (m_elements.empty())
    throw std::runtime_error("could not find frame data");
}

// Splits each line of x samples into its receive beams and keeps the old grid whenever a
// precondition fails. A grid of 64 x 8 x 1 with 8 transmit and 4 receive beams becomes 16 x 32 x
// 1, still 512 samples.
void SimplexMovieBuffer::applyRawIqLayout() {
  int txBeams = 0;
  int receiveBeams = 0;
  if (!m_simplex->param("#txBeams", MovieTreeTags::kSignedValue, txBeams) ||
      !m_simplex->param("#RawIQNumRTB", MovieTreeTags::kSignedValue, receiveBeams) || txBeams <= 0 ||
      receiveBeams <= 0 || m_sampleSize < 1 || !m_elements.front())
    return;
  const long long samples = m_elements.front()->getLength() / static_cast<unsigned>(m_sampleSize);
  const long long linesOfAllBeams = static_cast<long long>(m_grid.x()) * txBeams;
  if (m_grid.x() <= 0 || m_grid.x() % receiveBeams != 0 || samples % linesOfAllBeams != 0)
    return;
  const Eigen::Vector3i regridded(m_grid.x() / receiveBeams, receiveBeams * txBeams, m_grid.z());
  // Dividing x by receiveBeams and multiplying it back cancels out, so for a positive grid the
  // counts agree only when txBeams equals the old y. That is why m_samplesPerFrame needs no update
  // afterwards.
  const long long regriddedSamples = static_cast<long long>(regridded.x()) * receiveBeams * txBeams * m_grid.z();
  // The frames keep their sample count; a layout that would lay a frame over more samples
  // than that reads beyond the element.
  if (regriddedSamples != m_samplesPerFrame) {
    Log::warning(kSimplexBufferCategory, "Raw IQ line layout of " + std::to_string(txBeams) + " beams x " +
                                           std::to_string(receiveBeams) + " lines does not fit frames of " +
                                           std::to_string(m_samplesPerFrame) + " samples, grid kept");
    return;
  }
  m_grid = regridded;
}

bool SimplexMovieBuffer::setElement(int index) {
  // An entry that was not a DcmElement was stored as null by the cast in findRawData and is
  // refused here.
  if (index < 0 || index >= elementCount() || !m_elements[index])
    return false;
  DcmElement& element = *m_elements[index];
  const uint8_t* data = nullptr;
  if (m_dataKind == 1) {
    Uint16* words = nullptr;
    if (element.getUint16Array(words).bad())
      return false;
    data = reinterpret_cast<const uint8_t*>(words);
  } else {
    Uint8* bytes = nullptr;
    if (element.getUint8Array(bytes).bad())
      return false;
    data = bytes;
  }
  if (m_sampleSize < 1 || m_samplesPerFrame < 1 || (!data && element.getLength() > 0))
    return false;
  const unsigned long long samples = element.getLength() / static_cast<unsigned>(m_sampleSize);
  const unsigned long long frames = samples / static_cast<unsigned>(m_samplesPerFrame);
  const unsigned long long remainder = samples - frames * static_cast<unsigned>(m_samplesPerFrame);
  // One surplus sample is tolerated, as DICOM pads values to an even length: three frames of 511
  // one-byte samples take 1533 bytes, stored as 1534. Two surplus samples mean the grid does not
  // match the data.
  if (remainder > 1) {
    Log::warning(kSimplexBufferCategory,
                 "Frame size mismatch, expected " +
                   std::to_string(static_cast<unsigned long long>(m_samplesPerFrame) * std::max(frames, 1ULL)) +
                   ", got " + std::to_string(samples));
    return false;
  }
  if (frames > INT_MAX)
    return false;
  // The state changes only after the checks have passed, so a refused element leaves the previous
  // position intact.
  m_elementIndex = index;
  m_frameIndex = 0;
  m_frameCount = static_cast<int>(frames);
  m_data = data;
  return true;
}

std::unique_ptr<MemImage> SimplexMovieBuffer::nextFrame() {
  if (m_frameCount == 0 || !m_frameLayout)
    return nullptr;
  // When setElement fails at the end, the index stays at the frame count, so further calls return
  // null too.
  if (m_frameIndex >= m_frameCount && (!setElement(m_elementIndex - 1) || m_frameCount == 0))
    return nullptr;
  // The frame is a copy, so the caller may keep it after this buffer is gone.
  const size_t frameBytes = static_cast<size_t>(m_sampleSize) * static_cast<size_t>(m_samplesPerFrame);
  std::unique_ptr<MemImage> frame = MemImage::create(*m_frameLayout);
  // Every layout holds exactly samples per frame times the sample size bytes.
  std::memcpy(frame->data(), m_data + static_cast<size_t>(m_frameIndex) * frameBytes, frame->byteSize());
  ++m_frameIndex;
  return frame;
}

// Runs once setElement has accepted an element, so m_sampleSize is at least 1; a 0 would pass the
// test for multiples of 4 with zero components. Size 2 is one short for "Tissue(16)" and otherwise
// two byte components, size 8 is two floats, and size 5 has no layout, which makes nextFrame
// return null.
std::optional<ImageDescriptor> SimplexMovieBuffer::frameLayout() const {
  std::string sampleType;
  if (m_sampleSize == 2 && m_simplex->param("#SampleType", MovieTreeTags::kTextValue, sampleType) &&
      sampleType == "Tissue(16)")
    return ImageDescriptor(PixelType::Short, m_grid, 1);
  if (m_sampleSize >= 1 && m_sampleSize <= 3)
    return ImageDescriptor(PixelType::UByte, m_grid, m_sampleSize);
  if (m_sampleSize % 4 == 0)
    return ImageDescriptor(PixelType::Float, m_grid, m_sampleSize / 4);
  return std::nullopt;
}

}  // namespace Velkaron::Dicom
