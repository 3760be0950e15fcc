/*
 * Tests how the GE Vivid handler sorts data sets and turns beam-space movies into image sets. The
 * input is built in memory: beamSpaceMovie makes a movie with its fan parameters, movieDataset
 * wraps a list of movies into a DICOM data set, and the handler selects or loads it. Angles go in
 * as radians and depths as metres, while the expectations are in degrees and millimetres. Progress
 * is checked through a recorder handed to the handler, and the Cartesian test has to register the
 * shader repository before it loads.
 */
#include "us/dicom/GeVividScanlineVolumeDatasetHandler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "tests/support/dicom/MovieTreeFixture.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace Velkaron::US {
namespace {

using Velkaron::Test::MovieTree::byteMovie;
using Velkaron::Test::MovieTree::Movie;
using Velkaron::Test::MovieTree::MovieGroup;
using Velkaron::Test::MovieTree::Param;
using Velkaron::Test::MovieTree::SimplexMovie;

constexpr double kDegree = M_PI / 180;

/// A simplex movie of `volumes` beam-space volumes of 24 samples x 8 x 6 beams, 70 x 60
/// degrees wide, 10 to 40 mm deep (or as the parameters given replace).
SimplexMovie beamSpaceMovie(int volumes, std::vector<Param> replaced = {}) {
  SimplexMovie movie = byteMovie({24, 8, 6}, 1, volumes);
  movie.params.insert(movie.params.end(), {Param::real("Width", 70 * kDegree), Param::real("ElevationWidth", 60 * kDegree),
                                           Param::real("DepthStart", 0.01), Param::real("DepthEnd", 0.04)});
  // Replacements are appended, not swapped in, so a movie given DepthEnd 0.15 lists DepthEnd
  // twice, 0.04 and then 0.15. The fan test expects 150 mm, which holds only if the later entry
  // wins.
  movie.params.insert(movie.params.end(), replaced.begin(), replaced.end());
  return movie;
}

// The movies all land in one Movie of one group, so the position in the vector is the number the
// handler's messages give: the fourth is "SimplexMovie #3".
std::shared_ptr<DcmDataset> movieDataset(std::vector<SimplexMovie> simplexMovies) {
  auto dataset = std::make_shared<DcmDataset>();
  dataset->putAndInsertString(DCM_Modality, "US");
  dataset->putAndInsertString(DCM_SeriesDescription, "beam space");
  MovieGroup group;
  group.movies = {Movie{{}, std::move(simplexMovies)}};
  Velkaron::Test::MovieTree::addMovieTree(*dataset, {group});
  return dataset;
}

TEST(GeVividScanlineVolumeDatasetHandler, OptionsDecideWhichListADataSetGoesTo) {
  const auto vivid = movieDataset({beamSpaceMovie(1)});
  // This movie has a third dimension but an elevation width of 0, and the cases below keep it out
  // of the handler's own list.
  const auto flat = movieDataset({beamSpaceMovie(1, {Param::real("ElevationWidth", 0.0)})});
  const auto plain = std::make_shared<DcmDataset>();
  using Datasets = Dicom::DatasetHandler::Datasets;
  struct Case {
    const char* name;
    bool scanlines, cartesian, screencapture;
    Datasets others, mine;
  };
  // With both outputs off the input comes back whole, null entry included. As soon as one is on,
  // the null entry is dropped and vivid is taken; screen capture then lists vivid on both sides,
  // so that the ordinary loading sees it too.
  const Case cases[] = {
    {"both off: everything to the others", false, false, true, {vivid, flat, nullptr, plain}, {}},
    {"scan lines", true, false, false, {flat, plain}, {vivid}},
    {"cartesian only", false, true, false, {flat, plain}, {vivid}},
    {"screen capture too", true, false, true, {vivid, flat, plain}, {vivid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeVividScanlineVolumeDatasetHandler handler;
    handler.loadScanlines = c.scanlines;
    handler.loadCartesian = c.cartesian;
    handler.loadScreencapture = c.screencapture;
    const auto [others, mine] = handler.selectDatasets({vivid, flat, nullptr, plain});
    // The lists are compared by pointer and in order, so the handler has to keep the input order
    // and hand on the same data sets, not copies.
    EXPECT_EQ(others, c.others);
    EXPECT_EQ(mine, c.mine);
  }
  GeVividScanlineVolumeDatasetHandler off;
  off.loadScanlines = false;
  EXPECT_TRUE(off.loadFromDataset(*vivid, nullptr, nullptr).empty());
  EXPECT_EQ(off.displayName(), "Ultrasound GE Vivid 3D");
}

// With depths of 10 to 150 mm and widths of 70 by 60 degrees, the fan angles start at minus half
// the width, -35 and -30, and the axial span is 140.
TEST(GeVividScanlineVolumeDatasetHandler, BeamSpaceVolumesCarryTheirFanTagsAndImageInformation) {
  const auto dataset = movieDataset({beamSpaceMovie(2, {Param::real("DepthEnd", 0.15)})});
  GeVividScanlineVolumeDatasetHandler handler;
  const OwningDataList items = handler.loadFromDataset(*dataset, nullptr, nullptr);
  ASSERT_EQ(items.size(), 1u);
  const auto& set = *dynamic_cast<const SharedImageSet*>(items[0]);
  ASSERT_EQ(set.size(), 2);
  EXPECT_EQ(set.descriptor(0).dimensions(), Eigen::Vector3i(24, 8, 6));
  EXPECT_EQ(set.modality(), DataModality::Ultrasound);
  EXPECT_EQ(set.properties().param<int>("topDown"), 1);
  // Volumes are stored upside down along the lateral beams.
  EXPECT_EQ(set.mem(1)->valueAsDouble(0, 7, 0), Velkaron::Test::MovieTree::byteMovieValue(1, 0));

  const auto* geometry = set.components().get<FrameGeometry3D>();
  ASSERT_TRUE(geometry && geometry->convex.has_value());
  EXPECT_NEAR(geometry->beamStartDepth.value(), 10, 1e-9);
  EXPECT_NEAR(geometry->beamEndDepth.value(), 150, 1e-9);
  const FrameGeometryConvex3D& convex = *geometry->convex;
  EXPECT_NEAR(convex.steeringLateralMin.value(), -35, 1e-9);
  EXPECT_NEAR(convex.steeringLateralSpan.value(), 70, 1e-9);
  EXPECT_NEAR(convex.steeringElevationalMin.value(), -30, 1e-9);
  EXPECT_NEAR(convex.steeringElevationalSpan.value(), 60, 1e-9);
  // Without pyramid mode the expected zAxialMin is the start depth times the cosine of half the
  // lateral width: 10 * cos(35 degrees) is about 8.19 mm.
  EXPECT_NEAR(convex.zAxialMin.value(), 10 * std::cos(35 * kDegree), 1e-9);
  EXPECT_FALSE(convex.pyramidMode.value());
  const Properties* meta = set.properties().subProperties("MetaData");
  ASSERT_NE(meta, nullptr);
  EXPECT_NEAR(meta->param<double>("beamLateralMin"), -35, 1e-9);
  EXPECT_NEAR(meta->param<double>("beamAxialSpan"), 140, 1e-9);
  // The default is true, so a missing key fails here as a wrong value would.
  EXPECT_FALSE(meta->param<bool>("pyramidMode", true));

  EXPECT_NE(set.components().get<ImageInfoDataComponent>(), nullptr);
  const auto* tags = set.components().get<Dicom::TagStoreDataComponent>();
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->datasets().size(), 1u);
}

TEST(GeVividScanlineVolumeDatasetHandler, IncompleteSimplexMoviesAreSkippedWithAMessage) {
  SimplexMovie noDepth = beamSpaceMovie(1);
  std::erase_if(noDepth.params, [](const Param& p) { return p.name == "DepthEnd"; });
  SimplexMovie noWidth = beamSpaceMovie(1);
  std::erase_if(noWidth.params, [](const Param& p) { return p.name == "Width"; });
  SimplexMovie flat = byteMovie({24, 8}, 1, 1);
  // Only movie #2 is complete. A skipped movie still counts in the numbering, so the one without
  // Width is #3.
  const auto dataset = movieDataset({noDepth, flat, beamSpaceMovie(1), noWidth});
  GeVividScanlineVolumeDatasetHandler handler;
  Log::Capture log;
  EXPECT_EQ(handler.loadFromDataset(*dataset, nullptr, nullptr).size(), 1u);
  const char* category = "US.DicomGeVividScanlineVolume";
  EXPECT_EQ(log.count(Log::Error, category,
                      "SimplexMovie #0 does not contain DepthStart/End parameters, cannot load scanline data"),
            1u);
  EXPECT_EQ(log.count(1, category, "SimplexMovie #1 does not contain 3D data, skipping"), 1u);
  EXPECT_EQ(log.count(Log::Error, category, "SimplexMovie #3 does not contain Width parameter"), 1u);

  const auto plain = std::make_shared<DcmDataset>();
  EXPECT_TRUE(handler.loadScanlineImages(*plain, nullptr).empty());
  EXPECT_EQ(log.count(Log::Error, category, "Dataset does not contain GE Vivid scanline volume data"), 1u);
}

/// Records every step the task "Loading dataset" reaches.
class RecordingProgress : public Progress {
public:
  class Task : public ProgressTask {
  public:
    // The list belongs to the RecordingProgress, which therefore has to outlive its tasks.
    Task(int steps, std::string description, std::vector<int>& steps_) : ProgressTask(steps, std::move(description)), m_seen(steps_) {}
  protected:
    void changed() override { m_seen.push_back(progress()); }
  private:
    std::vector<int>& m_seen;
  };
  // Only the task under test gets the recording type; others get a plain ProgressTask, so their
  // steps do not mix into seen.
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    if (description != "Loading dataset")
      return std::make_unique<ProgressTask>(steps, std::move(description));
    ++loadingTasks;
    return std::make_unique<Task>(steps, std::move(description), seen);
  }
  std::vector<int> seen;
  int loadingTasks = 0;
};

TEST(GeVividScanlineVolumeDatasetHandler, CartesianVolumesAreConvertedInEqualPartsOfTheProgress) {
  const auto dataset = movieDataset({beamSpaceMovie(1), beamSpaceMovie(1), beamSpaceMovie(1)});
  GeVividScanlineVolumeDatasetHandler handler;
  handler.loadScanlines = false;
  handler.loadCartesian = true;
  RecordingProgress progress;
  // The conversion needs the plug-in's shaders, as the plug-in's start-up provides them.
  const Repository_VelkaronUS shaders;
  // The registry is given the address of a local, so the repository is removed again before the
  // first assertion that could leave the test early.
  Resource::addRepository(&shaders);
  const OwningDataList items = handler.loadFromDataset(*dataset, nullptr, &progress);
  Resource::removeRepository(&shaders);
  ASSERT_EQ(items.size(), 3u) << "only the Cartesian volumes";
  // Three volumes share one task, and seen holds four values: the start of the conversion and the
  // end of each volume, rounded to whole steps (66.7 gives 67).
  EXPECT_EQ(progress.loadingTasks, 1);
  // The conversions fill [0.5, 0.667], [0.667, 0.833] and [0.833, 1.0] of the task.
  EXPECT_EQ(progress.seen, (std::vector<int>{50, 67, 83, 100}));
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& set = *dynamic_cast<const SharedImageSet*>(items[i]);
    EXPECT_EQ(set.components().get<Dicom::TagStoreDataComponent>() != nullptr, true);
    EXPECT_EQ(set.descriptor(0).dimension(), 3);
    EXPECT_TRUE(set.descriptor(0).isMetric());
    EXPECT_EQ(set.properties().subProperties("MetaData"), nullptr) << "not a beam-space set";
  }
  const auto tagsOf = [&items](size_t i) {
    return dynamic_cast<const SharedImageSet*>(items[i])->components().get<Dicom::TagStoreDataComponent>();
  };
  ASSERT_TRUE(tagsOf(0) && tagsOf(2));
  EXPECT_EQ(tagsOf(0)->datasets().at(0), tagsOf(2)->datasets().at(0)) << "one copy of the tags serves every set";
}

}  // namespace
}  // namespace Velkaron::US
