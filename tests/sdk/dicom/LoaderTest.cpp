/*
 * Runs the loader against the things a program can register with IOD_Registry and checks who gets
 * which data set, in what order, and what happens on errors. The test classes write to a log or
 * make sets that are easy to recognise, and most of them decide by the series description, which
 * writeImage() puts into a small three-frame file. A test registers first and then loads, and
 * keeps the returned id in `ids`. The last test covers writers, which are found by name and need
 * no file.
 */
#include "sdk/core/Log.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/Element.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/Extension.h"
#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/sdk/dicom/DicomTestData.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace Velkaron::Dicom {
namespace {

namespace fs = std::filesystem;
using namespace Velkaron::Test::DicomTestData;

// The tests choose a path through the loader with this text: the handler, the loader IOD and the
// container factory below each compare it with one fixed word and decline everything else.
std::string seriesDescription(DcmDataset& dataset) {
  return Element<std::string>(dataset, {0x0008, 0x103E}, Optional, false).value("");
}

/// Writes "<name>:<frame>" for every frame it is given.
class RecordingExtension : public Extension {
public:
  // The log is borrowed, not owned. clone() copies the pointer along with the name, so a clone
  // writes to the same log as the extension it came from, and the log must outlive them both.
  RecordingExtension(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
  std::unique_ptr<Extension> clone() const override { return std::make_unique<RecordingExtension>(*this); }
  std::string name() const override { return m_name; }
  std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet& set) override {
    // The set's size follows the frame number, so the first frame of a three-frame image gives
    // "first:0/3". A size below 3 would show that the extension ran before the set was complete.
    m_log->push_back(m_name + ":" + std::to_string(frame.frameNumber) + "/" + std::to_string(set.size()));
    // Limited to the first frame so that a three-frame load records one error, the number the test
    // expects.
    if (m_name == "complaining" && frame.isFirstFrameOfDataset())
      registerError(Error(Error::InvalidValue, Error::Warning, "the extension did not like it", {0x0008, 0x0070}));
    if (m_name == "throwing")
      throw std::runtime_error("broken extension");
    // An empty list means that the extension adds no sets of its own; the tests count on one item
    // per load.
    return {};
  }

private:
  std::string m_name;
  std::vector<std::string>* m_log;
};

/// Takes the data sets described "for the handler" and makes one empty set of each.
class TestHandler : public DatasetHandler {
public:
  std::pair<Datasets, Datasets> selectDatasets(const Datasets& datasets) const override {
    // The order of the pair matters: `first` is what the handler leaves for others, `second` is
    // what it takes.
    std::pair<Datasets, Datasets> split;
    for (const auto& dataset : datasets)
      (seriesDescription(*dataset) == "for the handler" ? split.second : split.first).push_back(dataset);
    return split;
  }
  // The data set is not looked at. The fixed name alone tells a test that the set came from here
  // and not from the default reader.
  OwningDataList loadFromDataset(DcmDataset&, ErrorRecorder*, Progress*) const override {
    OwningDataList items;
    auto set = std::make_unique<SharedImageSet>();
    set->setName("made by the handler");
    items.add(std::move(set));
    return items;
  }
  std::string displayName() const override { return "Test handler"; }
};

/// Reads any data set as one frame of 2 x 2 sevens.
class SevensIOD : public IOD {
public:
  using IOD::IOD;
  // One descriptor is returned however many frames the file has, so the size of the loaded set
  // shows which reader was used. The descriptor points back to this object and is of use only
  // while the reader lives.
  std::vector<FrameDescriptor> loadFrames() override {
    FrameDescriptor frame;
    frame.iod = this;
    frame.imageDescriptor = ImageDescriptor(PixelType::UByte, 2, 2);
    frame.moduleList = std::make_shared<ModuleList>(items(), this);
    return {frame};
  }
  bool loadFrameData(const FrameDescriptor&, MemImage& image, int) override {
    // Filling by bytes gives sevens only because the pixels are UByte; with 16-bit pixels each
    // would read 7 * 256 + 7 = 1799.
    std::memset(image.data(), 7, image.byteSize());
    return true;
  }
};

class LoaderPipelineTest : public RegistryFolderTest {
protected:
  LoaderPipelineTest() : RegistryFolderTest("sdk_dicom_loader_") {}
  void registerExtension(const std::string& name) {
    ids.push_back(IOD_Registry::registerDefaultExtension(std::make_unique<RecordingExtension>(name, &log)));
  }
  /// A three-frame image with the series description.
  std::string writeImage(const std::string& description) {
    auto file = makeImage({.frames = 3});
    file->getDataset()->putAndInsertString(DCM_SeriesDescription, description.c_str());
    // The number of registrations so far starts the file name: "plain" written after two of them
    // becomes "2plain.dcm". Two calls with the same description and no registration in between
    // write the same file.
    const std::string path = (folder / (std::to_string(ids.size()) + description + ".dcm")).string();
    writeFile(*file, path);
    return path;
  }

  // One log for all extensions of a test, so that the order of its entries is the order of calls
  // across extensions.
  std::vector<std::string> log;
};

TEST_F(LoaderPipelineTest, ExtensionsRunInRegistrationOrderOnEveryFrameOfTheCompleteSet) {
  registerExtension("first");
  registerExtension("second");
  const OwningDataList items = Loader().load(writeImage("plain"));
  ASSERT_EQ(items.size(), 1u);
  // The first extension sees all three frames before the second sees any. A loop over frames on
  // the outside would put "second:0/3" in second place.
  EXPECT_EQ(log, (std::vector<std::string>{"first:0/3", "first:1/3", "first:2/3", "second:0/3", "second:1/3",
                                           "second:2/3"}));
}

TEST_F(LoaderPipelineTest, HandlersLoadTheDataSetsTheyTakeAndTheRestGoesOn) {
  registerExtension("extension");
  ids.push_back(IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<TestHandler>(); }));

  const OwningDataList handled = Loader().load(writeImage("for the handler"));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0]->name(), "made by the handler");
  EXPECT_TRUE(log.empty()) << "extensions run only on the sets the pipeline makes itself";

  const OwningDataList plain = Loader().load(writeImage("plain"));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]->name(), "plain");
  // One entry for each of the three frames of the plain image; the handled file before it added
  // none.
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(LoaderPipelineTest, ALoaderIODThatClaimsTheDataSetIsPreferredToTheDefault) {
  // A null result declines the data set, which then goes on to the default reader.
  ids.push_back(IOD_Registry::registerLoaderIOD([](DcmDataset& dataset, const std::string& path) -> IOD* {
    return seriesDescription(dataset) == "sevens" ? new SevensIOD(dataset, path) : nullptr;
  }));
  const OwningDataList claimed = Loader().load(writeImage("sevens"));
  ASSERT_EQ(claimed.size(), 1u);
  const auto& set = dynamic_cast<const SharedImageSet&>(*claimed[0]);
  // The file holds three frames, so a size of 1 can only come from SevensIOD.
  ASSERT_EQ(set.size(), 1);
  EXPECT_EQ(set.mem(0)->valueAsDouble(1, 1), 7.0);

  const OwningDataList other = Loader().load(writeImage("plain"));
  EXPECT_EQ(dynamic_cast<const SharedImageSet&>(*other[0]).size(), 3) << "the default reader reads the rest";
}

TEST_F(LoaderPipelineTest, TheFirstClaimingContainerFactoryMakesTheSet) {
  const auto tracked = [](DcmDataset& dataset, const std::string&) -> std::unique_ptr<SharedImageSet> {
    return seriesDescription(dataset) == "tracked" ? std::make_unique<TrackedSharedImageSet>() : nullptr;
  };
  ids.push_back(IOD_Registry::registerContainerFactory(tracked));
  int secondCalls = 0;
  // This factory accepts whatever it is asked about, so the counter stays at 0 only if the search
  // ends at the first factory that returns a set.
  ids.push_back(IOD_Registry::registerContainerFactory([&secondCalls](DcmDataset&, const std::string&) {
    ++secondCalls;
    return std::make_unique<SharedImageSet>();
  }));

  const std::string path = writeImage("tracked");
  // writeImage() adds no positions, so the file is read back, given one position per frame and
  // written again under the same path.
  auto file = std::make_unique<DcmFileFormat>();
  ASSERT_TRUE(file->loadFile(path.c_str()).good());
  addPerFrameGroups(*file->getDataset(), {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}});
  writeFile(*file, path);

  const OwningDataList items = Loader().load(path);
  const auto* set = dynamic_cast<const TrackedSharedImageSet*>(items[0]);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->numTracking(), 1) << "frame positions become a tracking sequence of a tracked set";
  EXPECT_EQ(set->tracking(0)->size(), 3);
  // Row 2, column 3 of the matrix is the z translation, and the third frame was placed at (0, 0,
  // 2).
  EXPECT_NEAR(set->matrix(2)(2, 3), 2.0, 1e-12);
  EXPECT_EQ(secondCalls, 0);
  const OwningDataList plain = Loader().load(writeImage("plain"));
  // For "plain" the first factory returns null, so the second is asked, once for the whole data
  // set and not once per frame.
  EXPECT_EQ(secondCalls, 1);
  EXPECT_FALSE(dynamic_cast<const TrackedSharedImageSet*>(plain[0]));
}

TEST_F(LoaderPipelineTest, RecordedErrorsAreReportedWithoutStoppingTheLoad) {
  registerExtension("complaining");
  registerExtension("after");
  const std::string path = writeImage("plain");
  // Must exist before the load, since it is to catch the warning logged during it.
  Log::Capture capture;
  // A named loader, not a temporary as elsewhere, because its recorded errors are read after the
  // load.
  Loader loader;
  const OwningDataList items = loader.load(path);
  ASSERT_EQ(items.size(), 1u);
  // Two extensions on three frames each make 6 entries; stopping at the complaint would leave
  // fewer.
  EXPECT_EQ(log.size(), 6u) << "the extension after the complaint still ran";
  ASSERT_EQ(loader.errors().errors().size(), 1u);
  EXPECT_EQ(loader.errors().errors()[0].code(), Error::InvalidValue);
  EXPECT_EQ(capture.count(Log::Warning, "DICOM", "'" + path + "': (0008,0070): the extension did not like it"), 1u);
}

TEST_F(LoaderPipelineTest, ExceptionsEndTheLoadWithOneMessageNamingTheFile) {
  registerExtension("throwing");
  const std::string path = writeImage("plain");
  try {
    Loader().load(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // The whole text is compared, not a part of it, so a prefix added twice on the way up would
    // fail here.
    EXPECT_EQ(std::string(error.what()), "cannot load DICOM file '" + path + "': broken extension");
  }
}

TEST_F(LoaderPipelineTest, ASecondWriterOfTheSameNameIsRefusedAndTheFirstKept) {
  // Makes a function that returns a fixed UID for any set. It captures only the pointer, which is
  // fine for string literals because they live as long as the program.
  const auto sopClass = [](const char* uid) {
    return [uid](SharedImageSet&) { return std::string(uid); };
  };
  Log::Capture capture;
  ids.push_back(IOD_Registry::registerWriterIOD<EnhancedMultiFrameImageIOD>("Test writer", sopClass("1.1"), true));
  // A refused registration returns 0 instead of an id, so there is nothing to add to `ids`.
  EXPECT_EQ(IOD_Registry::registerWriterIOD<EnhancedMultiFrameImageIOD>("Test writer", sopClass("2.2"), true), 0);
  EXPECT_EQ(capture.count(Log::Warning, "DICOM", "There is already a writer with that name: Test writer"), 1u);
  SharedImageSet set;
  const auto writer = IOD_Registry::findWriter(set, "Test writer");
  ASSERT_TRUE(writer);
  // The two registrations differ only in their UID, so "1.1" proves that the second did not
  // replace the first.
  EXPECT_EQ(writer->sopClass, "1.1");
}

}  // namespace
}  // namespace Velkaron::Dicom
