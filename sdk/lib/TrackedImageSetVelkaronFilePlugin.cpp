/*
 * Writes an image set, plain or tracked, as a run of tagged sections and rebuilds it from them.
 * The header goes first because it announces how many frame and tracking sections follow; loading
 * refuses another first section and compares the counts once the sections end. Selection, focus
 * and the tracking sequence in use are indices into later content, so loading holds them back and
 * applies them last. Data components travel apart from this, as a property tree whose per-frame
 * part is matched by position, so frames must be loaded before it. Write and read helpers come in
 * pairs that must keep the same field order.
 */
#include "sdk/lib/TrackedImageSetVelkaronFilePlugin.h"

#include "sdk/core/Log.h"
#include "sdk/core/ProgressSteps.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/BinaryReader.h"
#include "sdk/lib/BinaryWriter.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/TemporaryDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/StoredValueRule.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <stdexcept>

namespace Velkaron {

// Pixel buffers are written as they lie in memory; the file stores little-endian values.
static_assert(std::endian::native == std::endian::little, "the container file code assumes a little-endian host");

namespace {

constexpr const char* kTrackedSetFileCategory = "TrackedImageSetVelkaronFilePlugin";
// Blocks of different frames share this name. Loading does not look at it: the block at position k
// belongs to frame k.
constexpr const char* kFrameBlockName = "Frame";
// A stored tracking sample: pose, time and quality.
constexpr uint64_t kSampleSize = 16 * 8 + 8 + 8;

// Header values parked between readHeader, which runs before the set has a frame, and applyHeader,
// which needs the frames and sequences in place to check the indices.
struct SetHeader {
  std::string name;
  int32_t modality = 0;
  uint32_t frames = 0;
  uint32_t trackings = 0;
  // A plain set stores -1 here. applyHeader looks at the value only when the loaded set has
  // sequences.
  int32_t trackingUsed = -1;
  bool useTimestamps = false;
  int32_t focus = -1;
  std::vector<int> selected;
};

/// The components a file stores: all but run-time state.
bool isStored(const DataComponent* c) { return !dynamic_cast<const TemporaryDataComponent*>(c); }

/// Stores the components of a set or frame in `block`.
void writeComponents(Properties& block, const DataComponentList& components) {
  // The filter must stay the same as in requireStorableComponents, so that the components checked
  // are the ones written.
  for (const DataComponent* c : components.all())
    if (isStored(c))
      c->configuration(block.addSubProperties(c->id()));
}

/// Refuses, as reading would, a component of `where` whose stored values its configure()
/// refuses.
void requireStorableComponents(const DataComponentList& components, const std::string& where) {
  // Stops at the first refusal, so the message names one component even when several hold bad
  // values.
  for (const DataComponent* c : components.all())
    if (isStored(c))
      if (const std::string problem = c->storedValueProblem(); !problem.empty())
        throw std::runtime_error(fmt::format("data component '{}' of {}: {}", c->id(), where, problem));
}

/// Makes or finds the component for each sub-block of `block` and configures it. A component
/// the list already holds under that id (one a constructor made) is configured in place
/// instead of being added a second time.
void readComponents(const Properties& block, DataComponentList& components, const Properties* skip,
                    const std::string& where) {
  // Components already paired with a sub-block. Without it, two sub-blocks of one id would both
  // configure the same component: with one "A" in the list and two "A" blocks stored, the first
  // block configures the existing one and the second gets a new one from the factory.
  std::set<const DataComponent*> matched;
  for (const auto& sub : block.allSubProperties()) {
    // Compared by address, not by name: the caller passes the very sub-block that holds the
    // per-frame list, which is no component.
    if (sub.get() == skip)
      continue;
    const std::string& id = sub->name();
    DataComponent* component = nullptr;
    for (DataComponent* existing : components.all())
      if (!matched.count(existing) && existing->id() == id) {
        component = existing;
        break;
      }
    // Owns a component made here until it is configured. It stays null when an existing component
    // was found, and that is how the end of the loop knows whether to add one.
    std::unique_ptr<DataComponent> created;
    if (!component) {
      created = DataComponentFactory::instance().create(id);
      if (!created) {
        Log::warning(kTrackedSetFileCategory, fmt::format("Unknown data component '{}' of {} skipped", id, where));
        continue;
      }
      component = created.get();
    }
    try {
      component->configure(sub.get());
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("data component '{}' of {}: {}", id, where, e.what()));
    }
    // Added only after configure() succeeded, so a component that refuses its values does not end
    // up in the list. The pointer in `component` is used once more below, after ownership has
    // moved.
    if (created)
      components.add(std::move(created));
    matched.insert(component);
  }
}

// " of sample k" naming a value of a tracking sample; empty for a value of the sequence or frame.
std::string ofSample(int sample) { return sample < 0 ? std::string() : fmt::format(" of sample {}", sample); }

/// Refuses a value that StoredValueRule refuses (the reason `problem`), naming `what` holds
/// it. The reader calls it on what it reads and requireStorable on what is to be written, with
/// the same rule: no file is written that reading would refuse.
void require(const std::string& problem, const std::string& what) {
  if (!problem.empty())
    throw std::runtime_error(fmt::format("{}: {}", what, problem));
}

// field("time", 4) gives "time of sample 4"; field("time") gives just "time", for values that
// belong to a frame or a whole sequence.
std::string field(const char* kind, int sample = -1) { return kind + ofSample(sample); }

// A pose, calibration or registration that is not finite would carry NaN into every point it
// places; a temporal offset that is not makes every time lookup meaningless; a time or quality
// may be NaN ("not given"), never infinite.
Eigen::Matrix4d finiteMatrix(BinaryReader& r, const std::string& what, const char* kind, int sample = -1) {
  const Eigen::Matrix4d m = r.matrix(what.c_str());
  require(StoredValueRule::finiteMatrix(m, field(kind, sample)), what);
  return m;
}

double finiteNumber(BinaryReader& r, const std::string& what, const char* kind) {
  const double value = r.f64(what.c_str());
  require(StoredValueRule::finiteNumber(value, kind), what);
  return value;
}

double givenOrFinite(BinaryReader& r, const std::string& what, const char* kind, int sample = -1) {
  const double value = r.f64(what.c_str());
  require(StoredValueRule::givenOrFinite(value, field(kind, sample)), what);
  return value;
}

// Indices in messages count from 0. The reader and requireStorable both build their names here, so
// a bad value is reported in the same words when saving and when loading.
std::string frameName(int i) { return fmt::format("frame {}", i); }
std::string trackingName(int i) { return fmt::format("tracking sequence {}", i); }

// The field order is the file format: readFrame takes the same fields one after another, with
// nothing in between to tell them apart. The pixel byte count precedes the pixels so that the
// reader can compare it with the size that the descriptor asks for.
void writeFrame(BinaryWriter& w, const SharedImageSet& set, int i) {
  const SharedImage& frame = *set.get(i);
  const MemImage& mem = *frame.mem();
  const ImageDescriptor& d = mem.descriptor();
  w.i32(static_cast<int32_t>(d.pixelType()));
  w.i32(d.channels());
  w.i32(d.width());
  w.i32(d.height());
  w.i32(d.slices());
  for (int k = 0; k < 3; ++k)
    w.f64(d.spacing()[k]);
  w.u8(d.isMetric() ? 1 : 0);
  w.matrix(frame.matrix());
  w.f64(set.timestamp(i));
  w.string(frame.name());
  w.u64(mem.byteSize());
  w.bytes(mem.data(), mem.byteSize());
}

// Checks the descriptor fields before anything is built from them and appends the frame to `set`
// only when it is complete, so a damaged frame throws without leaving a partial one behind.
void readFrame(BinaryReader& r, SharedImageSet& set, int i) {
  const std::string what = frameName(i);
  const char* w = what.c_str();
  const int32_t type = r.i32(w);
  const int32_t channels = r.i32(w);
  const int32_t width = r.i32(w);
  const int32_t height = r.i32(w);
  const int32_t slices = r.i32(w);
  Eigen::Vector3d spacing;
  for (int k = 0; k < 3; ++k)
    spacing[k] = r.f64(w);
  const bool metric = r.u8(w) != 0;
  // Tested while it is still a plain integer, because the cast to PixelType below accepts any
  // code.
  if (!isPixelType(type))
    throw std::runtime_error(fmt::format("{}: unknown pixel type code {}", what, type));
  if (channels < 1 || width < 1 || height < 1 || slices < 1)
    throw std::runtime_error(
      fmt::format("{}: invalid size {} x {} x {} with {} channels", what, width, height, slices, channels));
  require(ImageDescriptor::spacingProblem({width, height, slices}, spacing), what);
  ImageDescriptor descriptor(static_cast<PixelType>(type), width, height, slices, channels);
  descriptor.setSpacing(spacing, metric);

  const Eigen::Matrix4d pose = finiteMatrix(r, what, "pose");
  const double time = givenOrFinite(r, what, "time");
  std::string name = r.string(w);
  const uint64_t stored = r.u64(w);
  size_t needed = 0;
  // Dimensions that are valid one by one can still multiply past the range of size_t:
  // 2,000,000,000 in width, height and slices gives 8e27 pixels, while 64 bits end near 1.8e19.
  // The overflow is turned into an error that names the frame.
  try {
    needed = descriptor.byteSize();
  } catch (const std::overflow_error&) {
    throw std::runtime_error(fmt::format("{}: the image size does not fit in memory", what));
  }
  if (stored != needed)
    throw std::runtime_error(
      fmt::format("{}: {} bytes of pixels stored, its size and type need {}", what, stored, needed));
  // Comes before the allocation, so the pixel bytes are asked for before memory is spent on them.
  r.require(stored, (what + " pixels").c_str());

  // The buffer may start undefined because the read that follows fills it completely: `stored` was
  // found equal to the byte size of the descriptor.
  std::unique_ptr<MemImage> image = MemImage::create(descriptor, MemImage::Initial::Undefined);
  r.bytes(image->data(), stored, (what + " pixels").c_str());
  auto shared = std::make_shared<SharedImage>(std::move(image));
  shared->setMatrix(pose);
  shared->setName(std::move(name));
  set.add(std::move(shared));
  // NaN stands for a time that was not given, and then the setter is not called at all. The frame
  // just added is the last one, hence size() - 1.
  if (!std::isnan(time))
    set.setTimestamp(time, set.size() - 1);
}

// The counterpart of readTracking, with the same field order. Each sample takes kSampleSize bytes
// whether or not qualities exist, since the reader computes the space needed from the sample count
// alone.
void writeTracking(BinaryWriter& w, const TrackingSequence& t) {
  w.string(t.name());
  const TrackerID& id = t.trackerID();
  w.string(id.ID());
  w.string(id.type());
  // name() falls back to the id; an unnamed tracker is stored without a name.
  w.string(id.name() == id.ID() ? std::string() : id.name());
  w.matrix(t.calibration());
  w.matrix(t.registration());
  w.f64(t.temporalOffset());
  // Asked once and used for both the flag and the samples. Without qualities, the flag is 0 and
  // each sample carries kNotGiven in the quality place.
  const bool hasQuality = t.hasQuality();
  w.u8(hasQuality ? 1 : 0);
  w.u32(static_cast<uint32_t>(t.size()));
  for (int i = 0; i < t.size(); ++i) {
    // The file keeps no link to a reference tracker: a relative sequence is stored with its
    // relative poses, so that it gives the same poses when read back.
    w.matrix(t.relativeRawMatrix(i));
    w.f64(t.timestamp(i));
    w.f64(hasQuality ? t.quality(i) : TrackingSequence::kNotGiven);
  }
}

std::unique_ptr<TrackingSequence> readTracking(BinaryReader& r, int index) {
  const std::string what = trackingName(index);
  const char* w = what.c_str();
  auto t = std::make_unique<TrackingSequence>(r.string(w));
  std::string id = r.string(w);
  std::string type = r.string(w);
  std::string name = r.string(w);
  t->setTrackerID(TrackerID(std::move(id), std::move(type), std::move(name)));
  t->setCalibration(finiteMatrix(r, what, "calibration"));
  t->setRegistration(finiteMatrix(r, what, "registration"));
  t->setTemporalOffset(finiteNumber(r, what, "temporal offset"));
  r.u8(w);  // whether qualities were given; a NaN quality says the same per sample
  const uint32_t samples = r.u32(w);
  // The product is formed in 64 bits: a sample takes 144 bytes, so 40,000,000 samples need
  // 5,760,000,000, which a 32-bit product would wrap. The check precedes the vector, whose size
  // comes straight from the file.
  r.require(uint64_t(samples) * kSampleSize, w);
  // Handed over at once and sorted by time once: samples stored in decreasing time would
  // otherwise be sorted in one by one.
  std::vector<TrackingSequence::Sample> stored(samples);
  for (uint32_t k = 0; k < samples; ++k) {
    stored[k].matrix = finiteMatrix(r, what, "pose", static_cast<int>(k));
    stored[k].time = givenOrFinite(r, what, "time", static_cast<int>(k));
    stored[k].quality = givenOrFinite(r, what, "quality", static_cast<int>(k));
  }
  t->add(std::move(stored));
  return t;
}

// Only reads the values. Whether the indices fit cannot be told yet, because the frames and
// sequences come in later sections.
SetHeader readHeader(BinaryReader& r) {
  const char* w = "image-set header";
  SetHeader h;
  h.name = r.string(w);
  h.modality = r.i32(w);
  h.frames = r.u32(w);
  h.trackings = r.u32(w);
  h.trackingUsed = r.i32(w);
  h.useTimestamps = r.u8(w) != 0;
  h.focus = r.i32(w);
  const uint32_t selected = r.u32(w);
  // Each index takes 4 bytes, so three selected frames need 12. Checked before the resize, for the
  // same reason as the sample count in readTracking.
  r.require(uint64_t(selected) * 4, w);
  h.selected.resize(selected);
  for (int& index : h.selected)
    index = r.i32(w);
  return h;
}

// Must run after the frames and sequences were added, since the indices are checked against what
// the set now holds. With 5 frames, a selected index may be 0 to 4, and the focus may also be -1
// for none.
void applyHeader(const SetHeader& h, SharedImageSet& set) {
  set.setName(h.name);
  set.setModality(static_cast<Data::Modality>(h.modality));
  for (int index : h.selected)
    if (index < 0 || index >= set.size())
      throw std::runtime_error(fmt::format("selected frame {} does not exist ({} frames)", index, set.size()));
  if (h.focus < -1 || h.focus >= set.size())
    throw std::runtime_error(fmt::format("focus frame {} does not exist ({} frames)", h.focus, set.size()));
  set.setSelection(Selection(h.selected, h.focus));
  if (auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&set)) {
    // A tracked set without sequences has nothing to choose from, so the stored index is ignored.
    // With sequences, -1 is refused as well, because one of them has to be in use.
    if (tracked->numTracking() > 0) {
      if (h.trackingUsed < 0 || h.trackingUsed >= tracked->numTracking())
        throw std::runtime_error(fmt::format("tracking sequence {} in use does not exist ({} sequences)",
                                             h.trackingUsed, tracked->numTracking()));
      tracked->setUseTracking(h.trackingUsed);
    }
    tracked->setUseTimestamps(h.useTimestamps);
  }
}

}  // namespace

TrackedImageSetVelkaronFilePlugin::TrackedImageSetVelkaronFilePlugin() = default;
TrackedImageSetVelkaronFilePlugin::~TrackedImageSetVelkaronFilePlugin() = default;

// The block type is recorded only for the two types handled here; a refused type leaves the
// earlier one as it was.
std::unique_ptr<Data> TrackedImageSetVelkaronFilePlugin::loadInstance(unsigned int type, unsigned int n) {
  if (n == 0)
    return nullptr;
  if (type == kTrackedImageSetBlockType) {
    setBlockType(type);
    return std::make_unique<TrackedSharedImageSet>();
  }
  if (type == kImageSetBlockType) {
    setBlockType(type);
    return std::make_unique<SharedImageSet>();
  }
  return nullptr;
}

// The tracked type is tested first: a TrackedSharedImageSet is also a SharedImageSet, and in the
// other order it would be stored as a plain set without its sequences.
unsigned int TrackedImageSetVelkaronFilePlugin::saveType(const Data* d) {
  unsigned int type = 0;
  if (dynamic_cast<const TrackedSharedImageSet*>(d))
    type = kTrackedImageSetBlockType;
  else if (dynamic_cast<const SharedImageSet*>(d))
    type = kImageSetBlockType;
  if (type != 0)
    setBlockType(type);
  return type;
}

// Turns the bool into a status code, where 0 is success. A `d` that is no image set becomes null
// in the cast and ends as 1; damaged content leaves as an exception instead.
int TrackedImageSetVelkaronFilePlugin::load(unsigned int type, Data* d, std::istream& in, Progress* progress) {
  return loadTrackingSequencesAndMeta(dynamic_cast<SharedImageSet*>(d), type, in, progress) ? 0 : 1;
}

// Walks the set in the order of the sections and applies the rules the read helpers use. A rule
// added to a reader belongs here too, or a file could be written that loading then refuses. An
// item that is no image set passes without a check.
void TrackedImageSetVelkaronFilePlugin::requireStorable(const Data* d) const {
  const auto* set = dynamic_cast<const SharedImageSet*>(d);
  if (!set)
    return;
  requireStorableComponents(set->components(), "the image set");
  for (int i = 0; i < set->size(); ++i) {
    const std::string what = frameName(i);
    require(set->get(i)->descriptor().spacingProblem(), what);
    require(StoredValueRule::finiteMatrix(set->get(i)->matrix(), "pose"), what);
    require(StoredValueRule::givenOrFinite(set->timestamp(i), "time"), what);
    requireStorableComponents(set->elementwiseComponents(i), what);
  }
  const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(set);
  // For a plain set `tracked` is null and the condition ends the loop before its first pass.
  for (int k = 0; tracked && k < tracked->numTracking(); ++k) {
    const TrackingSequence& t = *tracked->tracking(k);
    const std::string what = trackingName(k);
    require(StoredValueRule::finiteMatrix(t.calibration(), "calibration"), what);
    require(StoredValueRule::finiteMatrix(t.registration(), "registration"), what);
    require(StoredValueRule::finiteNumber(t.temporalOffset(), "temporal offset"), what);
    // Qualities are checked only when the sequence has them, since writeTracking stores kNotGiven
    // in their place otherwise.
    const bool hasQuality = t.hasQuality();
    for (int i = 0; i < t.size(); ++i) {
      // The pose as writeTracking stores it: relative to a reference tracker, if any.
      require(StoredValueRule::finiteMatrix(t.relativeRawMatrix(i), field("pose", i)), what);
      require(StoredValueRule::givenOrFinite(t.timestamp(i), field("time", i)), what);
      if (hasQuality)
        require(StoredValueRule::givenOrFinite(t.quality(i), field("quality", i)), what);
    }
  }
}

int TrackedImageSetVelkaronFilePlugin::save(Data* d, std::ostream& out, Progress* progress) {
  auto* set = dynamic_cast<SharedImageSet*>(d);
  if (!set)
    return 1;
  // Drops a header left in the member by an earlier load, so that it is not written into an
  // unrelated set. A subclass that wants to store its own geometry fills the member and calls
  // saveTrackingSequencesAndMeta directly.
  m_legacyGeometry = LegacyGeometryHeader();
  saveTrackingSequencesAndMeta(set, out, progress);
  return 0;
}

void TrackedImageSetVelkaronFilePlugin::saveTrackingSequencesAndMeta(SharedImageSet* set, std::ostream& out,
                                                                     Progress* progress) {
  if (!set)
    throw std::invalid_argument("TrackedImageSetVelkaronFilePlugin::saveTrackingSequencesAndMeta: no image set");
  auto* tracked = dynamic_cast<TrackedSharedImageSet*>(set);
  // Stays 0 when the set is not tracked. The tracking loop at the end relies on this: it uses
  // `tracked` without a null test and runs only when there are sequences.
  const int trackings = tracked ? tracked->numTracking() : 0;
  ProgressSteps task(progress, set->size() + trackings, "Saving image set");
  BinaryWriter w(out);

  // The header has to be the first section, and its two counts must equal the numbers of frame and
  // tracking sections written below; the loader throws on any difference.
  beginBlockWrite(out, kHeaderTag);
  w.string(set->name());
  w.i32(static_cast<int32_t>(set->modality()));
  w.u32(static_cast<uint32_t>(set->size()));
  w.u32(static_cast<uint32_t>(trackings));
  w.i32(tracked ? tracked->trackingUsed() : -1);
  w.u8(tracked && tracked->useTimestamps() ? 1 : 0);
  w.i32(set->focus());
  const std::vector<int>& selected = set->selection().selectedIndices();
  w.u32(static_cast<uint32_t>(selected.size()));
  for (int index : selected)
    w.i32(index);
  endBlockWrite(out);

  beginBlockWrite(out, kLegacyGeometryTag);
  const LegacyGeometryHeader& g = m_legacyGeometry;
  w.i32(g.geometry);
  // The order of the values must match the pointer list in readLegacyGeometry.
  for (double v : {g.reference, g.centerX, g.centerY, g.length1, g.length2, g.angle, g.bottomCurvature})
    w.f64(v);
  for (uint32_t field : g.fields)
    w.u32(field);
  endBlockWrite(out);

  beginBlockWrite(out, kPropertiesTag);
  w.properties(set->properties());
  endBlockWrite(out);

  for (int i = 0; i < set->size(); ++i) {
    beginBlockWrite(out, kFrameTag);
    writeFrame(w, *set, i);
    endBlockWrite(out);
    task.step();
  }
  for (int i = 0; i < trackings; ++i) {
    beginBlockWrite(out, kTrackingTag);
    writeTracking(w, *tracked->tracking(i));
    endBlockWrite(out);
    task.step();
  }
}

// Fills a local copy and assigns it at the end, so a read that throws halfway leaves the member
// with the defaults the loader had set.
void TrackedImageSetVelkaronFilePlugin::readLegacyGeometry(BinaryReader& r) {
  const char* w = "legacy geometry header";
  LegacyGeometryHeader g;
  g.geometry = r.i32(w);
  for (double* v : {&g.reference, &g.centerX, &g.centerY, &g.length1, &g.length2, &g.angle, &g.bottomCurvature})
    *v = r.f64(w);
  for (uint32_t& field : g.fields)
    field = r.u32(w);
  m_legacyGeometry = g;
}

// Reads sections until beginBlockRead reports no more, then compares the counts and applies the
// header. After the header, the kinds of section may come in any order, but frames and sequences
// get their indices in the order they appear. An exception does not undo what was already added to
// `set`.
bool TrackedImageSetVelkaronFilePlugin::loadTrackingSequencesAndMeta(SharedImageSet* set, unsigned int,
                                                                     std::istream& in, Progress* progress) {
  // Done before the null test and before reading, so a block without a legacy section reports no
  // geometry instead of that of the block loaded before.
  m_legacyGeometry = LegacyGeometryHeader();
  if (!set)
    return false;
  if (set->size() != 0)
    throw std::logic_error("TrackedImageSetVelkaronFilePlugin::loadTrackingSequencesAndMeta: the set is not empty");
  auto* tracked = dynamic_cast<TrackedSharedImageSet*>(set);

  // Empty until the header section was read. The test at the top of the loop makes sure that the
  // later branches can use both this and `task`, which is created together with it.
  std::optional<SetHeader> header;
  std::optional<ProgressSteps> task;
  uint32_t trackings = 0;
  uint32_t tag = 0;
  uint64_t size = 0;
  while (beginBlockRead(in, tag, size)) {
    // Made anew for each section, after the section was opened, because the limit is asked from
    // the stream at that point.
    BinaryReader r(in, readLimit(in));
    if (!header && tag != kHeaderTag)
      throw std::runtime_error(fmt::format("the image-set block starts with section '{}' instead of its header",
                                           tagName(tag)));
    if (tag == kHeaderTag) {
      if (header)
        throw std::runtime_error("the image-set block has two headers");
      header = readHeader(r);
      // Settled here once: a tracking section is accepted only while fewer than header->trackings
      // were read, so `tracked` cannot be null where addTracking is called.
      if (header->trackings > 0 && !tracked)
        throw std::runtime_error("the block holds tracking sequences but the image set has no tracking");
      task.emplace(progress, static_cast<int>(std::min<uint64_t>(header->frames + header->trackings, INT32_MAX)),
                   "Loading image set");
    } else if (tag == kLegacyGeometryTag) {
      readLegacyGeometry(r);
    } else if (tag == kPropertiesTag) {
      // Replaces the properties of the set as a whole; nothing is merged with what it held before.
      set->properties() = *r.properties("image-set properties");
    } else if (tag == kFrameTag) {
      // Tested before the frame is read, so a surplus frame costs no pixel memory. With 3 frames
      // announced, the fourth frame section throws.
      if (static_cast<uint32_t>(set->size()) >= header->frames)
        throw std::runtime_error(fmt::format("the block holds more frames than the {} its header announces",
                                             header->frames));
      readFrame(r, *set, set->size());
      task->step();
    } else if (tag == kTrackingTag) {
      if (trackings >= header->trackings)
        throw std::runtime_error(fmt::format(
          "the block holds more tracking sequences than the {} its header announces", header->trackings));
      tracked->addTracking(readTracking(r, static_cast<int>(trackings)));
      ++trackings;
      task->step();
    }
    // Sections of unknown tags are skipped: later versions may add some.
    endBlockRead(in);
  }
  if (!header)
    throw std::runtime_error("the image-set block has no header");
  // The loop has caught surplus sections; this finds missing ones, as when 5 frames were announced
  // and the sections end after 4.
  if (static_cast<uint32_t>(set->size()) != header->frames)
    throw std::runtime_error(
      fmt::format("the block holds {} frames, its header announces {}", set->size(), header->frames));
  if (trackings != header->trackings)
    throw std::runtime_error(fmt::format("the block holds {} tracking sequences, its header announces {}",
                                         trackings, header->trackings));
  applyHeader(*header, *set);
  return true;
}

// Builds the tree that loadCustomProperties takes apart. Null means there is nothing to store,
// either because `d` is no image set or because no sub-block came about.
std::unique_ptr<Properties> TrackedImageSetVelkaronFilePlugin::customPropertiesToSave(Data* d) {
  auto* set = dynamic_cast<SharedImageSet*>(d);
  if (!set)
    return nullptr;
  auto block = std::make_unique<Properties>("DataComponentList");
  writeComponents(*block, set->components());
  bool anyFrame = false;
  for (int i = 0; i < set->size() && !anyFrame; ++i)
    anyFrame = !set->elementwiseComponents(i).empty();
  if (anyFrame) {
    Properties* list = block->addSubProperties(kElementwiseComponentsName);
    // Frames without components get an empty block too, because position is the only link to the
    // frame. If only frame 1 of 3 has a component, three blocks are written and the middle one is
    // filled.
    for (int i = 0; i < set->size(); ++i)
      writeComponents(*list->addSubProperties(kFrameBlockName), set->elementwiseComponents(i));
  }
  if (block->allSubProperties().empty())
    return nullptr;
  return block;
}

bool TrackedImageSetVelkaronFilePlugin::loadCustomProperties(Data* d, Properties* p) {
  auto* set = dynamic_cast<SharedImageSet*>(d);
  if (!set)
    return false;
  if (!p)
    return true;
  // `p` can be the per-frame list itself or the block around it. In the first case there are no
  // components of the set to read; in the second, the list is passed as `skip` so that it is not
  // looked up as a component.
  const bool isList = p->name() == kElementwiseComponentsName;
  const Properties* list = isList ? p : p->subProperties(kElementwiseComponentsName);
  if (!isList)
    readComponents(*p, set->components(), list, "the image set");
  if (list) {
    const auto& frames = list->allSubProperties();
    // Fewer blocks than frames are accepted, and the frames beyond the last block keep the
    // components they have. A surplus block has no frame to go to.
    if (frames.size() > static_cast<size_t>(set->size()))
      throw std::runtime_error(fmt::format("components are stored for {} frames, the image set has {}",
                                           frames.size(), set->size()));
    for (size_t i = 0; i < frames.size(); ++i)
      readComponents(*frames[i], set->elementwiseComponents(static_cast<int>(i)), nullptr,
                     frameName(static_cast<int>(i)));
  }
  return true;
}

// Flips without looking at the property first, so the decision lies with the caller: a second call
// would turn the rows back. Frames for which mem() gives null are passed over.
void TrackedImageSetVelkaronFilePlugin::applyFlipToEnsureConsistency(Data* d) {
  auto* set = dynamic_cast<SharedImageSet*>(d);
  if (!set)
    return;
  for (int i = 0; i < set->size(); ++i)
    if (MemImage* image = set->mem(i))
      ImageProcessing::computeFlipped(*image, 1);
  // The pixels have changed their row order by now, so the mark would describe them wrongly if it
  // stayed.
  set->properties().removeParam(kStoredUpsideDownProperty);
}

}  // namespace Velkaron
