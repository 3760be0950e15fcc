/*
 * Exercises the reading of GE movie trees: two-dimensional simplex movies become raw image sets in
 * a component on the screen capture, while three-dimensional ones are returned as volumes. The
 * tests describe movies as parameter lists with generated bytes, let GeModuleRun put them into a
 * data set and run the module, then inspect the capture and the returned sets. Scan geometry
 * depends on both inputs, since the movie gives angles and depths and the capture gives region,
 * pixel size and zero mark. The last test drives the same code through the extension.
 */
#include "us/dicom/UltrasoundGEModule.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/dicom/UltrasoundGEExtension.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/rawdata/RawDataComponent.h"
#include "tests/support/dicom/MovieTreeFixture.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <cmath>

namespace Velkaron::Dicom {
namespace {

using Test::MovieTree::byteMovie;
using Test::MovieTree::Movie;
using Test::MovieTree::MovieGroup;
using Test::MovieTree::Param;
using Test::MovieTree::SimplexMovie;
using US::FrameGeometryMetadata;
using US::RawDataComponent;

/// A screen capture of 400 x 400 grey pixels of 0.5 mm (or without a physical spacing), with
/// a region of interest, as the regions extension leaves it.
std::unique_ptr<SharedImageSet> screenCapture(std::vector<int> roi, bool metric = true, int channels = 1) {
  auto capture = std::make_unique<TypedImage<uint8_t>>(400, 400, 1, channels);
  capture->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), metric);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(capture)));
  // An empty list leaves the parameter unset, which stands for a capture without a region.
  if (!roi.empty())
    set->properties().setParam("dicomRoi", roi);
  return set;
}

/// Runs the module over a data set holding the movie groups.
struct GeModuleRun {
  // The members outlive run(), so tests can look at the capture and the volumes after the module
  // and its list are gone. The module changes the capture in place.
  DcmDataset dataset;
  std::unique_ptr<SharedImageSet> capture;
  std::vector<std::unique_ptr<SharedImageSet>> volumes;

  GeModuleRun(const std::vector<MovieGroup>& groups, std::unique_ptr<SharedImageSet> screen)
    : capture(std::move(screen)) {
    Velkaron::Test::MovieTree::addMovieTree(dataset, groups);
  }
  void run() {
    DatasetModuleList list(dataset);
    volumes = UltrasoundGEModule(list).load(*capture);
  }
  // Null as long as no raw set was produced; the component belongs to the capture.
  RawDataComponent* raw() const { return capture->components().get<RawDataComponent>(); }
};

// Wraps the simplex movies in one movie of one group, so they share the movie's parameters.
MovieGroup oneMovie(std::vector<Param> movieParams, std::vector<SimplexMovie> simplexMovies) {
  MovieGroup group;
  group.movies = {Movie{std::move(movieParams), std::move(simplexMovies)}};
  return group;
}

/// A linear 2D simplex movie of 2 frames of 512 samples by 128 lines, 0.04 m wide and 0.16 m deep.
SimplexMovie linearPrescan(std::string sampleType, double tilt = 0.2618) {
  // The grid lists samples before lines. The size gives square pixels: 40 mm / 128 lines = 160 mm
  // / 512 samples = 0.3125 mm. The default tilt of 0.2618 rad is 15 degrees.
  SimplexMovie movie = byteMovie({512, 128}, 1, 2);
  // Appended behind the parameters that byteMovie supplies, because a later item of the same name
  // takes precedence.
  movie.params.insert(movie.params.end(),
                      {Param::real("Width", 0.04), Param::real("DepthStart", 0.0), Param::real("DepthEnd", 0.16),
                       Param::real("Tilt", tilt), Param::text("SampleType", std::move(sampleType))});
  return movie;
}

TEST(UltrasoundGEModule, LinearPrescanFramesBecomeRawSetsWithTheFanOnTheCapture) {
  GeModuleRun run({oneMovie({}, {linearPrescan("Tissue"), linearPrescan("IQ")})}, screenCapture({100, 50, 399, 349}));
  run.run();
  EXPECT_TRUE(run.volumes.empty());
  ASSERT_NE(run.raw(), nullptr);
  ASSERT_EQ(run.raw()->images.size(), 2u);
  // The sample type text decides the kind: "IQ" is filed as IQ, "Tissue" as Raw.
  EXPECT_EQ(run.raw()->types, (std::vector<RawDataComponent::Type>{RawDataComponent::Raw, RawDataComponent::IQ}));

  const SharedImageSet& tissue = *run.raw()->images[0];
  // The name carries the tilt in whole degrees, whereas the metadata below keeps the fraction. The
  // IQ set has the same tilt but gets no suffix.
  EXPECT_EQ(tissue.name(), "Tissue 15 deg");
  EXPECT_NEAR(tissue.properties().subProperties("MetaData")->param<double>("tilt"), 15.0, 0.01);
  EXPECT_EQ(run.raw()->images[1]->name(), "IQ");
  EXPECT_EQ(tissue.modality(), DataModality::Ultrasound);
  ASSERT_EQ(tissue.size(), 2);
  // Beam columns become image columns: 128 lines across, 512 samples down, 0.3125 mm each.
  const MemImage& frame = *tissue.mem(1);
  EXPECT_EQ(frame.descriptor().dimensions(), Eigen::Vector3i(128, 512, 1));
  EXPECT_DOUBLE_EQ(frame.descriptor().spacing().x(), 0.3125);
  EXPECT_DOUBLE_EQ(frame.descriptor().spacing().y(), 0.3125);
  // Samples run fastest in the movie's bytes, so the source index is sample + line * 512 although
  // the image is addressed by line first. The corners and one inner point reveal a wrong
  // transposition.
  for (const auto& [line, sample] : {std::pair{0, 0}, {0, 511}, {127, 0}, {37, 200}})
    EXPECT_EQ(frame.valueAsDouble(line, sample), Velkaron::Test::MovieTree::byteMovieValue(1, size_t(sample) + line * 512));

  // The same linear fan on the capture and on both raw sets.
  for (const SharedImageSet* set :
       std::vector<const SharedImageSet*>{run.capture.get(), &tissue, run.raw()->images[1].get()}) {
    const auto* metadata = set->components().get<FrameGeometryMetadata>();
    ASSERT_TRUE(metadata && metadata->frameGeometry());
    const auto* linear = dynamic_cast<const US::FrameGeometryLinear*>(metadata->frameGeometry());
    ASSERT_NE(linear, nullptr);
    // The region bounds are inclusive: columns 100 to 399 are 300 wide with their centre at (100 +
    // 399 + 1) / 2 = 250, and the fan starts at the top row, 50.
    EXPECT_EQ(linear->offset(), Eigen::Vector2d(250, 50));
    EXPECT_EQ(linear->width(), 300);
    EXPECT_EQ(linear->depth(), 300);
    EXPECT_EQ(linear->coordinateSystem(), US::CoordinateSystem::Pixels);
  }
}

TEST(UltrasoundGEModule, ReversedDepthsLeaveTheFramesWithoutSpacingAndNoRoiNoGeometry) {
  SimplexMovie movie = linearPrescan("Tissue");
  // Depth now runs from 0 to -0.05 m, which gives no usable sample distance. The lateral size is
  // still valid, yet the spacing falls back to ones on both axes.
  movie.params.push_back(Param::real("DepthEnd", -0.05));  // the later item of a name wins
  GeModuleRun run({oneMovie({Param::flag("LeftRight", true)}, {movie})}, screenCapture({}));
  run.run();
  ASSERT_NE(run.raw(), nullptr);
  const SharedImageSet& set = *run.raw()->images[0];
  EXPECT_EQ(set.descriptor(0).spacing(), Eigen::Vector3d::Ones());
  EXPECT_FALSE(set.descriptor(0).isMetric());
  EXPECT_EQ(set.components().get<FrameGeometryMetadata>(), nullptr);
  EXPECT_EQ(run.capture->components().get<FrameGeometryMetadata>(), nullptr);
  // LeftRight mirrors the lines: line 0 is on the right.
  EXPECT_EQ(set.mem(0)->valueAsDouble(127, 3), Velkaron::Test::MovieTree::byteMovieValue(0, 3));
}

/// A convex 2D simplex movie: beams at -0.6 to 0.6 rad from an origin 0 m, 10 to 150 mm deep.
SimplexMovie convexPrescan(bool virtualConvex = false) {
  // 64 samples along 32 beams. Width is an angle here, 1.2 rad for beams from -0.6 to 0.6, unlike
  // the metres of the linear movie.
  SimplexMovie movie = byteMovie({64, 32}, 1, 1);
  movie.params.insert(movie.params.end(),
                      {Param::flag("LinearScan", false), Param::origin("Origin", {0.0, 0.0}),
                       Param::angles("VectorAngles", {-0.6, 0.0, 0.6}), Param::real("DepthStart", 0.01),
                       Param::real("DepthEnd", 0.15), Param::real("Width", 1.2),
                       Param::flag("VirtualConvex", virtualConvex)});
  return movie;
}

/// Draws a zero-centimetre mark: `count` bright pixels ending at column `right` of row `row`.
void drawMark(SharedImageSet& capture, int row, int right, int count) {
  // The cast is unchecked, so the capture must hold 8-bit pixels, as those from screenCapture do.
  auto& image = static_cast<TypedImage<uint8_t>&>(*capture.mem(0));
  // `right` is included: right = 349 and count = 20 light columns 330 to 349.
  for (int x = right - count + 1; x <= right; ++x)
    image.at(x, row) = 220;
}

TEST(UltrasoundGEModule, ConvexFanIsPlacedAtTheZeroMarkWhichTwoSimplexMoviesShare) {
  auto capture = screenCapture({50, 40, 349, 389});
  // Both marks end at the region's right edge, column 349, so row alone decides between them; the
  // region begins at row 40.
  drawMark(*capture, 60, 349, 20);
  drawMark(*capture, 30, 349, 20);  // above the region: not searched
  GeModuleRun run({oneMovie({}, {convexPrescan(), convexPrescan(true)})}, std::move(capture));
  Log::Capture log;
  run.run();
  // A count of one for two simplex movies shows that the search ran once and its result was
  // reused.
  EXPECT_EQ(log.count(Log::Info, "US.DicomGE", "Found zero cm mark at y=60, 20 pixels wide"), 1u);
  ASSERT_NE(run.raw(), nullptr);
  ASSERT_EQ(run.raw()->images.size(), 2u);

  const auto* convex = dynamic_cast<const US::FrameGeometryConvex*>(
    run.raw()->images[0]->components().get<FrameGeometryMetadata>()->frameGeometry());
  ASSERT_NE(convex, nullptr);
  // The x value is the region's centre, (50 + 349 + 1) / 2 = 200, and y is the row just below the
  // mark at 60.
  EXPECT_EQ(convex->offset(), Eigen::Vector2d(200, 61));
  EXPECT_DOUBLE_EQ(convex->shortRadius(), 20.0);  // 10 mm / 0.5 mm
  // The end depth, 150 mm / 0.5 mm per pixel.
  EXPECT_DOUBLE_EQ(convex->longRadius(), 300.0);
  // The opening angle is measured from the centre beam to one side: 0.6 rad is 34.3775 degrees,
  // half of the 1.2 rad width.
  EXPECT_NEAR(convex->openingAngle(), 34.3775, 1e-4);
  const auto* sector = dynamic_cast<const US::FrameGeometrySector*>(
    run.raw()->images[1]->components().get<FrameGeometryMetadata>()->frameGeometry());
  ASSERT_NE(sector, nullptr) << "VirtualConvex gives a sector";
  EXPECT_EQ(sector->offset(), Eigen::Vector2d(200, 61));
  // Lateral spacing from the arc: sin(0.6) * 140 mm over 32 lines.
  EXPECT_NEAR(run.raw()->images[0]->descriptor(0).spacing().x(), std::sin(0.6) * 140.0 / 32, 1e-9);
  EXPECT_FALSE(run.raw()->images[0]->descriptor(0).isMetric()) << "a convex prescan spacing is not metric";
}

TEST(UltrasoundGEModule, ConvexFanWithoutMarkStartsBelowTheRegionTop) {
  struct Case {
    const char* name;
    std::vector<int> roi;
    Eigen::Vector2d offset;
  };
  // The outer beams of the inner arc end higher than its middle. With a short radius of 20 pixels
  // and 0.6 rad the difference is 20 * (1 - 0.8253), about 3.49 pixels, and the fan moves down by
  // that much below the region top.
  const double arcDrop = 20.0 * (1 - std::cos(0.6));
  // The centres use integer division: (0 + 20 + 1) / 2 = 10 and (300 + 900 + 1) / 2 = 600. The
  // latter lies outside the 400 columns, so clipping affects the mark search and not the
  // placement. Without a region the fan sits at 400 / 2 = 200 and row 0, with no arc correction.
  const Case cases[] = {
    {"no mark in the region", {50, 40, 349, 389}, {200, 40 + arcDrop}},
    {"region left of column 43: the strip is clipped", {0, 40, 20, 389}, {10, 40 + arcDrop}},
    {"region beyond the capture: the strip is clipped", {300, -20, 900, 1000}, {600, -20 + arcDrop}},
    {"no region: centred at the top", {}, {200, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No mark is drawn in these captures, so the placement comes from the fallback.
    GeModuleRun run({oneMovie({}, {convexPrescan()})}, screenCapture(c.roi));
    run.run();
    const auto* metadata = run.raw()->images[0]->components().get<FrameGeometryMetadata>();
    ASSERT_TRUE(metadata && metadata->frameGeometry());
    EXPECT_TRUE(metadata->frameGeometry()->offset().isApprox(c.offset)) << metadata->frameGeometry()->offset();
  }
}

TEST(UltrasoundGEModule, CaptureWithoutVerticalSpacingGetsNoConvexGeometry) {
  // The radii are depths in millimetres and need a physical pixel size to become pixels. Without
  // one the raw images are still delivered, but neither they nor the capture get a geometry.
  GeModuleRun run({oneMovie({}, {convexPrescan()})}, screenCapture({50, 40, 349, 389}, false));
  Log::Capture log;
  run.run();
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "no vertical pixel spacing"), 1u);
  ASSERT_NE(run.raw(), nullptr);
  EXPECT_EQ(run.raw()->images[0]->components().get<FrameGeometryMetadata>(), nullptr);
  EXPECT_EQ(run.capture->components().get<FrameGeometryMetadata>(), nullptr);
}

TEST(UltrasoundGEModule, ScanlineVolumesGetTheirBeamMetadataAndALinearGeometry) {
  // 16 samples, 8 lines and 4 slices at 2 times. The third grid size makes this a volume, and the
  // two times become two images of one set.
  SimplexMovie movie = byteMovie({16, 8, 4}, 1, 2);
  movie.params.insert(movie.params.end(), {Param::flag("LinearScan", false), Param::real("Width", 70 * M_PI / 180),
                                           Param::real("ElevationWidth", 60 * M_PI / 180),
                                           Param::real("ElevationTilt", 0.1), Param::real("DepthStart", 0.01),
                                           Param::real("DepthEnd", 0.15)});
  GeModuleRun run({oneMovie({}, {movie})}, screenCapture({100, 50, 399, 349}));
  run.run();
  EXPECT_EQ(run.raw(), nullptr) << "no raw set, no component";
  ASSERT_EQ(run.volumes.size(), 1u);
  const SharedImageSet& volumes = *run.volumes[0];
  ASSERT_EQ(volumes.size(), 2);
  EXPECT_EQ(volumes.modality(), DataModality::Ultrasound);
  EXPECT_EQ(volumes.properties().param<int>("topDown"), 1);
  const Properties* meta = volumes.properties().subProperties("MetaData");
  ASSERT_NE(meta, nullptr);
  // Angles are stored in degrees and centred, so a span of 70 starts at -35. The elevation range
  // is also shifted by the tilt: -30 - 5.73 is about -35.73 degrees.
  EXPECT_NEAR(meta->param<double>("beamLateralSpan"), 70, 1e-9);
  EXPECT_NEAR(meta->param<double>("beamLateralMin"), -35, 1e-9);
  EXPECT_NEAR(meta->param<double>("zLateralSpan"), 60, 1e-9);
  EXPECT_NEAR(meta->param<double>("zLateralMin"), -30 - 0.1 * 180 / M_PI, 1e-9);
  // Depths are stored in millimetres: 0.01 to 0.15 m gives a start of 10 and a span of 140.
  EXPECT_NEAR(meta->param<double>("beamAxialSpan"), 140, 1e-9);
  EXPECT_NEAR(meta->param<double>("beamAxialMin"), 10, 1e-9);
  // The start depth projected from the outermost lateral beam onto the axis: cos(35 degrees) * 10
  // mm, about 8.19 mm.
  EXPECT_NEAR(meta->param<double>("zAxialMin"), std::cos(35 * M_PI / 180) * 10, 1e-9);
  // The geometry is linear although LinearScan is false, so the convex path of the 2D movies does
  // not apply to volumes.
  EXPECT_NE(dynamic_cast<const US::FrameGeometryLinear*>(
              volumes.components().get<FrameGeometryMetadata>()->frameGeometry()),
            nullptr);
  // Volumes are flipped along y: sample 0 of line 0 of slice 0 is now in row 7.
  EXPECT_EQ(volumes.mem(1)->valueAsDouble(0, 7, 0), Velkaron::Test::MovieTree::byteMovieValue(1, 0));
}

SimplexMovie echo3dVolume() {
  return byteMovie({6, 5, 4}, 1, 1);
}

TEST(UltrasoundGEModule, Post3DVolumesUseTheirOwnGridAndSpacing) {
  // The grid and spacing of a Post3D volume sit in the movie's own parameters, not in the simplex
  // movie.
  std::vector<Param> echo3d = {Param::text("#Echo3D.ThreeDType", "Post3D"),
                               Param::integer("#Echo3D_PP_Tolume0.SizeX", 6),
                               Param::integer("#Echo3D_PP_Tolume0.SizeY", 5),
                               Param::integer("#Echo3D_PP_Tolume0.SizeZ", 4),
                               Param::real("#Echo3D_PP_Tolume0.X", 0.4),
                               Param::real("#Echo3D_PP_Tolume0.Y", 0.5),
                               Param::real("#Echo3D_PP_Tolume0.Z", 0.6)};
  // Matrix entries are numbered from 1 and positions from 0. They are present but zero, so no
  // missing-matrix warning is expected and the half turn below does not come from them.
  for (int i = 1; i <= 9; ++i)
    echo3d.push_back(Param::real("#Echo3D_PP.PosMat_Mat" + std::to_string(i), 0.0));
  for (int i = 0; i <= 2; ++i)
    echo3d.push_back(Param::real("#Echo3D_PP.PosMat_Pos" + std::to_string(i), 0.0));
  SimplexMovie volume = echo3dVolume();
  // Replacing the list drops the sizes that byteMovie wrote, so 6 x 5 x 4 can come from the Echo3D
  // parameters alone.
  volume.params = {Param::count("SampleSize", 1)};  // no grid of its own
  {
    // The inner scope ends the first log capture before the second run starts its own, which keeps
    // the warning counts apart.
    GeModuleRun run({oneMovie(echo3d, {volume})}, screenCapture({}));
    Log::Capture log;
    run.run();
    EXPECT_EQ(log.count(Log::Warning, "US.DicomGE"), 0u);
    EXPECT_EQ(log.count(Log::Info, "US.DicomGE", "Movie #0: Found Echo3D type Post3D"), 1u);
    ASSERT_EQ(run.volumes.size(), 1u);
    const ImageDescriptor descriptor = run.volumes[0]->descriptor(0);
    EXPECT_EQ(descriptor.dimensions(), Eigen::Vector3i(6, 5, 4));
    EXPECT_EQ(descriptor.spacing(), Eigen::Vector3d(0.4, 0.5, 0.6));
    // One Echo3D volume is turned half around y.
    const Eigen::Matrix3d halfTurnAboutY = Eigen::Vector3d(-1, 1, -1).asDiagonal();
    const Eigen::Matrix3d rotation = run.volumes[0]->matrix(-1).topLeftCorner(3, 3);
    EXPECT_TRUE(rotation.isApprox(halfTurnAboutY, 1e-12)) << rotation;
  }
  // Sizes missing: the simplex movie's own grid is read.
  GeModuleRun run({oneMovie({Param::text("#Echo3D.ThreeDType", "Post3D")}, {echo3dVolume()})}, screenCapture({}));
  // Sizes, spacing and matrix are looked up separately, so their absence gives one warning for
  // each, and the volume is still returned.
  Log::Capture log;
  run.run();
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "Did not find Echo3D dimensions"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "Did not find Echo3D spacing"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "Did not find Echo3D matrix"), 1u);
  ASSERT_EQ(run.volumes.size(), 1u);
  EXPECT_EQ(run.volumes[0]->descriptor(0).dimensions(), Eigen::Vector3i(6, 5, 4));
}

TEST(UltrasoundGEModule, MovieGroupsAfterTheFirstAreNamedAndBadMoviesSkipped) {
  SimplexMovie broken = byteMovie({256, 64}, 1, 2, 2);  // two spare bytes: refused
  GeModuleRun run({oneMovie({}, {linearPrescan("Tissue")}), oneMovie({}, {broken})}, screenCapture({}));
  Log::Capture log;
  run.run();
  // Together the two counts show that group 1 is named and the first group is not.
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "Found MovieGroup #"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "Found MovieGroup #1"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "Could not load Movie #0 SimplexMovie #0"), 1u);
  ASSERT_NE(run.raw(), nullptr);
  // The movie of the first group survives the refusal of the one in the second.
  EXPECT_EQ(run.raw()->images.size(), 1u);
}

TEST(UltrasoundGEExtension, ActsOnlyOnTheFirstFrameOfADataSet) {
  DcmDataset dataset;
  Velkaron::Test::MovieTree::addMovieTree(dataset, {oneMovie({}, {linearPrescan("Tissue")})});
  FrameDescriptor frame;
  // The frame shares the module list, which refers to `dataset`; the data set is declared first
  // and therefore outlives it.
  frame.moduleList = std::make_shared<DatasetModuleList>(dataset);
  UltrasoundGEExtension extension;
  EXPECT_EQ(extension.name(), "Ultrasound GE");

  auto capture = screenCapture({100, 50, 399, 349});
  // A frame with a position index other than 0 is passed over. The same capture is then reused
  // with index 0, so the component found at the end must come from that second call.
  frame.positionIndices[0] = 1;
  EXPECT_TRUE(extension.clone()->load(frame, *capture).empty());
  EXPECT_EQ(capture->components().size(), 0u) << "the second frame touches nothing";

  frame.positionIndices[0] = 0;
  // Empty here as well: a 2D prescan ends up in the capture's component and not in the returned
  // list.
  EXPECT_TRUE(extension.load(frame, *capture).empty());
  EXPECT_NE(capture->components().get<RawDataComponent>(), nullptr);
}

}  // namespace
}  // namespace Velkaron::Dicom
