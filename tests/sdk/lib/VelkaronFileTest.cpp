/*
 * Tests that data sets written into the container format come back unchanged, from a file and from
 * a memory buffer, and that damaged input and failed saves end in clear errors. Builders make
 * repeatable sets from a seed, save() turns them into bytes, and load() returns new objects that
 * expectSameSet() compares with the originals, pixels byte by byte and the rest by value. Some
 * tests read or overwrite header fields at fixed byte offsets, so a change of the layout has to be
 * followed here. The component factory is shared by the process: a test that stores components
 * registers the test component first.
 */
#include "sdk/core/Log.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestHelpers.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/TrackedImageSetVelkaronFilePlugin.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>

using Velkaron::Test::runtimeErrorMessage;
using namespace Velkaron;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

/// A component with a number and a text, registered under "VkfTestComponent".
class VkfTestComponent : public DataComponent {
public:
  std::string id() const override { return "VkfTestComponent"; }
  std::unique_ptr<DataComponent> clone() const override {
    // The clone starts as a new object, so its parameters are constructed with its own this, and
    // then takes over the two values. A parameter added below has to be copied here as well, or
    // clones silently fall back to its default.
    auto c = std::make_unique<VkfTestComponent>();
    c->value = value.value();
    c->label = label.value();
    return c;
  }
  Parameter<double> value{"value", 0.0, this};
  Parameter<std::string> label{"label", "", this};
};

// Tests call this repeatedly, because the factory is shared by the whole process and
// UnknownComponentIsSkippedWithAWarning takes the registration away for a while.
void registerTestComponent() {
  DataComponentFactory::instance().registerComponent<VkfTestComponent>("VkfTestComponent");
}

/// A folder of its own below the system's temporary folder, removed at the end.
class TemporaryFolder {
public:
  TemporaryFolder() {
    static int counter = 0;
    // The process id keeps parallel test runs apart and the counter keeps the folders of one run
    // apart, as in vkf-test-4711-0 and vkf-test-4711-1. A folder left by an earlier process with
    // the same id is cleared before use.
    m_path = fs::temp_directory_path() / ("vkf-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(m_path);
    fs::create_directories(m_path);
  }
  ~TemporaryFolder() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program; a folder that cannot be removed is left behind silently.
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_path))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  fs::path m_path;
};

ByteBuffer readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration. A file that cannot be opened gives an empty buffer, not an error.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ByteBuffer(std::move(bytes));
}

void writeBytes(const std::string& path, ByteBufferView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads four bytes in the machine's own byte order, through memcpy because the offset need not be
// aligned. There is no bounds check: offset + 4 must not exceed the buffer's size.
uint32_t u32At(const ByteBuffer& b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

void setU64At(ByteBuffer& b, size_t offset, uint64_t v) { std::memcpy(b.data() + offset, &v, 8); }

// Fills the matrix row by row, so i = 6 lands in row 1, column 2 with seed + 0.6 + 1/3. Such
// values have no short decimal form, so a format that rounds them fails the exact comparison. The
// result is no rigid transformation; its last row is not 0 0 0 1.
Eigen::Matrix4d pose(double seed) {
  Eigen::Matrix4d m;
  for (int i = 0; i < 16; ++i)
    m(i / 4, i % 4) = seed + i * 0.1 + 1.0 / 3.0;
  return m;
}

template <typename T>
std::shared_ptr<SharedImage> frame(int width, int height, int slices, int seed) {
  auto image = std::make_unique<TypedImage<T>>(width, height, slices, 2);
  // The remainder keeps values at 250 or below, so they fit uint8_t; seed 1 gives 31, 38, 45 for
  // the first three. Floating-point pixels get 0.25 on top, which a detour through integers would
  // lose.
  for (size_t k = 0; k < image->valueCount(); ++k)
    image->pointer()[k] = static_cast<T>((seed * 31 + k * 7) % 251) + static_cast<T>(std::is_floating_point_v<T> ? 0.25 : 0);
  image->setSpacing(Eigen::Vector3d(0.1 + seed, 0.2, 1.0 / 3.0), true);
  auto shared = std::make_shared<SharedImage>(std::move(image));
  shared->setMatrix(pose(seed));
  shared->setName("frame " + std::to_string(seed));
  return shared;
}

// Without times or qualities the samples are added with kNotGiven, so the format also has to carry
// their absence. With them, sample 2 has time 100 + 2 * 33.3 = 166.6 and quality 0.75.
std::unique_ptr<TrackingSequence> sequence(const std::string& name, int samples, bool times, bool qualities) {
  auto t = std::make_unique<TrackingSequence>(name);
  t->setTrackerID(TrackerID("port-" + name, "Model", "Tracker " + name));
  t->setCalibration(pose(7.5));
  t->setRegistration(pose(-2.25));
  t->setTemporalOffset(12.125);
  for (int i = 0; i < samples; ++i)
    t->add(pose(i), times ? 100.0 + i * 33.3 : TrackingSequence::kNotGiven,
           qualities ? 0.5 + i * 0.125 : TrackingSequence::kNotGiven);
  return t;
}

template <typename T>
std::unique_ptr<TrackedSharedImageSet> trackedSet(int frames, int slices, bool timestamps) {
  // Needs at least two frames, since a component is attached to frame 1. The two sequences have
  // five and three samples, so a reader that applied one count to both would be noticed.
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->setName("sweep \"one\"");
  set->setModality(Data::Modality::Ultrasound);
  for (int i = 0; i < frames; ++i) {
    set->add(frame<T>(4, 3, slices, i));
    if (timestamps)
      set->setTimestamp(1000.0 + i * 0.1, i);
  }
  set->addTracking(sequence("probe", 5, true, true));
  set->addTracking(sequence("needle", 3, false, false));
  set->setUseTracking(1);
  set->setUseTimestamps(timestamps);
  set->setSelection(Selection({0, frames - 1}, 1));
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so writing this property with fewer than 17
  // significant digits would change it.
  set->properties().setParam("depth", 0.1 + 0.2);
  set->properties().addSubProperties("MetaData")->setParam("probe", std::string("C5-2"));

  auto c = std::make_unique<VkfTestComponent>();
  c->value = 1.0 / 7.0;
  c->label = "set";
  set->components().add(std::move(c));
  auto f = std::make_unique<VkfTestComponent>();
  f->value = -2.5;
  f->label = "frame 1";
  set->elementwiseComponents(1).add(std::move(f));
  return set;
}

void expectSameMatrix(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(a(i / 4, i % 4), b(i / 4, i % 4)) << "coefficient " << i;
}

// NaN does not equal itself, so a time that is NaN needs its own branch; otherwise two equal sets
// would be reported as different.
void expectSameTime(double a, double b) {
  if (std::isnan(a))
    EXPECT_TRUE(std::isnan(b));
  else
    EXPECT_EQ(a, b);
}

// Order counts: the components are compared index by index, through the properties that
// configuration() writes. An ASSERT in a helper leaves only the helper, so the caller goes on with
// its next check after a mismatch.
void expectSameComponents(const DataComponentList& a, const DataComponentList& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a.at(i)->id(), b.at(i)->id());
    Properties pa, pb;
    a.at(i)->configuration(&pa);
    b.at(i)->configuration(&pb);
    EXPECT_EQ(pa, pb);
  }
}

void expectSameSet(const SharedImageSet& a, const SharedImageSet& b) {
  // typeid looks at the dynamic type, so a tracked set that came back as a plain one is noticed
  // here even though both are passed as SharedImageSet.
  EXPECT_EQ(typeid(a), typeid(b));
  EXPECT_EQ(a.name(), b.name());
  EXPECT_EQ(a.modality(), b.modality());
  EXPECT_EQ(a.kind(), b.kind());
  EXPECT_EQ(a.selection(), b.selection());
  EXPECT_EQ(a.properties(), b.properties());
  expectSameComponents(a.components(), b.components());
  ASSERT_EQ(a.size(), b.size());
  for (int i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(a.descriptor(i), b.descriptor(i));
    ASSERT_EQ(a.mem(i)->byteSize(), b.mem(i)->byteSize());
    EXPECT_EQ(0, std::memcmp(a.mem(i)->data(), b.mem(i)->data(), a.mem(i)->byteSize()));
    expectSameMatrix(a.get(i)->matrix(), b.get(i)->matrix());
    EXPECT_EQ(a.get(i)->name(), b.get(i)->name());
    expectSameTime(a.timestamp(i), b.timestamp(i));
    expectSameComponents(a.elementwiseComponents(i), b.elementwiseComponents(i));
  }
  auto* ta = dynamic_cast<const TrackedSharedImageSet*>(&a);
  auto* tb = dynamic_cast<const TrackedSharedImageSet*>(&b);
  ASSERT_EQ(ta == nullptr, tb == nullptr);
  if (!ta)
    return;
  EXPECT_EQ(ta->useTimestamps(), tb->useTimestamps());
  EXPECT_EQ(ta->trackingUsed(), tb->trackingUsed());
  ASSERT_EQ(ta->numTracking(), tb->numTracking());
  for (int k = 0; k < ta->numTracking(); ++k) {
    SCOPED_TRACE("tracking " + std::to_string(k));
    const TrackingSequence& sa = *ta->tracking(k);
    const TrackingSequence& sb = *tb->tracking(k);
    EXPECT_EQ(sa.name(), sb.name());
    EXPECT_EQ(sa.trackerID(), sb.trackerID());
    expectSameMatrix(sa.calibration(), sb.calibration());
    expectSameMatrix(sa.registration(), sb.registration());
    EXPECT_EQ(sa.temporalOffset(), sb.temporalOffset());
    EXPECT_EQ(sa.hasQuality(), sb.hasQuality());
    ASSERT_EQ(sa.size(), sb.size());
    for (int i = 0; i < sa.size(); ++i) {
      expectSameMatrix(sa.rawMatrix(i), sb.rawMatrix(i));
      expectSameTime(sa.timestamp(i), sb.timestamp(i));
      EXPECT_EQ(sa.quality(i), sb.quality(i));
    }
  }
  for (int i = 0; i < a.size(); ++i)
    expectSameMatrix(a.matrix(i), b.matrix(i));
}

// -- round trips ---------------------------------------------------------------------------

enum class Pixels { UByte, Float };
enum class Target { File, Memory };
using RoundTrip = std::tuple<Pixels, int /*slices*/, bool /*timestamps*/, bool /*compressed*/, Target>;

// GoogleTest finds this overload through the enums inside the tuple and uses it to describe the
// parameter, for example as UByte-2slices-timestamps-zstd-file.
void PrintTo(const RoundTrip& c, std::ostream* out) {
  const auto [pixels, slices, timestamps, compressed, target] = c;
  *out << (pixels == Pixels::UByte ? "UByte-" : "Float-") << slices << (slices == 1 ? "slice-" : "slices-")
       << (timestamps ? "timestamps-" : "untimed-") << (compressed ? "zstd-" : "raw-")
       << (target == Target::File ? "file" : "memory");
}

class VelkaronFileRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
  void SetUp() override { registerTestComponent(); }
};

TEST_P(VelkaronFileRoundTrip, TrackedSetComesBackExactly) {
  const auto [pixels, slices, timestamps, compressed, target] = GetParam();
  std::unique_ptr<TrackedSharedImageSet> set = pixels == Pixels::UByte ? trackedSet<uint8_t>(3, slices, timestamps)
                                                                        : trackedSet<float>(3, slices, timestamps);
  TemporaryFolder folder;
  ByteBuffer memory;
  // A file object for memory writes into the given buffer, so memory has to outlive it. The
  // options must be set before save(), which is where they take effect.
  VelkaronFile file = target == Target::File ? VelkaronFile(folder.file("set.vkf")) : VelkaronFile(memory);
  file.setCompressionOptions(compressed ? 1 : 0, 1);
  file.save({set.get()});

  const ByteBuffer bytes = target == Target::File ? readBytes(folder.file("set.vkf")) : memory;
  ASSERT_GE(bytes.size(), 48u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "VELKARON", 8));
  EXPECT_EQ(u32At(bytes, 16), TrackedImageSetVelkaronFilePlugin::kTrackedImageSetBlockType);
  EXPECT_EQ(u32At(bytes, 24), compressed ? VelkaronFile::kFlagZstd : 0u);

  OwningDataList loaded = file.load();
  ASSERT_EQ(loaded.size(), 1u);
  auto* back = dynamic_cast<TrackedSharedImageSet*>(loaded[0]);
  ASSERT_NE(back, nullptr);
  expectSameSet(*set, *back);
}

// Two choices for each of five parameters give 2^5 = 32 cases.
INSTANTIATE_TEST_SUITE_P(AllCombinations, VelkaronFileRoundTrip,
                         ::testing::Combine(::testing::Values(Pixels::UByte, Pixels::Float), ::testing::Values(1, 2),
                                            ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(Target::File, Target::Memory)));

TEST(VelkaronFile, CompressionOnThreadsReadsLikeAnyOther) {
  // Mode 65: zstd (bit 0) at level 1 on three threads (bit 6) with overlap log 3. Without bit 0
  // the threads are no reason to compress.
  registerTestComponent();
  auto set = trackedSet<uint8_t>(3, 2, true);
  for (const int mode : {65, 64}) {
    ByteBuffer memory;
    VelkaronFile file(memory);
    file.setCompressionOptions(mode, 1, 3, 3);
    file.save({set.get()});
    EXPECT_EQ(u32At(memory, 24), mode & 1 ? VelkaronFile::kFlagZstd : 0u) << "mode " << mode;
    OwningDataList loaded = VelkaronFile::load(memory);
    ASSERT_EQ(loaded.size(), 1u);
    expectSameSet(*set, *dynamic_cast<SharedImageSet*>(loaded[0]));
  }
}

TEST(VelkaronFile, PlainSetsAndSeveralItemsComeBackInOrder) {
  registerTestComponent();
  SharedImageSet plain;
  plain.setName("plain");
  plain.setModality(Data::Modality::CT);
  plain.add(frame<float>(5, 4, 3, 9));
  // The explicit length keeps the embedded null character and the x behind it: 6 + 1 + 6 + 1 + 1 =
  // 15 characters. Built from the literal alone, the string would end after 13.
  plain.properties().setParam("spacingNote", std::string("line 1\nline 2\0x", 15));
  SharedImageSet empty;
  auto tracked = trackedSet<uint8_t>(2, 1, true);

  ByteBuffer memory;
  VelkaronFile file(memory);
  file.save({&plain, tracked.get(), &empty});
  EXPECT_EQ(u32At(memory, 16), TrackedImageSetVelkaronFilePlugin::kImageSetBlockType);

  OwningDataList all = VelkaronFile::load(memory);
  ASSERT_EQ(all.size(), 3u);
  // An exact type check, because a dynamic_cast would also accept a TrackedSharedImageSet; it is
  // what makes the static_cast below valid.
  ASSERT_EQ(typeid(*all[0]), typeid(SharedImageSet));
  expectSameSet(plain, *static_cast<SharedImageSet*>(all[0]));
  expectSameSet(*tracked, *dynamic_cast<SharedImageSet*>(all[1]));
  expectSameSet(empty, *dynamic_cast<SharedImageSet*>(all[2]));

  // Items are numbered from 0, so 1 picks the tracked set alone, and with three items 3 is the
  // first number out of range.
  OwningDataList second = VelkaronFile::load(memory, 1);
  ASSERT_EQ(second.size(), 1u);
  expectSameSet(*tracked, *dynamic_cast<SharedImageSet*>(second[0]));
  EXPECT_THAT(runtimeErrorMessage([&] { VelkaronFile::load(memory, 3); }), HasSubstr("there is no item 3"));
}

TEST(VelkaronFile, SpecialDoublesAreStoredExactly) {
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->add(frame<uint8_t>(2, 2, 1, 0));
  auto t = std::make_unique<TrackingSequence>("edge values");
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 3) = std::numeric_limits<double>::denorm_min();
  m(1, 3) = -0.0;
  m(2, 3) = std::numeric_limits<double>::max();
  m(0, 1) = std::numeric_limits<double>::lowest();  // poses that are not finite are refused
  t->add(m, 1e-300, 0.1);
  set->addTracking(std::move(t));
  ByteBuffer memory;
  VelkaronFile(memory).save({set.get()});
  auto back = VelkaronFile::load(memory);
  const TrackingSequence& s = *dynamic_cast<TrackedSharedImageSet*>(back[0])->tracking(0);
  EXPECT_EQ(s.rawMatrix(0)(0, 3), std::numeric_limits<double>::denorm_min());
  // -0.0 == 0.0 is true, so only the sign bit shows whether the negative zero survived.
  EXPECT_TRUE(std::signbit(s.rawMatrix(0)(1, 3)));
  EXPECT_EQ(s.rawMatrix(0)(2, 3), std::numeric_limits<double>::max());
  EXPECT_EQ(s.rawMatrix(0)(0, 1), std::numeric_limits<double>::lowest());
  EXPECT_EQ(s.timestamp(0), 1e-300);
}

TEST(VelkaronFile, CompressionShrinksRepetitiveData) {
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(256, 256)));
  ByteBuffer plain, packed;
  VelkaronFile(plain).save({&set});
  VelkaronFile compressed(packed);
  compressed.setCompressionOptions(65, 1);
  EXPECT_EQ(compressed.compressionLevel(), 1);
  compressed.save({&set});
  // The compressed form must take less than a twentieth of the plain one, whose pixels alone are
  // at least 256 * 256 = 65536 bytes.
  EXPECT_LT(packed.size() * 20, plain.size());
  expectSameSet(set, *dynamic_cast<SharedImageSet*>(VelkaronFile::load(packed)[0]));
}

TEST(VelkaronFile, UnknownComponentIsSkippedWithAWarning) {
  registerTestComponent();
  auto set = trackedSet<uint8_t>(2, 1, false);
  ByteBuffer memory;
  VelkaronFile(memory).save({set.get()});
  // The component is known while saving and unknown while loading. The registration is restored
  // right after load() because later tests share the factory.
  DataComponentFactory::instance().unregisterComponent("VkfTestComponent");
  Log::Capture log;
  OwningDataList back = VelkaronFile::load(memory);
  registerTestComponent();
  auto* loaded = dynamic_cast<SharedImageSet*>(back[0]);
  EXPECT_TRUE(loaded->components().empty());
  EXPECT_TRUE(loaded->elementwiseComponents(1).empty());
  // One warning for the component of the set and one for that of frame 1.
  EXPECT_EQ(log.count(Log::Warning, nullptr, "Unknown data component 'VkfTestComponent'"), 2u);
}

TEST(VelkaronFile, StoredUpsideDownFramesAreFlippedOnLoad) {
  SharedImageSet set;
  auto image = std::make_unique<TypedImage<uint16_t>>(2, 3, 2, 1);
  for (size_t k = 0; k < image->valueCount(); ++k)
    image->pointer()[k] = static_cast<uint16_t>(k);
  set.add(std::make_shared<SharedImage>(std::move(image)));
  set.properties().setParam(VelkaronFilePlugin::kStoredUpsideDownProperty, true);
  ByteBuffer memory;
  VelkaronFile(memory).save({&set});

  auto back = VelkaronFile::load(memory);
  auto* loaded = dynamic_cast<SharedImageSet*>(back[0]);
  auto* pixels = static_cast<TypedImage<uint16_t>*>(loaded->mem(0));
  // Rows change places within their slice: loaded row 0 is stored row 2, row 1 stays and row 2 is
  // stored row 0. The order of slices and columns is kept.
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 2; ++x)
        EXPECT_EQ(pixels->at(x, y, z), static_cast<const TypedImage<uint16_t>*>(set.mem(0))->at(x, 2 - y, z));
  // The marker must go once the frames are turned; if it stayed, saving and loading the result
  // would turn them again.
  EXPECT_FALSE(loaded->properties().hasParam(VelkaronFilePlugin::kStoredUpsideDownProperty));
}

// -- saving safely -------------------------------------------------------------------------

class NotAnImage : public Data {
public:
  Kind kind() const override { return Kind::Any; }
};

TEST(VelkaronFile, FailedSaveLeavesThePreviousFileIntact) {
  TemporaryFolder folder;
  const std::string path = folder.file("keep.vkf");
  auto set = trackedSet<uint8_t>(2, 1, true);
  VelkaronFile file(path);
  file.save({set.get()});
  const ByteBuffer before = readBytes(path);

  // The first item is written before the second one fails.
  NotAnImage other;
  const std::string message = runtimeErrorMessage([&] { file.save({set.get(), &other}); });
  EXPECT_THAT(message, HasSubstr(path));
  EXPECT_THAT(message, HasSubstr("item 1: no file plug-in writes this kind of data"));
  // Both the old content and the folder listing are checked: the failed save may neither touch the
  // file nor leave a partial one beside it.
  EXPECT_EQ(readBytes(path), before);
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"keep.vkf"});

  ByteBuffer memory = before;
  VelkaronFile inMemory(memory);
  EXPECT_THROW(inMemory.save({set.get(), &other}), std::runtime_error);
  EXPECT_EQ(memory, before);
}

// A full disk stops the stream the blocks are written through; the message gives the file
// system's reason, not the stream's bad state.
TEST(VelkaronFile, AFullDiskIsNamedAsTheReasonASaveFailed) {
  TemporaryFolder folder;
  const std::string path = folder.file("full.vkf");
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(256, 256)));
  std::string message;
  {
    // The pixels need at least 65536 bytes, so writing hits the limit of 4096 partway. The braces
    // destroy the limit object before the expectations run, which is why message is declared
    // outside them.
    const Velkaron::Test::FileSizeLimit fullDisk(4096);
    ASSERT_TRUE(fullDisk.applied());
    message = runtimeErrorMessage([&] { VelkaronFile(path).save({&set}); });
  }
  EXPECT_THAT(message, HasSubstr("'" + path + "': writing failed (File too large)"));
  EXPECT_EQ(folder.entries(), std::vector<std::string>{});
}

TEST(VelkaronFile, SaveIntoAMissingFolderNamesThePath) {
  TemporaryFolder folder;
  const std::string path = folder.file("missing/x.vkf");
  SharedImageSet set;
  EXPECT_THAT(runtimeErrorMessage([&] { VelkaronFile(path).save({&set}); }), HasSubstr(path));
}

TEST(VelkaronFile, SaveKeepsThePermissionsOfTheReplacedFile) {
  TemporaryFolder folder;
  const std::string path = folder.file("perm.vkf");
  SharedImageSet set;
  VelkaronFile(path).save({&set});
  // Mode 0640, set between two saves. A file newly created in its place would get the process's
  // default mode instead, for instance 0644 under a umask of 022.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  VelkaronFile(path).save({&set});
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// -- damaged input -------------------------------------------------------------------------

/// A small file with a frame, a tracking sequence, properties and components.
ByteBuffer smallFile(bool compressed) {
  registerTestComponent();
  auto set = std::make_unique<TrackedSharedImageSet>();
  // Kept to 2 x 2 pixels with 2 channels, 8 bytes, because the truncation and byte-flip tests load
  // the data at least once for each byte of the file.
  set->add(frame<uint8_t>(2, 2, 1, 1));
  set->setTimestamp(5.0, 0);
  set->addTracking(sequence("t", 1, true, true));
  set->properties().setParam("a", 1);
  auto c = std::make_unique<VkfTestComponent>();
  c->label = "x";
  set->elementwiseComponents(0).add(std::move(c));
  ByteBuffer memory;
  VelkaronFile file(memory);
  file.setCompressionOptions(compressed ? 1 : 0, 3);
  file.save({set.get()});
  return memory;
}

TEST(VelkaronFile, EveryTruncationIsAClearErrorNamingTheFile) {
  TemporaryFolder folder;
  const std::string path = folder.file("cut.vkf");
  for (bool compressed : {false, true}) {
    const ByteBuffer whole = smallFile(compressed);
    // Shows that the whole buffer loads; otherwise the failures of its prefixes would prove
    // nothing.
    ASSERT_NO_THROW(VelkaronFile::load(whole));
    for (size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE("compressed " + std::to_string(compressed) + ", " + std::to_string(length) + " of " +
                   std::to_string(whole.size()) + " bytes");
      writeBytes(path, whole.view().sub(0, length));
      const std::string fromFile = runtimeErrorMessage([&] { VelkaronFile(path).load(); });
      EXPECT_THAT(fromFile, AllOf(HasSubstr("cannot read '" + path + "': "), HasSubstr("the file is cut off")));
      const std::string fromMemory = runtimeErrorMessage([&] { VelkaronFile::load(whole.view().sub(0, length)); });
      EXPECT_THAT(fromMemory, AllOf(HasSubstr("'<memory>': "), HasSubstr("the file is cut off")));
    }
  }
}

TEST(VelkaronFile, WrongSizesAndHeadersAreClearErrors) {
  const ByteBuffer good = smallFile(false);
  // smallFile() saves one item, so all bytes after the file header and the one block header belong
  // to that block.
  const uint64_t stored = good.size() - VelkaronFile::kFileHeaderSize - VelkaronFile::kBlockHeaderSize;
  struct Case {
    const char* name;
    std::function<void(ByteBuffer&)> damage;
    std::string expected;
  };
  // Offsets used by the cases: version 8, block count 12, block type 16, flags 24, stored size 32,
  // uncompressed size 40. The two sizes are changed together where the block's length itself is
  // under test; changing the one at 40 alone makes them disagree, which is an error for an
  // uncompressed block. The cases that set a version, count or type change the lowest byte of a
  // little-endian field.
  const std::vector<Case> cases = {
    {"block larger than the file", [&](ByteBuffer& b) { setU64At(b, 32, stored + 1); setU64At(b, 40, stored + 1); },
     "declares " + std::to_string(stored + 1) + " bytes, only " + std::to_string(stored) + " are left"},
    {"block smaller than its content",
     [&](ByteBuffer& b) { setU64At(b, 32, stored - 8); setU64At(b, 40, stored - 8); }, "are left"},
    {"raw size differs", [&](ByteBuffer& b) { setU64At(b, 40, stored - 1); }, "uncompressed bytes"},
    {"content section too large", [&](ByteBuffer& b) { setU64At(b, 56, stored); }, "section 'DATA'"},
    {"wrong magic", [](ByteBuffer& b) { b.data()[0] = 'X'; }, "not a Velkaron container file"},
    {"future version", [](ByteBuffer& b) { b.data()[8] = 2; }, "unsupported format version 2"},
    {"too many blocks", [](ByteBuffer& b) { b.data()[12] = 200; }, "announces 200 block(s)"},
    {"unknown flags", [](ByteBuffer& b) { b.data()[24] = 6; }, "unknown block flags"},
    {"unknown block type", [](ByteBuffer& b) { b.data()[16] = 99; }, "no file plug-in reads blocks of type 99"},
    {"trailing bytes", [](ByteBuffer& b) { b.append(ByteBufferView(std::string_view("xy"))); },
     "2 unexpected bytes after the last block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer damaged = good;
    c.damage(damaged);
    EXPECT_THAT(runtimeErrorMessage([&] { VelkaronFile::load(damaged); }), HasSubstr(c.expected));
  }
}

TEST(VelkaronFile, NoByteFlipCrashesTheReader) {
  // Every single damaged byte either still loads or gives an error; none may crash or read
  // outside the data (run under AddressSanitizer to see the latter).
  for (bool compressed : {false, true}) {
    const ByteBuffer good = smallFile(compressed);
    for (size_t i = 0; i < good.size(); ++i) {
      ByteBuffer damaged = good;
      // XOR with a nonzero value changes the byte whatever it held; 0xA5 turns four of its bits,
      // so 0x00 becomes 0xA5 and 0xFF becomes 0x5A.
      damaged.data()[i] ^= 0xA5;
      // Only std::runtime_error is accepted. A std::bad_alloc or std::out_of_range escapes and
      // fails the test, so the reader has to check a damaged size before it reserves memory for
      // it.
      try {
        VelkaronFile::load(damaged);
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("<memory>"));
      }
    }
  }
}

TEST(VelkaronFile, MissingFileAndFolderAreNamed) {
  TemporaryFolder folder;
  EXPECT_THAT(runtimeErrorMessage([&] { VelkaronFile(folder.file("none.vkf")).load(); }),
              HasSubstr("cannot read '" + folder.file("none.vkf") + "': cannot open the file (No such file"));
  // Appending an empty name gives the path of the folder itself, with a trailing separator.
  EXPECT_THAT(runtimeErrorMessage([&] { VelkaronFile(folder.file("")).load(); }), HasSubstr("is a folder"));
}

}  // namespace
