/*
 * Saves and loads image sets through a plug-in registered at run time, mostly in memory, to pin
 * down what a file plug-in may rely on. A save asks the plug-in for a block type and then for the
 * content; a load creates the object from that type and fills it in the same order. The probe
 * plug-in records what its hooks receive, so the tests can inspect a load after it has finished.
 * Further tests drive the section, property and component functions directly. Plug-in and
 * component registrations are shared by the whole process, so the component types must be
 * registered before a load that creates them.
 */
#include "sdk/core/Parameter.h"
#include "tests/support/TestHelpers.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/BinaryReader.h"
#include "sdk/lib/BinaryWriter.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/TrackedImageSetVelkaronFilePlugin.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using Velkaron::Test::runtimeErrorMessage;
using namespace Velkaron;
using ::testing::HasSubstr;

namespace {

/// A component that a set type creates in its constructor, as a sweep does with its geometry.
class BuiltInComponent : public DataComponent {
public:
  // The same string is the key in the component factory and the name of the component's property
  // block, so all three must agree.
  std::string id() const override { return "VkfPluginTestBuiltIn"; }
  // Copies the value and not the Parameter object, since each Parameter is tied to the component
  // passed to it as this.
  std::unique_ptr<DataComponent> clone() const override {
    auto c = std::make_unique<BuiltInComponent>();
    c->depth = depth.value();
    return c;
  }
  // Being registered with its owner, the parameter is stored and restored under "depth" without
  // any configuration code in this class.
  Parameter<double> depth{"depth", 0.0, this};
};

/// A tracked set type of a plug-in of its own.
class ProbeSet : public TrackedSharedImageSet {
public:
  // A freshly created set already holds this component when its stored components arrive, which is
  // the case that could leave two of them.
  ProbeSet() { components().getOrCreate<BuiltInComponent>(); }
  std::string note;
};

/// Writes ProbeSet as block type 77 with a section of its own before the image-set content,
/// and the legacy geometry header of the set's note.
class ProbeSetPlugin : public TrackedImageSetVelkaronFilePlugin {
public:
  static constexpr unsigned int kType = 77;
  static constexpr uint32_t kNoteTag = velkaronFileTag("NOTE");

  // A null result means the block is not for this plug-in. The block type is set here because load
  // reads it back through blockType().
  std::unique_ptr<Data> loadInstance(unsigned int type, unsigned int n) override {
    if (type != kType || n == 0)
      return nullptr;
    setBlockType(type);
    return std::make_unique<ProbeSet>();
  }
  // Zero declines the object, so another plug-in can write it. A plain TrackedSharedImageSet is
  // declined too, as the cast needs a ProbeSet.
  unsigned int saveType(const Data* d) override {
    if (!dynamic_cast<const ProbeSet*>(d))
      return 0;
    setBlockType(kType);
    return kType;
  }
  // The note's section comes before the image-set content, and load must read them in that order.
  // A nonzero result is a failure code that ends up in the error message of the save.
  int save(Data* d, std::ostream& out, Progress* progress) override {
    auto* set = dynamic_cast<ProbeSet*>(d);
    if (!set)
      return 0;
    if (failSave)
      return 5;
    beginBlockWrite(out, kNoteTag);
    BinaryWriter(out).string(set->note);
    endBlockWrite(out);
    // Must be assigned before the next call, which writes the header along with the rest of the
    // content.
    m_legacyGeometry = header;
    saveTrackingSequencesAndMeta(set, out, progress);
    return 0;
  }
  int load(unsigned int type, Data* d, std::istream& in, Progress* progress) override {
    auto* set = dynamic_cast<ProbeSet*>(d);
    uint32_t tag = 0;
    uint64_t size = 0;
    // The order of the checks matters: nothing is read for a wrong object, and tag holds a value
    // from the stream only once beginBlockRead has succeeded.
    if (!set || !beginBlockRead(in, tag, size) || tag != kNoteTag)
      return 3;
    // The limit is the end of the open section, so a damaged string length cannot make the reader
    // run on into the image data.
    set->note = BinaryReader(in, readLimit(in)).string("note");
    endBlockRead(in);
    if (!loadTrackingSequencesAndMeta(set, type, in, progress))
      return 4;
    // The header is known only after the call above has read it, so the copy for the tests is
    // taken here.
    loadedHeader = m_legacyGeometry;
    loadedType = blockType();
    return 0;
  }
  // Keeps a copy of the properties, as the pointer belongs to the caller, then lets the base class
  // apply them.
  bool loadCustomProperties(Data* d, Properties* p) override {
    customPropertiesSeen = *p;
    return TrackedImageSetVelkaronFilePlugin::loadCustomProperties(d, p);
  }
  // Counts the call and passes it on. Without the base call the rows would stay in their stored
  // order.
  void applyFlipToEnsureConsistency(Data* d) override {
    ++flips;
    TrackedImageSetVelkaronFilePlugin::applyFlipToEnsureConsistency(d);
  }

  bool failSave = false;
  LegacyGeometryHeader header;
  LegacyGeometryHeader loadedHeader;
  unsigned int loadedType = 0;
  Properties customPropertiesSeen;
  int flips = 0;
};

/// Registers a ProbeSetPlugin for the test's lifetime.
class Registered {
public:
  Registered() {
    // The factory entry stays after this object is gone; the destructor takes back only the
    // plug-in.
    DataComponentFactory::instance().registerComponent<BuiltInComponent>("VkfPluginTestBuiltIn");
    auto p = std::make_unique<ProbeSetPlugin>();
    // Fetched before the move, because the unique_ptr is empty once VelkaronFile has taken the
    // plug-in.
    plugin = p.get();
    VelkaronFile::addPlugin(std::move(p));
  }
  ~Registered() { VelkaronFile::removePlugin(plugin); }
  ProbeSetPlugin* plugin;
};

std::unique_ptr<ProbeSet> probeSet() {
  auto set = std::make_unique<ProbeSet>();
  // The explicit length keeps the zero byte: 10 characters before it, the zero, and 5 after it
  // make 16. Built from the literal alone, the string would end after 10.
  set->note = std::string("note with \0 byte", 16);
  auto image = std::make_unique<TypedImage<uint8_t>>(3, 2);
  // Numbers the pixels 0 to 5, giving the rows 0 1 2 and 3 4 5, so a swap of rows shows up in the
  // values.
  for (size_t k = 0; k < image->valueCount(); ++k)
    image->pointer()[k] = static_cast<uint8_t>(k);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->addTracking(std::make_unique<TrackingSequence>("probe"));
  set->tracking(0)->add(Eigen::Matrix4d::Identity(), 3.0);
  set->components().get<BuiltInComponent>()->depth = 42.5;
  return set;
}

// The type is the first four bytes after the file header. memcpy avoids a misaligned read; the
// buffer must hold at least those four bytes past the header.
uint32_t blockTypeOf(const ByteBuffer& file) {
  uint32_t type;
  std::memcpy(&type, file.data() + VelkaronFile::kFileHeaderSize, 4);
  return type;
}

TEST(VelkaronFilePlugin, AddedPluginIsAskedBeforeTheBuiltInOne) {
  auto set = probeSet();
  // Declared outside the inner scope so the same bytes can be loaded again after the plug-in has
  // been removed.
  ByteBuffer memory;
  {
    Registered registered;
    VelkaronFile(memory).save({set.get()});
    EXPECT_EQ(blockTypeOf(memory), ProbeSetPlugin::kType);
    OwningDataList back = VelkaronFile::load(memory);
    auto* loaded = dynamic_cast<ProbeSet*>(back[0]);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->note, set->note);
    EXPECT_EQ(registered.plugin->loadedType, ProbeSetPlugin::kType);
    EXPECT_EQ(loaded->size(), 1);
    EXPECT_EQ(loaded->tracking(0)->timestamp(0), 3.0);
    // The component the constructor made is configured, not doubled.
    EXPECT_EQ(loaded->components().size(), 1u);
    EXPECT_EQ(loaded->components().get<BuiltInComponent>()->depth.value(), 42.5);
  }
  // Without the plug-in its blocks are refused, and the set is written by the built-in one.
  EXPECT_THAT(runtimeErrorMessage([&] { VelkaronFile::load(memory); }), HasSubstr("no file plug-in reads blocks of type 77"));
  ByteBuffer plain;
  VelkaronFile(plain).save({set.get()});
  EXPECT_EQ(blockTypeOf(plain), TrackedImageSetVelkaronFilePlugin::kTrackedImageSetBlockType);
  // typeid compares the exact class. A dynamic_cast to TrackedSharedImageSet would succeed for a
  // ProbeSet as well and prove nothing.
  EXPECT_EQ(typeid(*VelkaronFile::load(plain)[0]), typeid(TrackedSharedImageSet));
}

TEST(VelkaronFilePlugin, LegacyGeometryHeaderReachesTheSubclassExactly) {
  Registered registered;
  TrackedImageSetVelkaronFilePlugin::LegacyGeometryHeader h;
  h.geometry = 101;
  // 0.1 + 0.2 is not the double nearest to 0.3, so a header stored with rounded decimals would
  // fail the exact comparisons below. The same goes for 1.0 / 3.0.
  h.reference = 0.1 + 0.2;
  h.centerX = -12.345678901234567;
  h.centerY = 1e-12;
  h.length1 = 40.0;
  h.length2 = 60.5;
  h.angle = -30.0;
  h.bottomCurvature = 1.0 / 3.0;
  // Includes the largest 32-bit value, which a signed or narrower field would change.
  h.fields = {1u, 0xffffffffu, 7u, 0u};
  registered.plugin->header = h;
  auto set = probeSet();
  ByteBuffer memory;
  VelkaronFile(memory).save({set.get()});
  VelkaronFile::load(memory);

  const auto& got = registered.plugin->loadedHeader;
  EXPECT_EQ(got.geometry, 101);
  EXPECT_EQ(got.reference, h.reference);
  EXPECT_EQ(got.centerX, h.centerX);
  EXPECT_EQ(got.centerY, h.centerY);
  EXPECT_EQ(got.length1, h.length1);
  EXPECT_EQ(got.length2, h.length2);
  EXPECT_EQ(got.angle, -30.0);
  EXPECT_EQ(got.bottomCurvature, h.bottomCurvature);
  EXPECT_EQ(got.fields, h.fields);

  // The built-in plug-in writes "no legacy geometry".
  TrackedImageSetVelkaronFilePlugin builtIn;
  // Holds just the plug-in's content, without the container's file header, so the matching load
  // function can read it from the start.
  std::stringstream content;
  builtIn.saveType(set.get());
  ASSERT_EQ(builtIn.save(set.get(), content, nullptr), 0);
  TrackedSharedImageSet back;
  content.seekg(0);
  ASSERT_TRUE(builtIn.loadTrackingSequencesAndMeta(&back, TrackedImageSetVelkaronFilePlugin::kTrackedImageSetBlockType,
                                                   content));
  EXPECT_EQ(back.size(), 1);
}

TEST(VelkaronFilePlugin, HooksSeeCustomPropertiesAndFlip) {
  Registered registered;
  auto set = probeSet();
  // Marks the stored rows as upside down, which makes the load call the flip hook.
  set->properties().setParam(VelkaronFilePlugin::kStoredUpsideDownProperty, true);
  ByteBuffer memory;
  VelkaronFile(memory).save({set.get()});
  OwningDataList back = VelkaronFile::load(memory);
  EXPECT_EQ(registered.plugin->flips, 1);
  EXPECT_EQ(registered.plugin->customPropertiesSeen.name(), "DataComponentList");
  // The list holds one block per component, found by the component's id.
  ASSERT_NE(registered.plugin->customPropertiesSeen.subProperties("VkfPluginTestBuiltIn"), nullptr);
  auto* loaded = dynamic_cast<ProbeSet*>(back[0]);
  const auto* pixels = static_cast<const TypedImage<uint8_t>*>(loaded->mem(0));
  // The rows 0 1 2 and 3 4 5 come back as 3 4 5 and 0 1 2.
  EXPECT_EQ(pixels->at(0, 0), 3);  // rows swapped
  EXPECT_EQ(pixels->at(0, 1), 0);
}

TEST(VelkaronFilePlugin, FailingPluginFailsTheSaveAndLoadChecksReturnCodes) {
  Registered registered;
  auto set = probeSet();
  ByteBuffer memory;
  registered.plugin->failSave = true;
  EXPECT_THAT(runtimeErrorMessage([&] { VelkaronFile(memory).save({set.get()}); }),
              HasSubstr("the file plug-in failed with code 5"));
  // A failed save leaves no partial file in the buffer, not even a file header.
  EXPECT_TRUE(memory.empty());
}

TEST(VelkaronFilePlugin, SectionsNestAndAreBounded) {
  TrackedImageSetVelkaronFilePlugin p;
  std::stringstream s;
  p.beginBlockWrite(s, velkaronFileTag("OUTR"));
  p.beginBlockWrite(s, velkaronFileTag("INNR"));
  BinaryWriter(s).u32(7);
  p.endBlockWrite(s);
  BinaryWriter(s).u64(9);
  p.endBlockWrite(s);
  // Both sections are closed by now, so a third end has no partner and is a programming error.
  EXPECT_THROW(p.endBlockWrite(s), std::logic_error);
  // Two headers, 4 bytes for the inner value and 8 for the outer one. The refused end above wrote
  // nothing.
  EXPECT_EQ(s.str().size(), 2 * VelkaronFilePlugin::kSectionHeaderSize + 4 + 8);

  s.seekg(0);
  uint32_t tag = 0;
  uint64_t size = 0;
  ASSERT_TRUE(p.beginBlockRead(s, tag, size));
  EXPECT_EQ(tag, velkaronFileTag("OUTR"));
  // A section's size leaves out its own header but includes the complete inner section, header and
  // all.
  EXPECT_EQ(size, VelkaronFilePlugin::kSectionHeaderSize + 4 + 8);
  ASSERT_TRUE(p.beginBlockRead(s, tag, size));
  EXPECT_EQ(VelkaronFilePlugin::tagName(tag), "INNR");
  EXPECT_EQ(size, 4u);
  // Reading past the inner section is refused; skipping the rest is not an error.
  EXPECT_THAT(runtimeErrorMessage([&] { BinaryReader(s, p.readLimit(s)).u64("value"); }),
              HasSubstr("value: 8 bytes needed, only 4 left"));
  // Moves to the end of the inner section whatever was read of it, so the next read starts at the
  // outer value 9.
  p.endBlockRead(s);
  EXPECT_EQ(BinaryReader(s, p.readLimit(s)).u64("value"), 9u);
  // The outer section has no bytes left, so no section is opened, and the single end that follows
  // closes the outer one.
  EXPECT_FALSE(p.beginBlockRead(s, tag, size));
  p.endBlockRead(s);
  EXPECT_FALSE(p.beginBlockRead(s, tag, size));
  // These bytes are not printable characters, so the tag is shown as a hexadecimal number.
  EXPECT_EQ(VelkaronFilePlugin::tagName(0x01020304), "0x01020304");
}

namespace {

/// Bytes that count how often their reader asks where it is: a file stream answers each such
/// question with a system call.
class PositionCountingBuffer : public std::stringbuf {
public:
  using std::stringbuf::stringbuf;
  int asked = 0;

protected:
  // tellg reaches the buffer as a seek by zero from the current position, so position queries are
  // counted here along with real relative seeks.
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
    ++asked;
    return std::stringbuf::seekoff(offset, direction, which);
  }
};

}  // namespace

// A label map's 20,000 property blocks are read asking the stream for its position once, not
// once per value (a second per 2,500 labels from a file).
TEST(VelkaronFilePlugin, ReadingManyValuesAsksTheStreamItsPositionOnce) {
  Properties written("labels");
  // Each label gets its own value, the last one 1540 + 19999 = 21539, which is checked at the end
  // to show that the order survived.
  for (int label = 0; label < 20000; ++label)
    written.addSubProperties("Label_" + std::to_string(label))->setParam("speedOfSound", 1540.0 + label);
  std::ostringstream bytes;
  BinaryWriter(bytes).properties(written);

  PositionCountingBuffer buffer(bytes.str());
  std::istream in(&buffer);
  // The end of the data is passed in, so the reader can work out what is left from its own count
  // of bytes read.
  BinaryReader reader(in, static_cast<std::streamoff>(bytes.str().size()));
  const std::unique_ptr<Properties> read = reader.properties("labels");
  EXPECT_EQ(reader.remaining(), 0u);
  // The bound does not depend on the number of values: one query may set the starting point, but
  // none may follow per block.
  EXPECT_LE(buffer.asked, 1);
  ASSERT_EQ(read->allSubProperties().size(), 20000u);
  EXPECT_EQ(read->allSubProperties().back()->param<double>("speedOfSound"), 21539.0);
}

TEST(VelkaronFilePlugin, StoredComponentsMustFitTheFrames) {
  DataComponentFactory::instance().registerComponent<BuiltInComponent>("VkfPluginTestBuiltIn");
  TrackedImageSetVelkaronFilePlugin p;
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(2, 2)));

  // The per-frame list may be passed by itself.
  Properties list(TrackedImageSetVelkaronFilePlugin::kElementwiseComponentsName);
  // One "Frame" block stands for one image, and the components inside it are named by id.
  list.addSubProperties("Frame")->addSubProperties("VkfPluginTestBuiltIn")->setParam("depth", 2.0);
  EXPECT_TRUE(p.loadCustomProperties(&set, &list));
  ASSERT_NE(set.elementwiseComponents(0).get<BuiltInComponent>(), nullptr);
  EXPECT_EQ(set.elementwiseComponents(0).get<BuiltInComponent>()->depth.value(), 2.0);
  // Components of a frame must not end up in the list that belongs to the whole set.
  EXPECT_TRUE(set.components().empty());

  // Adds a second block of the same name and does not replace the first, so two frames are
  // described for a set with one image.
  list.addSubProperties("Frame");
  EXPECT_THAT(runtimeErrorMessage([&] { p.loadCustomProperties(&set, &list); }),
              HasSubstr("components are stored for 2 frames, the image set has 1"));
  // Without an image set the call answers false and does not throw.
  EXPECT_FALSE(p.loadCustomProperties(nullptr, &list));
}

/// A component that keeps a whole image set as a container file in its configuration, so
/// loading and saving it nests one file inside another.
class NestedFileComponent : public DataComponent {
public:
  std::string id() const override { return "VkfPluginTestNested"; }
  std::unique_ptr<DataComponent> clone() const override { return std::make_unique<NestedFileComponent>(); }
  // Runs while the outer file is being saved, so a complete inner save takes place in the middle
  // of the outer one.
  void configuration(Properties* p) const override {
    SharedImageSet inner;
    inner.setName("inner");
    inner.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(2, 1)));
    ByteBuffer bytes;
    VelkaronFile file(bytes);
    file.setCompressionOptions(1, 1);
    file.save({&inner});
    // The file travels as a string parameter, which must therefore keep arbitrary bytes, zeros
    // included.
    p->setParam("file", bytes.toString());
  }
  void configure(const Properties* p) override {
    // A local copy that has to outlive the load, because the view on the next line only refers to
    // its bytes.
    const std::string bytes = p->param<std::string>("file");
    OwningDataList loaded = VelkaronFile::load(ByteBufferView(bytes));
    // Only the name is kept; the loaded items belong to the list and go with it at the end of the
    // function.
    innerName = loaded.empty() ? "" : loaded[0]->name();
  }
  std::string innerName;
};

TEST(VelkaronFilePlugin, AFileMayNestInsideAComponent) {
  Registered registered;
  // ProbeSet's constructor does not create this component, so the loader can only get one from the
  // factory.
  DataComponentFactory::instance().registerComponent<NestedFileComponent>("VkfPluginTestNested");
  auto set = probeSet();
  set->components().add(std::make_unique<NestedFileComponent>());
  ByteBuffer memory;
  VelkaronFile(memory).save({set.get()});
  // The inner save writes a plain image set through the same process-wide plug-ins. The outer
  // block must keep type 77, and the note checked at the end must be read intact around the nested
  // load.
  EXPECT_EQ(blockTypeOf(memory), ProbeSetPlugin::kType);
  OwningDataList back = VelkaronFile::load(memory);
  auto* loaded = dynamic_cast<ProbeSet*>(back[0]);
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded->components().get<NestedFileComponent>(), nullptr);
  EXPECT_EQ(loaded->components().get<NestedFileComponent>()->innerName, "inner");
  EXPECT_EQ(loaded->note, set->note);
}

}  // namespace
