/*
 * Checks how the stored bytes of a simplex movie are divided into frames, and when the movie is
 * refused. SimplexReading writes a fixture movie into a data set and walks down to it, and
 * SimplexMovieBuffer::get() then returns a buffer or null. The tests pull frames with nextFrame()
 * until it returns null and compare grid, pixel type, bytes and frame count. Refusals and kept
 * grids are recognised by the warnings in the log.
 */
#include "us/dicom/SimplexMovieBuffer.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "us/dicom/GEMSParams.h"
#include "tests/support/dicom/MovieTreeFixture.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <cstring>

namespace Velkaron::Dicom {
namespace {

using Test::MovieTree::byteMovie;
using Test::MovieTree::Movie;
using Test::MovieTree::MovieGroup;
using Test::MovieTree::Param;
using Test::MovieTree::SimplexMovie;

/// A data set of one movie with one simplex movie, walked down to that simplex movie.
struct SimplexReading {
  // The order of these members matters: root takes the address of dataset and is built after it.
  // The object must stay in place while simplex is used.
  DcmDataset dataset;
  GEMSParams root{&dataset};
  GEMSParams* simplex = nullptr;
  explicit SimplexReading(const SimplexMovie& movie) {
    MovieGroup group;
    group.movies = {Movie{{}, {movie}}};
    Velkaron::Test::MovieTree::addMovieTree(dataset, {group});
    // The walk can start only here, since the tree is added after root was built.
    simplex = root.nextMovieGroup()->nextMovie()->nextSimplexMovie();
  }
};

// Uses up the movie: afterwards the buffer has no frame left to give.
int countFrames(SimplexMovieBuffer& buffer) {
  int frames = 0;
  while (buffer.nextFrame())
    ++frames;
  return frames;
}

// A given grid of zeros leaves the grid to the movie's own parameters; another one takes their
// place.
struct LayoutCase {
  const char* name;
  SimplexMovie movie;
  Eigen::Vector3i givenGrid;
  Eigen::Vector3i grid;  ///< expected; unused when refused
  int frames;            ///< -1: no buffer
  const char* warning;   ///< expected in the log, or null
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SimplexMovieLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(SimplexMovieLayout, Frames) {
  const LayoutCase& c = GetParam();
  SimplexReading reading(c.movie);
  Log::Capture log;
  const auto buffer = SimplexMovieBuffer::get(reading.simplex, c.givenGrid);
  // Checked before the return below, so that refused movies are tested for their reason as well.
  if (c.warning) {
    EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", c.warning), 1u) << c.warning;
  }
  if (c.frames < 0) {
    EXPECT_EQ(buffer, nullptr);
    return;
  }
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->gridSize(), c.grid);
  EXPECT_EQ(countFrames(*buffer), c.frames);
  EXPECT_EQ(buffer->nextFrame(), nullptr) << "an exhausted movie stays exhausted";
}

// The parameters stay, so the grid is still known and the missing data is the one reason to
// refuse.
SimplexMovie withoutData() {
  SimplexMovie movie = byteMovie({4, 4}, 1, 1);
  movie.byteBlocks.clear();
  return movie;
}

// Two frames of 256 x 64 bytes are 32768. Two spare bytes give 32770, and one spare byte is padded
// to the same length, so both are refused. The given grid 8 x 4 splits 8 * 8 * 4 = 256 bytes into
// 8 frames instead of 4. {5, 0, 0} is not all zero and so counts as given, but holds no samples.
// 65536 * 65536 * 4 is 2^34, beyond an int. -4 * -4 * 1 is 16, the true frame size, so a check of
// the product alone would let the negative grid pass.
INSTANTIATE_TEST_SUITE_P(
  Grid, SimplexMovieLayout,
  testing::Values(
    LayoutCase{"two_values_one_slice", byteMovie({256, 64}, 1, 2), {0, 0, 0}, {256, 64, 1}, 2, nullptr},
    // DICOM pads a value of odd length with one byte: three frames of 15 bytes are stored as
    // 46 bytes, and the spare sample is accepted.
    LayoutCase{"pad_byte_accepted", byteMovie({5, 3}, 1, 3), {0, 0, 0}, {5, 3, 1}, 3, nullptr},
    LayoutCase{"zero_slices_as_one", byteMovie({256, 64, 0}, 1, 2), {0, 0, 0}, {256, 64, 1}, 2, nullptr},
    LayoutCase{"three_values", byteMovie({8, 4, 3}, 1, 2), {0, 0, 0}, {8, 4, 3}, 2, nullptr},
    LayoutCase{"two_spare_refused", byteMovie({256, 64}, 1, 2, 2), {0, 0, 0}, {}, -1,
               "Frame size mismatch, expected 32768, got 32770"},
    LayoutCase{"padded_spare_refused", byteMovie({256, 64}, 1, 2, 1), {0, 0, 0},
               {}, -1, "Frame size mismatch, expected 32768, got 32770"},
    LayoutCase{"given_grid_kept", byteMovie({8, 8}, 1, 4), {8, 4, 1}, {8, 4, 1}, 8, nullptr},
    LayoutCase{"empty_given_grid", byteMovie({8, 8}, 1, 1), {5, 0, 0}, {}, -1,
               "Simplex movie buffer error: could not initialize frame buffer"},
    LayoutCase{"one_grid_value", byteMovie({64}, 1, 1), {0, 0, 0}, {}, -1,
               "Simplex movie buffer error: could not retrieve dimensions"},
    LayoutCase{"grid_beyond_int", byteMovie({4, 4}, 1, 1), {65536, 65536, 4}, {}, -1,
               "could not initialize frame buffer"},
    LayoutCase{"negative_grid", byteMovie({4, 4}, 1, 1), {-4, -4, 1}, {}, -1,
               "could not initialize frame buffer"},
    LayoutCase{"no_data", withoutData(), {0, 0, 0}, {}, -1,
               "Simplex movie buffer error: could not find frame data"}),
  [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The type text matters at 2 bytes per sample, where it decides between one 16-bit channel and two
// byte channels; at 3 bytes the same text changes nothing.
struct SampleCase {
  const char* name;
  int sampleSize;
  const char* sampleType;  ///< "#SampleType", or null
  PixelType type;
  int channels;  ///< 0: no frame
};

TEST(SimplexMovieBuffer, SampleSizeChoosesTheFrameType) {
  const SampleCase cases[] = {
    {"16-bit tissue", 2, "Tissue(16)", PixelType::Short, 1},
    {"2 bytes otherwise", 2, nullptr, PixelType::UByte, 2},
    {"3 bytes", 3, "Tissue(16)", PixelType::UByte, 3},
    {"8 bytes", 8, nullptr, PixelType::Float, 2},
    {"6 bytes", 6, nullptr, PixelType::UByte, 0},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimplexMovie movie = byteMovie({4, 3}, c.sampleSize, 2);
    if (c.sampleType)
      movie.params.push_back(Param::text("#SampleType", c.sampleType));
    SimplexReading reading(movie);
    const auto buffer = SimplexMovieBuffer::get(reading.simplex, Eigen::Vector3i::Zero());
    ASSERT_NE(buffer, nullptr);
    const auto first = buffer->nextFrame();
    // A sample size without a frame type still gives a buffer. It is the first frame that comes
    // back null.
    if (c.channels == 0) {
      EXPECT_EQ(first, nullptr);
      continue;
    }
    ASSERT_NE(first, nullptr);
    const auto second = buffer->nextFrame();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->pixelType(), c.type);
    EXPECT_EQ(second->channels(), c.channels);
    EXPECT_EQ(second->descriptor().dimensions(), Eigen::Vector3i(4, 3, 1));
    // The second frame holds the second frame's bytes, in stored order.
    const size_t frameBytes = size_t(4 * 3 * c.sampleSize);
    // At 8 bytes per sample this is 4 * 3 * 8 = 96 bytes, the same as two float channels for 12
    // pixels.
    ASSERT_EQ(second->byteSize(), frameBytes);
    const auto* bytes = static_cast<const uint8_t*>(second->data());
    for (size_t i = 0; i < frameBytes; ++i)
      ASSERT_EQ(bytes[i], Velkaron::Test::MovieTree::byteMovieValue(1, i)) << i;
  }
}

/// 16-bit data of `frames` frames of 512 x `lines` samples of 2 bytes, with the raw IQ line
/// layout of 4 lines per beam and 64 beams.
SimplexMovie rawIqMovie(int lines, int frames) {
  SimplexMovie movie;
  movie.params = {Param::ints("GridSize", {512, lines}), Param::count("SampleSize", 2), Param::integer("#txBeams", 64),
                  Param::integer("#RawIQNumRTB", 4)};
  // The block counts 16-bit words, so its length is the number of samples and not of bytes. One
  // constant value is enough, as the tests look at the grid and the frame count.
  movie.wordBlocks.push_back(std::vector<uint16_t>(size_t(512) * lines * frames, 0x0102));
  return movie;
}

TEST(SimplexMovieBuffer, RawIqLinesAreRegriddedOnlyWhenTheFrameKeepsItsSamples) {
  {
    // 64 beams of 4 lines are 256 lines, which leaves 512 * 64 / 256 = 128 samples for each. The
    // new grid of 128 x 256 holds the same 32768 samples, so the frame count stays at 2.
    SimplexReading reading(rawIqMovie(64, 2));
    const auto buffer = SimplexMovieBuffer::get(reading.simplex, Eigen::Vector3i::Zero());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->dataKind(), 1);
    EXPECT_EQ(buffer->gridSize(), Eigen::Vector3i(128, 256, 1));
    EXPECT_EQ(buffer->samplesPerFrame(), 32768);
    EXPECT_EQ(countFrames(*buffer), 2);
  }
  // 32 lines per frame: 128 x 256 samples would lay each frame over twice its bytes.
  SimplexReading reading(rawIqMovie(32, 2));
  Log::Capture log;
  const auto buffer = SimplexMovieBuffer::get(reading.simplex, Eigen::Vector3i::Zero());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "does not fit frames of 16384 samples, grid kept"), 1u);
  // The buffer is still usable: a regridding that does not fit costs a warning, not the movie.
  EXPECT_EQ(buffer->gridSize(), Eigen::Vector3i(512, 32, 1));
  EXPECT_EQ(countFrames(*buffer), 2);
}

TEST(SimplexMovieBuffer, SeveralElementsAreOneFrameSequenceInDataSetOrder) {
  // Frames of 8 bytes are spread over three elements with 2, 3 and 1 of them. The lengths differ
  // so that a reader assuming equal elements would be noticed.
  SimplexMovie movie = byteMovie({4, 2}, 1, 2);
  movie.byteBlocks.push_back(std::vector<uint8_t>(8 * 3, 200));
  movie.byteBlocks.push_back(std::vector<uint8_t>(8, 201));
  SimplexReading reading(movie);
  const auto buffer = SimplexMovieBuffer::get(reading.simplex, Eigen::Vector3i::Zero());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->elementCount(), 3);
  std::vector<int> firstBytes;
  // Takes byte 1 of each frame. In the generated frames it is 1 and 8, and in the two added blocks
  // it is their fill value, so the list shows both the order and the element boundaries.
  while (const auto frame = buffer->nextFrame())
    firstBytes.push_back(static_cast<const uint8_t*>(frame->data())[1]);
  EXPECT_EQ(firstBytes, (std::vector<int>{1, 8, 200, 200, 200, 201}));
}

}  // namespace
}  // namespace Velkaron::Dicom
