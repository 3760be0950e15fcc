// Repeated and torn frames of grabbed video: classified against their predecessor, removed or
// merged in a set, dropped from a stream.
#include "us/processing/RemoveDuplicateFrames.h"

#include "tests/us/processing/ProcessingTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataComponentList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

using Status = RemoveDuplicateFrames::FrameStatus;

/// The value every pixel of frame i of the set holds at (0, row).
std::vector<int> firstColumn(const SharedImageSet& set, int frame) {
  // The cast is unchecked: call this with 8-bit sets only. The last channel is read, so with
  // colour frames a step that handled just the first channel would show up.
  const auto& image = static_cast<const Frame8&>(*set.mem(frame));
  std::vector<int> values;
  for (int y = 0; y < image.height(); ++y)
    values.push_back(image.at(0, y, 0, image.channels() - 1));
  return values;
}

// Turns a helper's frame into the shared, constant form that processImage takes. Ownership moves
// along, so the caller's pointer is null afterwards.
std::shared_ptr<const Frame8> shared(std::unique_ptr<Frame8> frame) {
  return std::shared_ptr<const Frame8>(std::move(frame));
}

}  // namespace

// Frames 2, 4 and 5 equal the frame before them. The log names them by their index in the set as
// it was before the removal, not by the shifted index.
TEST(RemoveDuplicateFrames, RepeatsOfABBCCCAreRemovedAndListed) {
  auto set = uniformFrameSet(8, 6, {10, 20, 20, 30, 30, 30});
  // The remover works on the caller's set through a plain pointer, so the set has to outlive it
  // and is itself the result.
  RemoveDuplicateFrames remover(set.get());
  Log::Capture log;
  remover.compute();

  EXPECT_EQ(remover.status(), Algorithm::Success);
  ASSERT_EQ(set->size(), 3);
  EXPECT_EQ(firstColumn(*set, 0)[0], 10);
  EXPECT_EQ(firstColumn(*set, 1)[0], 20);
  EXPECT_EQ(firstColumn(*set, 2)[0], 30);
  EXPECT_EQ(log.count(Log::Info, "", "Removed 3 duplicate frames: frames 2, 4, 5 (counted from 0)"), 1u);
  // Nothing to hand out, because the set was changed in place.
  EXPECT_TRUE(remover.takeOutput().empty());
}

TEST(RemoveDuplicateFrames, DisjointChangesMakeASplitRegionWhoseFirstPartIsDropped) {
  auto a = uniformFrame(10, 300, 100);
  auto b = withRows(*a, 0, 99, 150);
  // Made from B, so C holds B's change in rows 0-99 as well as its own in rows 200-299. Dropping B
  // therefore loses no image content.
  auto c = withRows(*b, 200, 299, 50);
  auto set = ultrasoundSetOf(std::move(a), std::move(b), std::move(c));
  RemoveDuplicateFrames remover(set.get());
  Log::Capture log;
  remover.compute();

  ASSERT_EQ(set->size(), 2);
  EXPECT_EQ(firstColumn(*set, 1)[0], 150);  // C, which holds both changes
  EXPECT_EQ(firstColumn(*set, 1)[250], 50);
  // B counts among the removed frames and again as a split region, so one frame gives both
  // numbers.
  EXPECT_EQ(log.count(Log::Info, "", "Removed 1 duplicate frames (with 1 split regions): frames 1 (counted from 0)"), 1u);
}

// Both limits must hold for a drop, and the maximum is strict: a difference of 9 is below 10 and
// drops the frame, 10 is not and keeps it, though its mean of 0.1 is far below 2.0.
TEST(RemoveDuplicateFrames, MeanAndMaximumThresholdsDecideNearRepeats) {
  // One pixel of 100 differs by `delta`: the mean difference is delta / 100, below 2.0.
  struct Case {
    int delta;
    Status expected;
  };
  for (const Case c : {Case{9, Status::Drop}, Case{10, Status::Keep}, Case{0, Status::Drop}}) {
    // A new remover for each case, since it remembers the last frame. No set is needed when frames
    // are passed in one by one.
    RemoveDuplicateFrames remover(nullptr);
    remover.diffMean = 2.0;
    remover.diffMax = 10;
    auto a = uniformFrame(10, 10, 100);
    auto b = a->cloneTyped();
    b->at(3, 4) = static_cast<unsigned char>(100 + c.delta);
    // The first frame has nothing to be compared with and is kept.
    EXPECT_EQ(remover.processImage(shared(std::move(a))), Status::Keep);
    EXPECT_EQ(remover.processImage(shared(std::move(b))), c.expected) << "difference " << c.delta;
  }
}

TEST(RemoveDuplicateFrames, ManyDuplicatesAreReportedAsAShare) {
  std::vector<std::unique_ptr<Frame8>> frames;
  // Indices 0-79 give the values 10 to 49 twice in a row, indices 80-99 the values 50 to 69 once.
  // At the seam 49 is followed by 50, so no extra repeat arises.
  for (int i = 0; i < 100; ++i)  // 60 different frames, 40 of them repeated once
    frames.push_back(uniformFrame(4, 4, static_cast<unsigned char>(10 + (i < 80 ? i / 2 : i - 40))));
  auto set = ultrasoundSet(std::move(frames));
  RemoveDuplicateFrames remover(set.get());
  Log::Capture log;
  remover.compute();

  EXPECT_EQ(set->size(), 60);
  // 40 of 100 frames are gone. With this many the message gives a share in place of the list of
  // frame numbers.
  EXPECT_EQ(log.count(Log::Info, "", "Removed 40 duplicate frames, 40% of all"), 1u);
}

TEST(RemoveDuplicateFrames, ChangedRowRegions) {
  // Rows changed in B against A (value 100 -> 150), without border; the regions found. A run
  // followed by an unchanged row r gives (start, r) when r - start >= 3.
  struct Case {
    const char* name;
    int first, last;
    // Each region is (start, end). Inside the image the end is the first unchanged row: rows 5-7
    // give (5, 8). A run that reaches the bottom ends at the last row itself: rows 12-19 of 20
    // give (12, 19). The minimum length does not apply there, so row 19 alone still gives (19,
    // 19).
    std::vector<RemoveDuplicateFrames::Region> regions;
  };
  const std::vector<Case> cases = {
    {"one row inside", 10, 10, {}},
    {"one row at the bottom", 19, 19, {{19, 19}}},
    {"run of two rows is too short", 5, 6, {}},
    {"run of three rows", 5, 7, {{5, 8}}},
    {"run reaching the bottom", 12, 19, {{12, 19}}},
    {"whole frame", 0, 19, {{0, 19}}},
  };
  for (const Case& c : cases) {
    auto a = uniformFrame(6, 20, 100);
    auto b = withRows(*a, c.first, c.last, 150);
    // The newer frame comes first, the one it is compared with second.
    EXPECT_EQ(RemoveDuplicateFrames::compareFrameRegions(b.get(), a.get(), 0, 0), c.regions) << c.name;
  }
  // Values outside 5..250 are scanner overlay, not image: they change no row.
  auto a = uniformFrame(6, 20, 100);
  // Rows 4-12 differ by 155, well above any change tested before, yet 255 lies outside the range
  // that counts.
  auto saturated = withRows(*a, 4, 12, 255);
  EXPECT_TRUE(RemoveDuplicateFrames::compareFrameRegions(saturated.get(), a.get(), 0, 0).empty());
  // A border of 2 bridges a gap of two unchanged rows inside a change.
  auto gap = withRows(*withRows(*a, 2, 6, 150), 9, 13, 150);
  // Rows 7 and 8 are unchanged. Without a border they split the change into two runs of five rows,
  // both long enough to be reported.
  EXPECT_EQ(RemoveDuplicateFrames::compareFrameRegions(gap.get(), a.get(), 0, 0),
            (std::vector<RemoveDuplicateFrames::Region>{{2, 7}, {9, 14}}));
  // The border joins the runs but does not widen the result: it still starts at 2 and ends at 14.
  EXPECT_EQ(RemoveDuplicateFrames::compareFrameRegions(gap.get(), a.get(), 0, 2),
            (std::vector<RemoveDuplicateFrames::Region>{{2, 14}}));
}

TEST(RemoveDuplicateFrames, TornHalvesAreJoinedAtKey240) {
  // A 480-row frame: B changes rows 0-239 of A, C then rows 240-479. C's rows 239-478 go
  // into B and C is removed; B's last row stays. Colour frames are joined with all channels.
  for (int channels : {1, 3}) {
    // Built as a chain, so that B against A differs in the upper half alone and C against B in the
    // lower half alone.
    auto a = uniformFrame(4, 480, 100, channels);
    auto b = withRows(*a, 0, 239, 150);
    auto c = withRows(*b, 240, 479, 200);
    // Shows which frame row 239 came from; values above 250 change no row.
    c->at(0, 239, 0, channels - 1) = 251;
    // The frames are moved into the set, so from here on the pixels can be reached through the set
    // only.
    auto set = ultrasoundSetOf(std::move(a), std::move(b), std::move(c));
    RemoveDuplicateFrames remover(set.get());
    remover.repairHorizontalTearing = true;
    Log::Capture log;
    remover.compute();

    ASSERT_EQ(set->size(), 2) << channels << " channels";
    // firstColumn reads the last channel, the one that carries the 251 mark. With three channels
    // this shows that the join copies beyond the first channel.
    const std::vector<int> joined = firstColumn(*set, 1);
    EXPECT_EQ(joined[0], 150);
    EXPECT_EQ(joined[238], 150);
    // B and C would both hold 150 in this row without the mark, and the test could not tell where
    // the seam lies. 251 proves that row 239 came from C.
    EXPECT_EQ(joined[239], 251);
    EXPECT_EQ(joined[240], 200);
    EXPECT_EQ(joined[478], 200);
    // Row 479 is B's own, which still shows A's 100, since C's rows are taken up to 478.
    EXPECT_EQ(joined[479], 100);
    // C leaves the set by merging, so it is counted as merged and not as a duplicate.
    EXPECT_EQ(log.count(Log::Info, "", "Removed 0 duplicate frames\nMerged 1 frames: frames 2 (counted from 0)"), 1u);
  }
}

// The answer depends on the order of calls, as a frame is judged against the one passed before it.
// B changes from the top down to row 239 and is a first part; C changes from row 240 to the bottom
// and completes it.
TEST(RemoveDuplicateFrames, TornPartsAreClassifiedByTheirRows) {
  RemoveDuplicateFrames remover(nullptr);
  remover.repairHorizontalTearing = true;
  auto a = uniformFrame(4, 480, 100);
  auto b = withRows(*a, 0, 239, 150);
  auto c = withRows(*b, 240, 479, 200);
  auto d = withRows(*c, 0, 479, 60);
  EXPECT_EQ(remover.processImage(shared(a->cloneTyped())), Status::Keep);
  EXPECT_EQ(remover.processImage(shared(std::move(b))), Status::TornFirstPart);
  EXPECT_EQ(remover.processImage(shared(std::move(c))), Status::TornSecondPart);
  EXPECT_EQ(remover.processImage(shared(std::move(d))), Status::Keep);  // the whole frame changed
}

TEST(RemoveDuplicateFrames, StrictModeDropsFramesWithSeveralRegions) {
  RemoveDuplicateFrames remover(nullptr);
  remover.repairHorizontalTearing = true;
  remover.strictMode = true;
  auto a = uniformFrame(4, 100, 100);
  // The inner copy lives until the end of the statement, long enough for the outer withRows to
  // copy from it. Rows 20-49 stay unchanged between the two bands, which keeps them apart.
  auto b = withRows(*withRows(*a, 10, 19, 150), 50, 59, 150);
  Log::Capture log;
  // Gives the remover its frame 0. The number in the warning counts the frames passed to this
  // remover.
  remover.processImage(shared(std::move(a)));
  EXPECT_EQ(remover.processImage(shared(std::move(b))), Status::Drop);
  // The ranges are printed as regions are stored, with the first unchanged row as end: rows 10-19
  // appear as 10-20.
  EXPECT_EQ(log.count(Log::Warning, "",
                      "Cannot handle frame 1 (counted from 0): its rows changed in 2 separate regions (10-20, "
                      "50-60). Dropping the frame."),
            1u);
}

TEST(RemoveDuplicateFrames, PartsThatCannotBeJoinedAreBothDropped) {
  // In strict mode parts join only when together they cover the frame: the pending part covers
  // rows 0-40, the next change 60-80, far from the bottom.
  RemoveDuplicateFrames remover(nullptr);
  remover.repairHorizontalTearing = true;
  remover.strictMode = true;
  auto a = uniformFrame(4, 100, 100);
  auto b = withRows(*a, 0, 39, 150);
  // Together with B this leaves rows 40-59 and 80-99 uncovered, so the two do not make up a frame.
  auto c = withRows(*b, 60, 79, 150);
  Log::Capture log;
  remover.processImage(shared(std::move(a)));
  EXPECT_EQ(remover.processImage(shared(std::move(b))), Status::TornFirstPart);
  // Drop is the answer for C. B was already answered with TornFirstPart, so that B is lost too can
  // be seen here in the warning alone.
  EXPECT_EQ(remover.processImage(shared(std::move(c))), Status::Drop);
  EXPECT_EQ(log.count(Log::Warning, "", "Cannot merge frames 1 and 2 (counted from 0; rows 0-40 and 60-80 changed). Dropping both."), 1u);
}

// printOnly wins over the other settings: the repeats stay in the set and equalizeTs is on without
// any effect on the times checked.
TEST(RemoveDuplicateFrames, PrintOnlyChangesNothing) {
  auto set = uniformFrameSet(4, 4, {10, 10, 20, 20});
  for (int i = 0; i < 4; ++i)
    set->setTimestamp(i * 10.0 + (i == 3 ? 7.0 : 0.0), i);
  RemoveDuplicateFrames remover(set.get());
  remover.printOnly = true;
  remover.equalizeTs = true;
  Log::Capture log;
  remover.compute();

  EXPECT_EQ(set->size(), 4);
  EXPECT_EQ(set->timestamp(3), 37.0);
  // The summary says "Found" where a real run says "Removed", with the same numbering.
  EXPECT_EQ(log.count(Log::Info, "", "Found 2 duplicate frames: frames 1, 3 (counted from 0)"), 1u);
  // Each frame named as the summary names it.
  EXPECT_EQ(log.count(Log::Info, "", "Each frame against the frame before it (frames counted from 0):"), 1u);
  EXPECT_EQ(log.count(Log::Info, "", "- frame 1: equal to the frame before"), 1u);
  // Here both ends are included: columns 0 to 3 are the full width of a 4 x 4 frame. Regions from
  // compareFrameRegions count differently.
  EXPECT_EQ(log.count(Log::Info, "", "- frame 2: changed in columns 0 to 3, rows 0 to 3;"), 1u);
  EXPECT_EQ(log.count(Log::Info, "", "- frame 3: equal to the frame before"), 1u);
}

// In the first case the frames at 0, 20, 35 and 40 remain and get steps of 40 / 3. In the second
// just those at 0 and 20 remain; there is no frame between them to move, and both keep their
// times.
TEST(RemoveDuplicateFrames, EqualizedTimestampsNeedThreeFramesLeft) {
  struct Case {
    std::vector<unsigned char> values;
    std::vector<double> expected;
  };
  // Times 0, 10, 20, 35, 40: the repeat at 10 goes; the rest are spread from 0 to 40.
  const std::vector<Case> cases = {{{10, 10, 20, 30, 40}, {0.0, 40.0 / 3, 80.0 / 3, 40.0}},
                                   {{10, 10, 20}, {0.0, 20.0}}};
  for (const Case& c : cases) {
    auto set = uniformFrameSet(4, 4, c.values);
    const std::vector<double> times = {0.0, 10.0, 20.0, 35.0, 40.0};
    // The shorter clip uses the first three times, 0, 10 and 20.
    for (int i = 0; i < set->size(); ++i)
      set->setTimestamp(times[static_cast<size_t>(i)], i);
    RemoveDuplicateFrames remover(set.get());
    remover.equalizeTs = true;
    remover.compute();
    // Must stop the test on a mismatch, because the loop below uses the set's size to index the
    // expected times.
    ASSERT_EQ(set->size(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < set->size(); ++i)
      EXPECT_DOUBLE_EQ(set->timestamp(i), c.expected[static_cast<size_t>(i)]) << "frame " << i;
  }
}

// Runs with and without tearing repair, as a change of size or channel count must be caught in
// both modes before pixels or rows are compared.
TEST(RemoveDuplicateFrames, FramesOfAnotherLayoutAreKeptNotCompared) {
  for (bool repair : {false, true}) {
    RemoveDuplicateFrames remover(nullptr);
    remover.repairHorizontalTearing = repair;
    EXPECT_EQ(remover.processImage(shared(uniformFrame(8, 8, 100))), Status::Keep);
    // The height differs from the frame before; in the next call the size is equal but the channel
    // count is not.
    EXPECT_EQ(remover.processImage(shared(uniformFrame(8, 6, 100))), Status::Keep) << "repair " << repair;
    EXPECT_EQ(remover.processImage(shared(uniformFrame(8, 6, 100, 3))), Status::Keep) << "repair " << repair;
    // The repeat is found, so a frame kept for its new layout also becomes the one that later
    // frames are compared with.
    EXPECT_EQ(remover.processImage(shared(uniformFrame(8, 6, 100, 3))), Status::Drop) << "repair " << repair;
  }
  // The pixel comparison itself refuses and leaves its outputs alone.
  Eigen::Vector4i box(1, 2, 3, 4);
  // Arbitrary starting values, chosen to differ from what a comparison of these uniform frames
  // would give, so that any write would show.
  int maxDiff = 7;
  double mean = 0.5, identical = 0.25;
  // False is also the answer for comparable but different images. The return value alone does not
  // tell a caller that the sizes did not match.
  EXPECT_FALSE(RemoveDuplicateFrames::compareImages(*uniformFrame(4, 4, 1), *uniformFrame(4, 5, 1), box, maxDiff,
                                                    mean, identical));
  EXPECT_EQ(box, Eigen::Vector4i(1, 2, 3, 4));
  EXPECT_EQ(maxDiff, 7);
}

TEST(RemoveDuplicateFrames, PixelComparison) {
  // 4 x 2 RGB frames; pixel (2, 1) differs in its second channel by 30, (0, 0) is dark.
  auto a = uniformFrame(4, 2, 100, 3);
  // One channel at 3 is enough to make the pixel dark, though its other two stay at 100.
  a->at(0, 0, 0, 0) = 3;
  auto b = a->cloneTyped();
  b->at(2, 1, 0, 1) = 130;
  Eigen::Vector4i box;
  int maxDiff = 0;
  double mean = 0, identical = 0;
  EXPECT_FALSE(RemoveDuplicateFrames::compareImages(*a, *b, box, maxDiff, mean, identical));
  // The box is ordered first column, last column, first row, last row, ends included: the single
  // pixel (2, 1) gives 2, 2, 1, 1.
  EXPECT_EQ(box, Eigen::Vector4i(2, 2, 1, 1));
  EXPECT_EQ(maxDiff, 30);
  // The mean is taken over all values, 4 x 2 pixels x 3 channels = 24, not over the pixels.
  EXPECT_DOUBLE_EQ(mean, 30.0 / 24);
  // Of 8 pixels one differs and one is dark, which leaves 6. The share is of pixels, not of
  // channel values.
  EXPECT_DOUBLE_EQ(identical, 6.0 / 8);  // the dark pixel does not count as identical
  EXPECT_TRUE(RemoveDuplicateFrames::compareImages(*a, *a, box, maxDiff, mean, identical));
  // Equal images reset the outputs, so nothing from the comparison before is left in them.
  EXPECT_EQ(box, Eigen::Vector4i::Zero());
  EXPECT_EQ(maxDiff, 0);
  // Both ranges share the value 5 in columns and rows, and touching counts as overlap. In the next
  // check the rows overlap but columns 5 and 6 do not meet, and both directions are needed.
  EXPECT_TRUE(RemoveDuplicateFrames::overlap({0, 5, 0, 5}, {5, 9, 5, 9}));
  EXPECT_FALSE(RemoveDuplicateFrames::overlap({0, 5, 0, 5}, {6, 9, 0, 5}));
}

TEST(RemoveDuplicateFrames, StreamPassesNewFramesOnly) {
  RemoveDuplicateFrames remover(nullptr);
  DataComponentList components;
  SharedImage first(uniformFrame(4, 4, 100));
  first.setName("first");
  SequentialImageProcessor::Result passed = remover.processImage(first, components);
  ASSERT_TRUE(passed.image);
  // The stream gets a separate image object that carries over name and pixels.
  EXPECT_NE(passed.image.get(), &first);
  EXPECT_EQ(passed.image->name(), "first");
  EXPECT_EQ(static_cast<const Frame8&>(*passed.image->mem()).at(1, 1), 100);

  SharedImage repeat(uniformFrame(4, 4, 100));
  const auto dropped = remover.processImage(repeat, components);
  // A dropped frame is reported as a result without image, which the caller has to check before
  // using it.
  EXPECT_FALSE(dropped.image);
  EXPECT_TRUE(dropped.components.empty());
  SharedImage next(uniformFrame(4, 4, 120));
  EXPECT_TRUE(remover.processImage(next, components).image);
}

// Accepted is exactly one non-empty ultrasound set of 8-bit images, grey or colour. The refused
// cases differ from the accepted ones in one respect at a time.
TEST(RemoveDuplicateFrames, CompatibleData) {
  auto grey = ultrasoundSet({});
  grey->add(std::make_shared<SharedImage>(uniformFrame(4, 4, 1)));
  auto colour = ultrasoundSet({});
  colour->add(std::make_shared<SharedImage>(uniformFrame(4, 4, 1, 3)));
  auto notUltrasound = ultrasoundSet({});
  notUltrasound->add(std::make_shared<SharedImage>(uniformFrame(4, 4, 1)));
  notUltrasound->setModality(Data::Modality::CT);
  auto floats = ultrasoundSet({});
  floats->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4)));
  auto empty = ultrasoundSet({});

  // With a null second argument the call just answers whether the data fits and makes no
  // algorithm.
  EXPECT_TRUE(RemoveDuplicateFrames::createCompatible(DataList{grey.get()}, nullptr));
  EXPECT_TRUE(RemoveDuplicateFrames::createCompatible(DataList{colour.get()}, nullptr));
  EXPECT_FALSE(RemoveDuplicateFrames::createCompatible(DataList{notUltrasound.get()}, nullptr));
  EXPECT_FALSE(RemoveDuplicateFrames::createCompatible(DataList{floats.get()}, nullptr));
  EXPECT_FALSE(RemoveDuplicateFrames::createCompatible(DataList{empty.get()}, nullptr));
  EXPECT_FALSE(RemoveDuplicateFrames::createCompatible(DataList{grey.get(), colour.get()}, nullptr));
  Algorithm* made = nullptr;
  ASSERT_TRUE(RemoveDuplicateFrames::createCompatible(DataList{grey.get()}, &made));
  // The caller owns the algorithm made. Taking it over before the next check keeps it from
  // leaking.
  std::unique_ptr<Algorithm> owned(made);
  EXPECT_NE(dynamic_cast<RemoveDuplicateFrames*>(made), nullptr);

  RemoveDuplicateFrames withoutInput(nullptr);
  // Null is allowed for frame-by-frame use, but compute() needs a set and reports its absence by
  // the status.
  withoutInput.compute();
  EXPECT_EQ(withoutInput.status(), Algorithm::IncompleteInput);
}
