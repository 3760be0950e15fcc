/*
 * Classifies each ultrasound frame against the one before it as new, repeated or torn, then
 * removes, merges or re-times the frames of an image set accordingly. All classification goes
 * through processImage, which picks the box comparison or the row-region comparison and remembers
 * the frame for the next call. compute() works in two passes: the first only classifies and
 * collects statuses and merge keys, the second, applyStatuses, changes the set. A live stream
 * enters through keepsFrame and uses the same classifier without a second pass. What links one
 * frame to the next is m_previous and m_memory, so frames have to arrive in sequence order.
 */
#include "us/processing/RemoveDuplicateFrames.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Velkaron::US {

namespace {

/// Frames can be compared only with the same size, channels and pixel type.
bool sameFrameLayout(const MemImage& a, const MemImage& b) {
  return a.width() == b.width() && a.height() == b.height() && a.slices() == b.slices() &&
         a.channels() == b.channels() && a.pixelType() == b.pixelType();
}

/// Bytes of one row, all channels.
size_t duplicateRowBytes(const MemImage& frame) {
  // Counts values, which equals bytes for the 8-bit frames that are compared; mergeFrames
  // multiplies the result by the size of the pixel type.
  return static_cast<size_t>(frame.width()) * static_cast<size_t>(frame.channels());
}

// Asked before per-frame lines are built, so that their numbers are not formatted when the log
// would drop them.
bool detailsLogged() {
  return Log::threshold() <= Log::Info;
}

/// The row pattern of compareFrameRegions before runs are formed.
std::vector<bool> changedRows(const RemoveDuplicateFrames::Frame& current, const RemoveDuplicateFrames::Frame& previous,
                              int diffMax) {
  const int height = current.height();
  const size_t rowBytes = duplicateRowBytes(current);
  std::vector<bool> changed(static_cast<size_t>(height), false);
  for (int y = 0; y < height; ++y) {
    const unsigned char* a = current.pointer() + static_cast<size_t>(y) * rowBytes;
    const unsigned char* b = previous.pointer() + static_cast<size_t>(y) * rowBytes;
    for (size_t i = 0; i < rowBytes; ++i) {
      // Nearly black and nearly saturated values are left out on either side: 4 against 200 is no
      // change, whereas 5 against 6 is one with diffMax 0. The limit is inclusive, so a difference
      // equal to diffMax still counts as unchanged.
      const bool midRange = a[i] >= 5 && a[i] <= 250 && b[i] >= 5 && b[i] <= 250;
      if (midRange && std::abs(int(a[i]) - int(b[i])) > diffMax) {
        changed[static_cast<size_t>(y)] = true;
        // One differing value settles the row, so the rest of it need not be read.
        break;
      }
    }
  }
  return changed;
}

/// Marks an unchanged row changed when a change follows within n rows below and the n rows
/// above are not all unchanged, so that short gaps inside a change do not split it.
void bridgeRowGaps(std::vector<bool>& changed, int n) {
  const int height = static_cast<int>(changed.size());
  // Works in place from the top, so a row filled here counts as changed for the rows below it.
  // With n = 2 and a gap of rows 5 and 6 between changes, both are filled. In a gap of rows 5 to
  // 7, row 5 sees no change in rows 6 and 7 and stays unchanged, while 6 and 7 are filled; the run
  // therefore still splits.
  for (int y = 0; y < height; ++y) {
    if (changed[static_cast<size_t>(y)])
      continue;
    bool changeBelow = false;
    for (int r = y + 1; r <= y + n && r < height; ++r)
      changeBelow = changeBelow || changed[static_cast<size_t>(r)];
    bool changeAbove = false;
    for (int r = y - n; r <= y - 1; ++r)
      changeAbove = changeAbove || (r >= 0 && changed[static_cast<size_t>(r)]);
    if (changeBelow && changeAbove)
      changed[static_cast<size_t>(y)] = true;
  }
}

// Lists the frames whose status equals value; count is the tally the caller kept for them. From 30
// frames on, a share replaces the list to keep the line short: 45 of 300 frames read as 15%.
std::string frameNumbers(const std::vector<int>& status, int value, int count) {
  if (count == 0)
    return {};
  if (count >= 30)
    return fmt::format(", {}% of all", NumberText::forPerson(count * 100.0 / static_cast<double>(status.size())));
  // Numbered in the set as it was before the pass, from 0 as the lines of each frame, needle
  // marks and frame selections count them; the base is said with the list.
  std::vector<size_t> frames;
  // The status vector keeps its length when frames are removed from the set, so its index is still
  // the frame number from before the pass.
  for (size_t i = 0; i < status.size(); ++i)
    if (status[i] == value)
      frames.push_back(i);
  return fmt::format(": frames {} (counted from 0)", fmt::join(frames, ", "));
}

}  // namespace

// With a null out this is only a test of the data. Otherwise a new instance is handed over through
// out and no pointer to it is kept here.
bool RemoveDuplicateFrames::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* set = dynamic_cast<SharedImageSet*>(data[0]);
  if (!set || set->kind() != Data::Kind::ImageSet || set->modality() != Data::Modality::Ultrasound || set->size() < 1)
    return false;
  // Only the first image is inspected. Later images of another pixel type are caught during
  // classification, where the cast to Frame fails and the frame is kept.
  if (set->descriptor(0).pixelType() != PixelType::UByte)
    return false;
  if (out)
    *out = new RemoveDuplicateFrames(set);
  return true;
}

// The input is held as a plain pointer and not deleted by this class, so the set must outlive the
// algorithm's use of it.
RemoveDuplicateFrames::RemoveDuplicateFrames(SharedImageSet* input) : m_input(input) {
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&printOnly, "label: 'Only report, change nothing', description: 'classify the frames and report what would "
                 "be removed or merged; no frame is removed, merged or re-timed'"},
    {&repairHorizontalTearing, "label: 'Repair horizontal tearing', description: 'compare changed row regions and "
                               "join torn halves into one frame (else changed boxes)'"},
    {&equalizeTs, "label: 'Equalize timestamps', description: 'after removing or merging, space the frame times "
                  "evenly between the first and the last'"},
    {&diffMax, "label: 'Largest difference counted as equal', description: 'largest grey-value difference (0 to "
               "255) of a pixel still counted as unchanged'"},
    {&diffMean, "label: 'Mean difference below which the largest decides', description: 'without repair: when the "
                "mean difference lies below this, the frame is a duplicate exactly when its largest difference "
                "lies below diffMax'"},
    {&maxIdenticalProp, "label: 'Share of identical pixels of a duplicate', description: 'without repair: a frame "
                        "with a larger share (0 to 1) of pixels equal to the frame before is a duplicate; 1 only "
                        "exact repeats'"},
    {&borderSize, "label: 'Border size [rows]', description: 'with repair: rows of tolerance at the top and the "
                  "bottom, and gaps of up to this many rows bridged within a changed region'"},
    {&strictMode, "label: 'Strict mode', description: 'with repair: drop frames with several changed regions and "
                  "merges that do not cover the whole frame'"},
  };
  for (const auto& [parameter, text] : texts)
    parameter->setAttributes(text);
}

RemoveDuplicateFrames::~RemoveDuplicateFrames() = default;

bool RemoveDuplicateFrames::compareImages(const Frame& previous, const Frame& current, Eigen::Vector4i& box,
                                          int& maxDiff, double& meanDiff, double& propIdentical) {
  if (!sameFrameLayout(previous, current))
    return false;
  const int width = current.width();
  const int height = current.height();
  const int channels = current.channels();
  const unsigned char* p = previous.pointer();
  const unsigned char* c = current.pointer();
  // Starts as an inside-out box: the minima lie beyond the last column and row and the maxima at
  // -1, so the first differing pixel sets all four. A maximum column still at -1 after the loop
  // means that nothing differed.
  Eigen::Vector4i changes(width, -1, height, -1);
  long long identical = 0;
  double sum = 0.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                        static_cast<size_t>(channels);
      int d = 0;
      for (int k = 0; k < channels && d == 0; ++k)
        d = std::abs(int(p[at + static_cast<size_t>(k)]) - int(c[at + static_cast<size_t>(k)]));
      if (d == 0) {
        // Only mid-range pixels count as identical, yet the share is taken over all pixels. In a
        // 100 x 100 frame with 4000 black pixels even an exact repeat reaches at most 6000 / 10000
        // = 0.6, so maxIdenticalProp has to be chosen with the dark background in mind.
        if (p[at] >= 6 && p[at] <= 249)
          ++identical;
        continue;
      }
      // maxDiff is raised from the value passed in, so a caller has to start it at 0.
      maxDiff = std::max(maxDiff, d);
      sum += d;
      changes = Eigen::Vector4i(std::min(changes[0], x), std::max(changes[1], x), std::min(changes[2], y),
                                std::max(changes[3], y));
    }
  }
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  propIdentical = static_cast<double>(identical) / pixels;
  meanDiff = sum / (pixels * channels);
  if (changes[1] < 0) {
    box.setZero();
    maxDiff = 0;
    return true;
  }
  box = changes;
  return false;
}

std::vector<RemoveDuplicateFrames::Region> RemoveDuplicateFrames::compareFrameRegions(const Frame* current,
                                                                                      const Frame* previous,
                                                                                      int diffMax, int borderSize) {
  std::vector<Region> regions;
  if (!current || !previous || !sameFrameLayout(*current, *previous))
    return regions;
  std::vector<bool> changed = changedRows(*current, *previous, diffMax);
  if (borderSize >= 1)
    bridgeRowGaps(changed, borderSize);
  const int height = current->height();
  int start = -1;
  for (int y = 0; y < height; ++y) {
    if (changed[static_cast<size_t>(y)]) {
      if (start < 0)
        start = y;
      continue;
    }
    // Runs of one or two rows are ignored as too small. With rows 2 to 4 changed, the loop meets
    // unchanged row 5 and stores (2, 5).
    if (start >= 0 && y - start >= 3)
      regions.emplace_back(start, y);
    start = -1;
  }
  // A run still open at the bottom is stored whatever its length, and its second number is the
  // last row itself. In a frame of 10 rows, changed rows 8 and 9 give (8, 9), not (8, 10).
  if (start >= 0)
    regions.emplace_back(start, height - 1);
  return regions;
}

bool RemoveDuplicateFrames::overlap(const Eigen::Vector4i& a, const Eigen::Vector4i& b) {
  // The bounds are inclusive, so boxes that share a single row or column overlap: rows 0 to 5 and
  // 5 to 9 do, rows 0 to 5 and 6 to 9 do not.
  return a[1] >= b[0] && a[0] <= b[1] && a[3] >= b[2] && a[2] <= b[3];
}

// The core step of both uses. It compares with m_previous, lets the chosen classifier update
// m_memory, and then stores the frame. Whatever the verdict, the frame becomes the next reference,
// so a dropped frame is still what its successor is compared with.
RemoveDuplicateFrames::FrameStatus RemoveDuplicateFrames::processImage(std::shared_ptr<const Frame> frame) const {
  ++m_frameNumber;  // a frame that cannot be compared is a frame of the sequence too
  if (!frame) {
    m_previous.reset();
    return Keep;
  }
  FrameStatus status = Keep;
  if (!m_previous) {
    status = Keep;
  } else if (!sameFrameLayout(*m_previous, *frame)) {
    // Nothing to compare with: a change of size or type starts a new sequence.
    m_memory.setZero();
    status = Keep;
  } else {
    status = repairHorizontalTearing ? classifyByRegions(*m_previous, *frame) : classifyByBox(*m_previous, *frame);
  }
  // Stored by pointer, not copied: the pixels must stay unchanged until the next call. keepsFrame
  // therefore passes a clone, while compute() shares the set's images and alters none before
  // classification is over.
  m_previous = std::move(frame);
  return status;
}

RemoveDuplicateFrames::FrameStatus RemoveDuplicateFrames::classifyByBox(const Frame& previous,
                                                                         const Frame& current) const {
  Eigen::Vector4i box = Eigen::Vector4i::Zero();
  int maxDifference = 0;
  double meanDifference = 0.0;
  double propIdentical = 0.0;
  const bool identical = compareImages(previous, current, box, maxDifference, meanDifference, propIdentical);
  // With the default maxIdenticalProp of 1 the share can never exceed the limit, and with the
  // default diffMean of 0 the mean never lies below it, so only exact repeats are duplicates.
  bool duplicate = propIdentical > maxIdenticalProp || identical;
  // diffMax is exclusive here, unlike in changedRows: with diffMax 3, a largest difference of 2
  // makes a duplicate and one of 3 does not.
  if (!duplicate && meanDifference < diffMean)
    duplicate = maxDifference < diffMax;
  // Exact repeats stay out of the statistics; otherwise the lower ends of the logged ranges would
  // drop to 0 with the first repeat.
  if (maxDifference >= 1)
    addStatistics(maxDifference, meanDifference);
  if (printOnly && detailsLogged()) {
    if (duplicate)
      Log::logf(Log::Info, "", "- frame {}: equal to the frame before", m_frameNumber);
    else
      Log::logf(Log::Info, "", "- frame {}: changed in columns {} to {}, rows {} to {}; diff max {}, mean {}, prop "
                "identical {}", m_frameNumber, box[0], box[1], box[2], box[3], maxDifference,
                NumberText::forPerson(meanDifference), NumberText::forPerson(propIdentical));
  }
  FrameStatus status = Keep;
  // A change apart from the previous one is taken as the rest of the same update. If frame 4
  // changed rows 0 to 99 and frame 5 rows 120 to 239, frame 5 is the second part. An all-zero
  // m_memory means there is no previous change to complete, as after an exact repeat, and the
  // frame is kept.
  if (duplicate)
    status = Drop;
  else if (!m_memory.isZero() && !overlap(box, m_memory))
    status = TornSecondPart;
  // Must follow the overlap test, which needs the box of the frame before.
  m_memory = box;
  return status;
}

// In this mode m_memory holds either a pending part as (first row, end row, 0, 1) or, right after
// a join, the merge key as (key, 0, 0, 0). The fourth number is the flag for a pending part; the
// paths that neither start nor complete one clear it.
RemoveDuplicateFrames::FrameStatus RemoveDuplicateFrames::classifyByRegions(const Frame& previous,
                                                                             const Frame& current) const {
  const std::vector<Region> regions = compareFrameRegions(&current, &previous, diffMax, borderSize);
  const int lastRow = current.height() - 1;
  const int border = borderSize;
  if (regions.empty()) {
    m_memory.setZero();
    return Drop;
  }
  // One region from top to bottom, within borderSize rows at each end, is a complete new image. A
  // part still pending is forgotten here, and applyStatuses later drops the frame it came from.
  if (regions.size() == 1 && regions[0].first <= border && regions[0].second >= lastRow - border) {
    m_memory.setZero();
    return Keep;
  }
  if (regions.size() >= 2 && strictMode) {
    m_memory.setZero();
    std::vector<std::string> rows;
    for (const Region& r : regions)
      rows.push_back(fmt::format("{}-{}", r.first, r.second));
    Log::logf(Log::Warning, "", "Cannot handle frame {} (counted from 0): its rows changed in {} separate regions ({}). "
              "Dropping the frame.", m_frameNumber, regions.size(), fmt::join(rows, ", "));
    return Drop;
  }
  // Outside strict mode the tallest region stands for the whole change; of equally tall ones the
  // upper wins, because the comparison is strict.
  Region g(0, 0);
  for (const Region& r : regions)
    if (r.second - r.first > g.second - g.first)
      g = r;
  if (m_memory[3] != 1) {
    m_memory = Eigen::Vector4i(g.first, g.second, 0, 1);
    return TornFirstPart;
  }
  int key = 0;
  if (mergeKey(g, current.height(), key)) {
    // Overwrites the pending part, which also clears its flag. The key stays readable only until
    // the next frame is classified, so compute() fetches it at once.
    m_memory = Eigen::Vector4i(key, 0, 0, 0);
    return TornSecondPart;
  }
  Log::logf(Log::Warning, "", "Cannot merge frames {} and {} (counted from 0; rows {}-{} and {}-{} changed). Dropping "
            "both.", m_frameNumber - 1, m_frameNumber, m_memory[0], m_memory[1], g.first, g.second);
  m_memory.setZero();
  return Drop;
}

// Needs a pending part in m_memory. The sign of the key tells mergeFrames the side: positive is
// the first row of a new lower part, negative is the negated end row of a new upper part. In
// strict mode the two parts together must reach from the top to the bottom of the frame, within
// borderSize rows at each end.
bool RemoveDuplicateFrames::mergeKey(const Region& g, int height, int& key) const {
  const int p0 = m_memory[0];
  const int p1 = m_memory[1];
  const int b = borderSize;
  const int e = height - 1;
  const bool strict = strictMode;
  // Example with 480 rows, strict mode and borderSize 0: pending part 0-240 and new part 240-479
  // pass with 240 >= 239, 0 <= 0 and 479 >= 479, giving key 240.
  if (p1 >= g.first - 1) {
    // The new part begins at most one row below the end of the pending part.
    if (!strict || (p0 <= b && g.second >= e - b)) {
      key = g.first;
      return true;
    }
    // The mirrored case: pending part 240-479 and new part 0-240 in strict mode give key -240,
    // which makes mergeFrames copy rows 0 to 239.
    if (g.second >= p0 - 1 && g.first <= b && p1 >= e - b) {
      key = -g.second;
      return true;
    }
    return false;
  }
  if (g.second >= p0 - 1 && (!strict || (g.first <= b && p1 >= e - b))) {
    // The new part lies above the pending part and reaches it.
    key = -g.second;
    return true;
  }
  return false;
}

void RemoveDuplicateFrames::addStatistics(int maxDifference, double meanDifference) const {
  m_minMaxDiff = std::min(m_minMaxDiff, maxDifference);
  m_maxMaxDiff = std::max(m_maxMaxDiff, maxDifference);
  m_minMeanDiff = std::min(m_minMeanDiff, meanDifference);
  m_maxMeanDiff = std::max(m_maxMeanDiff, meanDifference);
}

// Reads the frame through mem(), so its pixels must be available in main memory. The classifier
// keeps a clone of its own, apart from the one returned, so later changes to the output do not
// disturb the next comparison.
SequentialImageProcessor::Result RemoveDuplicateFrames::processImage(const SharedImage& frame,
                                                                     const DataComponentList& components) const {
  if (!keepsFrame(*frame.mem()))
    return {};
  return {std::shared_ptr<SharedImage>(frame.clone()), components};
}

bool RemoveDuplicateFrames::keepsFrame(const MemImage& frame) const {
  const auto* typed = dynamic_cast<const Frame*>(&frame);
  std::shared_ptr<const Frame> copy = typed ? std::shared_ptr<const Frame>(typed->cloneTyped()) : nullptr;
  return processImage(std::move(copy)) == Keep;
}

// Writes pixels only, into the earlier frame; frame index itself stays in the set until the caller
// removes it. That frame therefore keeps its place, and its time is not touched here.
void RemoveDuplicateFrames::mergeFrames(int index, int key) {
  if (!m_input || index < 1 || index >= m_input->size())
    return;
  SharedImage* into = m_input->get(index - 1);
  const SharedImage* from = m_input->get(index);
  MemImage* target = into->mem();
  const MemImage* source = from->mem();
  if (!sameFrameLayout(*target, *source))
    return;
  const size_t rowBytes = duplicateRowBytes(*target) * target->descriptor().typeSize();
  // A positive key starts one row early, since mergeKey accepts a new part that begins one row
  // below the pending one: key 240 copies from row 239 on.
  const int first = key > 0 ? key - 1 : 0;
  const int end = key > 0 ? target->height() - 1 : -key;  // exclusive
  if (end > first) {
    const size_t offset = static_cast<size_t>(first) * rowBytes;
    std::memcpy(static_cast<std::byte*>(target->data()) + offset, static_cast<const std::byte*>(source->data()) + offset,
                static_cast<size_t>(end - first) * rowBytes);
  }
  into->setDirtyMem();
}

void RemoveDuplicateFrames::compute() {
  // Error stands until the end is reached, so leaving early by an exception does not look like
  // success.
  setStatus(Error);
  if (!m_input) {
    setStatus(IncompleteInput);
    return;
  }
  const int n = m_input->size();
  if (n > 0) {
    std::shared_ptr<SharedImage> first = m_input->shared(0);
    const auto* typed = dynamic_cast<const Frame*>(first->mem());
    // Shares ownership with the image while pointing at its pixels, which keeps the frame alive
    // without copying it. A first frame of another pixel type leaves no reference, and frame 1 is
    // then kept uncompared.
    m_previous = typed ? std::shared_ptr<const Frame>(first, typed) : nullptr;
  }
  // processImage counts up before it classifies, so the loop's first call, for frame 1, carries
  // number 1.
  m_frameNumber = 0;  // the first frame, the first one the others are compared with
  if (printOnly && !repairHorizontalTearing && detailsLogged() && n > 1)
    Log::info("", "Each frame against the frame before it (frames counted from 0):");
  // The minima start at the largest possible difference and the maxima at 0, so that the first
  // measured frame replaces both.
  m_minMaxDiff = 255;
  m_maxMaxDiff = 0;
  m_minMeanDiff = 255.0;
  m_maxMeanDiff = 0.0;

  std::vector<int> status(static_cast<size_t>(n), Keep);
  std::vector<int> keys(static_cast<size_t>(n), 0);
  // Frame 0 has no predecessor and stays Keep. Nothing is changed in the set during this loop,
  // because each frame must be compared with its original neighbour, not with a merged one.
  for (int j = 1; j < n; ++j) {
    std::shared_ptr<SharedImage> frame = m_input->shared(j);
    const auto* typed = dynamic_cast<const Frame*>(frame->mem());
    status[static_cast<size_t>(j)] = processImage(typed ? std::shared_ptr<const Frame>(frame, typed) : nullptr);
    if (status[static_cast<size_t>(j)] == TornSecondPart)
      keys[static_cast<size_t>(j)] = m_memory[0];
  }
  if (!repairHorizontalTearing && detailsLogged())
    Log::logf(Log::Info, "", "Range of max differences [{}..{}], mean [{}..{}]", NumberText::forPerson(m_minMaxDiff),
              NumberText::forPerson(m_maxMaxDiff), NumberText::forPerson(m_minMeanDiff),
              NumberText::forPerson(m_maxMeanDiff));

  int dropped = 0, merged = 0, split = 0;
  // Counts frames under printOnly too, so the summary below reports what would have happened.
  applyStatuses(status, keys, dropped, merged, split);
  if (dropped + merged > 0) {
    const bool equalized = equalizeTimestamps();
    logSummary(status, dropped, merged, split, equalized);
  } else {
    Log::info("", "Found no duplicate frames, no frames merged.");
  }
  m_previous.reset();
  setStatus(Success);
}

void RemoveDuplicateFrames::applyStatuses(std::vector<int>& s, const std::vector<int>& keys, int& dropped,
                                          int& merged, int& split) {
  const bool change = !printOnly;
  auto removeFrame = [&](int k) {
    if (change)
      m_input->remove(k);
    ++dropped;
  };
  // Runs from the last frame to the first: removing frame k shifts only frames already handled, so
  // the smaller indices still match the status vector. A status rewritten for an earlier frame
  // takes effect when the loop gets there.
  for (int k = static_cast<int>(s.size()) - 1; k >= 0; --k) {
    const size_t i = static_cast<size_t>(k);
    if (!repairHorizontalTearing) {
      // The second part shows the finished update, so it stays and the frame before it goes. In a
      // chain where frames 4 and 5 are both second parts, frame 5 turns frame 4 into Drop before
      // it is visited; frame 3 is left alone and split grows by one.
      if (s[i] == TornSecondPart) {
        s[i] = Keep;
        if (k >= 1)
          s[i - 1] = Drop;
        ++split;
      } else if (s[i] == Drop) {
        removeFrame(k);
      }
      continue;
    }
    if (k >= 1 && s[i] == Keep) {
      if (s[i - 1] == TornFirstPart)
        s[i - 1] = Drop;  // a first part that was never completed
    } else if (k >= 1 && s[i] == Drop) {
      if (s[i - 1] == TornFirstPart)
        s[i - 1] = Keep;  // the first part then counts as a whole frame
      // For frames 5 (first part), 6 (second part) and 7 (Drop), frame 7 is kept and 5 and 6 are
      // marked for removal. Frame 7 is visited first, so no merge has been done yet.
      if (k >= 2 && s[i - 1] == TornSecondPart) {
        // The torn pair gives way to the frame that repeats its completion.
        s[i] = Keep;
        s[i - 1] = Drop;
        s[i - 2] = Drop;
      } else {
        removeFrame(k);
      }
    } else if (k >= 1 && s[i] == TornSecondPart && s[i - 1] == TornFirstPart) {
      // The merge has to come before the removal, which takes away its source frame k.
      if (change) {
        mergeFrames(k, keys[i]);
        m_input->remove(k);
      }
      ++merged;
    } else if (k == 0 && s[i] == Drop) {
      removeFrame(k);
    }
  }
}

// Needs three frames, since with fewer there is none between the first and the last. The selection
// of the input is set to all frames and left that way.
bool RemoveDuplicateFrames::equalizeTimestamps() {
  if (printOnly || !equalizeTs || !m_input->hasTimestamps() || m_input->size() < 3)
    return false;
  Selection all = m_input->selection();
  all.setAll(m_input->size());
  m_input->setSelection(all);
  const int count = m_input->size();
  const double t0 = m_input->timestamp(0);
  // Taken before the loop, which overwrites the last timestamp as well. Five frames from 0 to 100
  // get the step 100 / 4 = 25 and the times 0, 25, 50, 75 and 100.
  const double step = (m_input->timestamp(count - 1) - t0) / (count - 1);
  for (int j = 1; j < count; ++j)
    m_input->setTimestamp(std::fma(static_cast<double>(j), step, t0), j);
  return true;
}

// Expects the statuses as applyStatuses left them: frames it turned into Drop, such as uncompleted
// first parts, are then listed among the duplicates.
void RemoveDuplicateFrames::logSummary(const std::vector<int>& status, int dropped, int merged, int split,
                                       bool equalized) const {
  std::string line = fmt::format("{}{} duplicate frames", printOnly ? "Found " : "Removed ", dropped);
  if (split > 0)
    line += fmt::format(" (with {} split regions)", split);
  line += frameNumbers(status, Drop, dropped);
  if (repairHorizontalTearing) {
    line += fmt::format("\n{}{} frames", printOnly ? "Found to merge " : "Merged ", merged);
    line += frameNumbers(status, TornSecondPart, merged);
  }
  if (equalized)
    line += ", equalized timestamps";
  Log::info("", line);
}

std::string RemoveDuplicateFrames::inputsChanged() const {
  // With printOnly it classifies and reports, and leaves the clip as it is.
  return printOnly ? "" : "the frames of the clip";
}

}  // namespace Velkaron::US
