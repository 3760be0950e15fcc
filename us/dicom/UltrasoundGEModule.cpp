/*
 * Walks the tree of movie groups, movies and simplex movies and turns the frames of each simplex
 * movie into one image set. load() drives the walk and reads one GeMovieSetup per movie, which its
 * simplex movies share and which also caches the search for the zero mark. loadSimplexMovie()
 * needs its order: the buffer settles the grid, the grid gives the spacing, the geometry may
 * refine that spacing, and only then are frames added. Flat sets go to the raw data component of
 * the loaded set, the others are returned as volumes.
 */
#include "us/dicom/UltrasoundGEModule.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/ModuleList.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/BeamSpaceGeometry.h"
#include "us/dicom/GEMSParams.h"
#include "us/dicom/MovieTreeTags.h"
#include "us/dicom/SimplexMovieBuffer.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/rawdata/RawDataComponent.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace Velkaron::Dicom {

namespace {

using US::CoordinateSystem;
using US::FrameGeometry;
namespace FrameGeometryUtils = US::FrameGeometryUtils;

constexpr const char* kGeModuleCategory = "US.DicomGE";
constexpr double kRadiansToDegrees = 180.0 / M_PI;

/// What one movie says about all its simplex movies.
struct GeMovieSetup {
  int index = 0;
  bool leftRight = false;
  std::vector<int> roi;  ///< "dicomRoi" of the capture: x0, y0, x1, y1; anything else: none
  // Zero lets SimplexMovieBuffer read the grid from the simplex movie itself.
  Eigen::Vector3i echo3dGrid = Eigen::Vector3i::Zero();
  Eigen::Vector3d echo3dSpacing = Eigen::Vector3d::Ones();
  std::string echo3dType;
  // Needed beside zeroMarkRow, which is empty both before the search and after one that found
  // nothing.
  bool zeroMarkSearched = false;
  std::optional<int> zeroMarkRow;

  bool hasRoi() const { return roi.size() == 4; }
};

/// The spacing and extent a simplex movie's parameters give its frames.
struct GeSimplexExtent {
  // The depths are scaled by 1000 to give millimetres. The width is scaled likewise for the
  // lateral spacing, but convexGeometry() takes it as the fan's angle in radians when there are no
  // vector angles.
  double depthStart = 0, depthEnd = 0, width = 0;
  bool hasDepths = false, hasWidth = false;
  double axialSpan = 0;
  double axialSpacing = 1, lateralSpacing = 1;
};

void readEcho3dSetup(const GEMSParams& movie, GeMovieSetup& setup) {
  int sizes[3] = {0, 0, 0};
  const char* sizeNames[] = {"#Echo3D_PP_Tolume0.SizeX", "#Echo3D_PP_Tolume0.SizeY", "#Echo3D_PP_Tolume0.SizeZ"};
  bool allSizes = true;
  // The call stands left of the &&, so all three sizes are read even after one is missing.
  for (int i = 0; i < 3; ++i)
    allSizes = movie.param(sizeNames[i], MovieTreeTags::kSignedValue, sizes[i]) && allSizes;
  if (allSizes) {
    setup.echo3dGrid = {sizes[0], sizes[1], sizes[2]};
  } else {
    Log::warning(kGeModuleCategory, "Did not find Echo3D dimensions");
    setup.echo3dGrid.setZero();
  }
  const char* spacingNames[] = {"#Echo3D_PP_Tolume0.X", "#Echo3D_PP_Tolume0.Y", "#Echo3D_PP_Tolume0.Z"};
  for (int i = 0; i < 3; ++i)
    if (!movie.param(spacingNames[i], setup.echo3dSpacing[i])) {
      Log::warning(kGeModuleCategory, "Did not find Echo3D spacing");
      break;
    }
  // Only the presence of the 9 matrix and 3 position entries is counted, 12 in all. Their values
  // are dropped, and a shortfall does no more than log.
  int matrixEntries = 0;
  double ignored = 0;
  for (int i = 1; i <= 9; ++i)
    matrixEntries += movie.param("#Echo3D_PP.PosMat_Mat" + std::to_string(i), ignored) ? 1 : 0;
  for (int i = 0; i <= 2; ++i)
    matrixEntries += movie.param("#Echo3D_PP.PosMat_Pos" + std::to_string(i), ignored) ? 1 : 0;
  if (matrixEntries < 12)
    Log::warning(kGeModuleCategory, "Did not find Echo3D matrix");
}

GeMovieSetup readMovieSetup(const GEMSParams& movie, int index, const SharedImageSet& loaded) {
  GeMovieSetup setup;
  setup.index = index;
  movie.param("LeftRight", setup.leftRight);
  setup.roi = loaded.properties().param<std::vector<int>>("dicomRoi");
  movie.param("#Echo3D.ThreeDType", MovieTreeTags::kTextValue, setup.echo3dType);
  if (!setup.echo3dType.empty())
    Log::info(kGeModuleCategory, "Movie #" + std::to_string(index) + ": Found Echo3D type " + setup.echo3dType);
  // For other types the grid stays zero and the spacing stays 1.
  if (setup.echo3dType == "Post3D")
    readEcho3dSetup(movie, setup);
  return setup;
}

GeSimplexExtent readSimplexExtent(const GEMSParams& simplex, const Eigen::Vector3i& grid) {
  GeSimplexExtent extent;
  extent.hasDepths = simplex.param("DepthEnd", extent.depthEnd) && simplex.param("DepthStart", extent.depthStart);
  if (extent.hasDepths) {
    extent.axialSpan = (extent.depthEnd - extent.depthStart) * 1000.0;
    // A row of the grid runs along a beam, so x counts the samples in depth and y the beams.
    // Depths of 0.02 and 0.12 with 500 samples give a span of 100 mm and a spacing of 0.2 mm.
    extent.axialSpacing = extent.axialSpan / grid.x();
  } else {
    // DepthEnd may have been read before DepthStart failed. Clearing both keeps later steps from
    // using half a pair.
    extent.depthStart = extent.depthEnd = 0;
  }
  extent.hasWidth = simplex.param("Width", extent.width);
  extent.lateralSpacing = extent.hasWidth ? extent.width * 1000.0 / grid.y() : 1.0;
  return extent;
}

/// The first row, from the top of the region, of the capture's zero-centimetre mark: a row of
/// 10 to 43 bright pixels (15 or more, or a red one at its right end in colour captures) in
/// the 44 columns ending at the region's right edge. The strip and the rows are clipped to the
/// capture.
std::optional<int> findZeroMark(const MemImage& capture, const std::vector<int>& roi, double radiusSpan) {
  if (capture.pixelType() != PixelType::UByte || !std::isfinite(radiusSpan))
    return std::nullopt;
  const int width = capture.width(), height = capture.height(), channels = capture.channels();
  const int xe = std::min(roi[2], width - 1);
  // Both ends count, so a right edge of 639 gives columns 596 to 639, which are 44.
  const int xs = std::max(xe - 43, 0);
  // A mark must leave room below it for the whole depth range: with 600 rows and a span of 450.7
  // the last row tried is 149. It stays a double because a huge span would not fit an int.
  const double lastRow = height - std::trunc(radiusSpan);
  if (xe < 0)
    return std::nullopt;
  const auto* pixels = static_cast<const uint8_t*>(capture.data());
  // Channels are interleaved. The cast to size_t comes first so that the product cannot overflow
  // an int on a large capture.
  const auto at = [&](int x, int y, int c) { return pixels[(static_cast<size_t>(y) * width + x) * channels + c]; };
  for (int y = std::max(roi[1], 0); y < height && y < lastRow; ++y) {
    int bright = 0;
    for (int x = xs; x <= xe; ++x)
      bright += at(x, y, 0) > 99 ? 1 : 0;
    // The upper limit of 43 rejects a row that is bright across all 44 columns, such as a frame
    // line.
    bool isMark = bright >= 15 && bright <= 43;
    // Colour captures may have a shorter mark of 10 to 14 pixels if its right end is red, meaning
    // channel 0 exceeds one and a half times channel 2. With 12 bright pixels, 200 against 100
    // passes, since 200 > 150.
    if (channels == 3)
      isMark = bright >= 10 && bright <= 43 && (bright >= 15 || at(xe, y, 0) > at(xe, y, 2) + at(xe, y, 2) / 2);
    if (isMark) {
      Log::info(kGeModuleCategory,
                "Found zero cm mark at y=" + std::to_string(y) + ", " + std::to_string(bright) + " pixels wide");
      return y;
    }
  }
  return std::nullopt;
}

/// The capture's vertical pixel spacing in millimetres, when it has a physical one.
std::optional<double> verticalSpacing(const ImageDescriptor& capture) {
  const double sy = capture.spacing().y();
  // Written as !(sy > 0) so that NaN is refused along with zero and negative values.
  if (!capture.isMetric() || !(sy > 0) || !std::isfinite(sy))
    return std::nullopt;
  return sy;
}

std::unique_ptr<FrameGeometry> convexGeometry(const GEMSParams& simplex, GeSimplexExtent& extent, int lines,
                                              GeMovieSetup& movie, const SharedImageSet& loaded) {
  std::vector<double> origin, angles;
  if (!simplex.param("Origin", MovieTreeTags::kPositionVectorValue, origin) || origin.size() < 2 || loaded.size() == 0)
    return nullptr;
  const bool hasAngles =
    simplex.param("VectorAngles", MovieTreeTags::kAngleVectorValue, angles) && angles.size() >= 2;
  const double span = hasAngles ? std::abs(angles.back() - angles.front()) : extent.width;
  // With a start depth of 0 this is the chord of the fan at its middle radius, in millimetres. For
  // a span of 60 degrees, an axial span of 100 and an origin of -0.05 it is 0.5 * (100 + 100) =
  // 100, so 200 lines are 0.5 mm apart. If it is not positive, the spacing from
  // readSimplexExtent() stays.
  const double c = std::sin(span / 2) * (extent.axialSpan - 2000.0 * origin[1]);
  if (c > 0)
    extent.lateralSpacing = c / lines;

  const ImageDescriptor capture = loaded.descriptor(loaded.size() - 1);
  const std::optional<double> sy = verticalSpacing(capture);
  // The lateral spacing is already updated here, so the frames keep it even when no geometry is
  // returned.
  if (!sy) {
    Log::warning(kGeModuleCategory, "Movie #" + std::to_string(movie.index) +
                                      ": the screen capture has no vertical pixel spacing, no fan geometry");
    return nullptr;
  }
  // Radii are measured from the beam origin and converted to capture rows. An origin of -0.05, a
  // start depth of 0 and a spacing of 0.25 mm give 50 / 0.25 = 200 rows.
  const double shortRadius = (extent.depthStart - origin[1]) * 1000.0 / *sy;
  const double longRadius = (extent.depthEnd - origin[1]) * 1000.0 / *sy;
  Eigen::Vector2d offset(capture.width() / 2, 0);
  if (movie.hasRoi()) {
    const std::vector<int>& roi = movie.roi;
    // The corners are inclusive, hence the + 1: columns 100 to 499 give 100 + 400 / 2 = 300.
    offset.x() = roi[0] + (roi[2] - roi[0] + 1) / 2;
    // The flag is set only when pixels were there to search, and the radii of the simplex movie
    // that gets here first decide the result for the whole movie.
    if (!movie.zeroMarkSearched && loaded.mem(0)) {
      movie.zeroMarkRow = findZeroMark(*loaded.mem(0), roi, longRadius - shortRadius);
      movie.zeroMarkSearched = true;
    }
    const double edgeAngle = hasAngles ? std::max(std::abs(angles.front()), std::abs(angles.back())) : span / 2;
    // The fan starts on the row below the mark. Without a mark, the region's top is taken as the
    // height of the arc's outer ends, and the arc's middle lies lower by shortRadius * (1 - cos):
    // 200 rows at 60 degrees give 100, so a region starting at row 40 puts it at 140.
    offset.y() = movie.zeroMarkRow ? *movie.zeroMarkRow + 1 : shortRadius * (1 - std::cos(edgeAngle)) + roi[1];
  }
  // This is half the span, in degrees: a span of pi / 3 gives 30.
  const double openingAngle = span * 90.0 / M_PI;
  bool virtualConvex = false;
  if (simplex.param("VirtualConvex", virtualConvex) && virtualConvex) {
    auto sector = FrameGeometryUtils::createSector(CoordinateSystem::Pixels, capture, offset, openingAngle,
                                                   shortRadius, longRadius, 1.0, true);
    sector->fitBottomCurvatureToUniformScanlines();
    return sector;
  }
  return FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, capture, offset, openingAngle, shortRadius,
                                          longRadius, true);
}

std::unique_ptr<FrameGeometry> linearGeometry(const GeMovieSetup& movie, const SharedImageSet& loaded) {
  if (!movie.hasRoi() || loaded.size() == 0)
    return nullptr;
  const std::vector<int>& roi = movie.roi;
  // Corners are inclusive, so columns 100 to 499 are 400 wide and centred on 300. The region's top
  // row is used as it is, with no search for a mark.
  const int width = roi[2] - roi[0] + 1;
  return FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, loaded.descriptor(loaded.size() - 1),
                                          Eigen::Vector2d(roi[0] + width / 2, roi[1]), width, roi[3] - roi[1] + 1,
                                          0.0, true);
}

/// The frames of a buffer as images of the new set: 3D frames (volumes) upright, 2D frames
/// turned from beam columns to image columns and given their spacing.
void addFrames(SimplexMovieBuffer& buffer, const GeMovieSetup& movie, const GeSimplexExtent& extent, bool linearScan,
               SharedImageSet& set) {
  // An Echo3D type makes the frames count as 3D even when the grid has a single plane.
  const bool threeD = buffer.gridSize().z() != 1 || !movie.echo3dType.empty();
  while (std::unique_ptr<MemImage> frame = buffer.nextFrame()) {
    if (threeD) {
      if (movie.echo3dType == "Post3D" && movie.echo3dSpacing.allFinite() && (movie.echo3dSpacing.array() > 0).all())
        frame->setSpacing(movie.echo3dSpacing, true);
      ImageProcessing::computeFlipped(*frame, 1);
    } else {
      // Beams are rows in the buffer. The turn makes depth run vertically, which is why the flip
      // for LeftRight must follow it and why the lateral spacing comes first below.
      frame = ImageProcessing::createRotated(*frame, 2, 90, 0);
      if (movie.leftRight)
        ImageProcessing::computeFlipped(*frame, 0);
      const Eigen::Vector3d spacing(extent.lateralSpacing, extent.axialSpacing, 1.0);
      // Equal start and end depths, for example, give an axial spacing of 0. The frame then keeps
      // the spacing it came with.
      if (spacing.allFinite() && (spacing.array() > 0).all())
        frame->setSpacing(spacing, linearScan);
    }
    set.add(std::make_shared<SharedImage>(std::move(frame)));
  }
}

void classifyRawSet(const GEMSParams& simplex, std::unique_ptr<SharedImageSet> set, US::RawDataComponent& raw) {
  set->setModality(DataModality::Ultrasound);
  std::string sampleType;
  if (simplex.param("SampleType", MovieTreeTags::kTextValue, sampleType) && !sampleType.empty())
    set->setName(sampleType);
  double tilt = 0;
  // Tilt is read in radians, so 0.1745 becomes 10 and a tissue set is named "Tissue 10 deg",
  // replacing the name set above.
  if (set->descriptor(-1).dimension() <= 2 && simplex.param("Tilt", tilt)) {
    tilt *= kRadiansToDegrees;
    if (sampleType.rfind("Tissue", 0) == 0)
      set->setName("Tissue " + std::to_string(std::lround(tilt)) + " deg");
    Properties* meta = set->properties().subProperties("MetaData");
    (meta ? meta : set->properties().addSubProperties("MetaData"))->setParam("tilt", tilt);
  }
  // The prefix decides the type. A missing sample type leaves the string empty and so counts as
  // Raw.
  raw.addRawData(std::move(set), sampleType.rfind("IQ", 0) == 0 ? US::RawDataComponent::IQ
                                                                 : US::RawDataComponent::Raw);
}

void prepareVolume(const GeMovieSetup& movie, SharedImageSet& set) {
  if (set.descriptor(-1).typeSize() == 2) {
    set.setModality(static_cast<DataModality>(2));
    Utils::autoWindow(set, true, true, 0.01, 0.001);
  } else {
    set.setModality(DataModality::Ultrasound);
  }
  // Only a set with a single Echo3D volume gets this fixed half turn.
  if (!movie.echo3dType.empty() && set.size() == 1)
    set.setMatrix(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 180, 0)));
}

/// One simplex movie: a raw set handed to `raw`, a volume set appended to `volumes`, or
/// nothing (logged).
void loadSimplexMovie(GEMSParams& simplex, GeMovieSetup& movie, SharedImageSet& loaded, US::RawDataComponent& raw,
                      std::vector<std::unique_ptr<SharedImageSet>>& volumes, int simplexIndex) {
  const std::string notLoaded =
    "Could not load Movie #" + std::to_string(movie.index) + " SimplexMovie #" + std::to_string(simplexIndex);
  std::unique_ptr<SimplexMovieBuffer> buffer = SimplexMovieBuffer::get(&simplex, movie.echo3dGrid);
  if (!buffer) {
    Log::warning(kGeModuleCategory, notLoaded);
    return;
  }
  // Taken from the buffer and not from the movie setup, whose grid may be zero.
  const Eigen::Vector3i grid = buffer->gridSize();
  auto set = std::make_unique<SharedImageSet>();
  GeSimplexExtent extent = readSimplexExtent(simplex, grid);

  double elevationWidth = 0;
  if (grid.z() >= 2 && movie.echo3dType.empty() && simplex.param("ElevationWidth", elevationWidth))
    BeamSpaceGeometry::fromParameters(simplex, extent.width, elevationWidth, extent.depthStart, extent.depthEnd)
      .writeMetaData(set->properties());

  // Stays true when the parameter is missing. A fan needs the parameter present and false, and a
  // grid of one plane; all other cases go to linearGeometry(), which needs a region.
  bool linearScan = true;
  const bool foundLinearScan = simplex.param("LinearScan", linearScan);
  std::unique_ptr<FrameGeometry> geometry = foundLinearScan && !linearScan && grid.z() == 1
                                              ? convexGeometry(simplex, extent, grid.y(), movie, loaded)
                                              : linearGeometry(movie, loaded);
  // Depths, widths or angles that are not finite give a fan that places no pixel: refused,
  // as a capture without a vertical spacing is, and the movie is read without one.
  if (geometry)
    if (const std::string problem = geometry->nonFiniteValue(); !problem.empty()) {
      Log::warning(kGeModuleCategory, "Movie #" + std::to_string(movie.index) + ": the fan geometry is refused (" +
                                        problem + "), no fan geometry");
      geometry.reset();
    }
  if (geometry) {
    // The capture keeps the first geometry it gets, so later simplex movies do not replace it. The
    // copy must be made before the pointer is moved into the raw set below.
    if (!loaded.components().get<US::FrameGeometryMetadata>()) {
      auto onCapture = std::make_unique<US::FrameGeometryMetadata>();
      onCapture->setFrameGeometry(*geometry);
      loaded.components().add(std::move(onCapture));
    }
    set->components().getOrCreate<US::FrameGeometryMetadata>()->setFrameGeometry(std::move(geometry));
  }

  addFrames(*buffer, movie, extent, linearScan, *set);
  // The set can be empty although the buffer exists, as when the sample size has no image type.
  // Returning here also ensures that descriptor(-1) below has an image to describe.
  if (set->size() == 0) {
    Log::warning(kGeModuleCategory, notLoaded);
    return;
  }
  set->properties().setParam("topDown", 1);
  if (movie.echo3dType.empty() && set->descriptor(-1).dimension() != 3) {
    classifyRawSet(simplex, std::move(set), raw);
    return;
  }
  prepareVolume(movie, *set);
  volumes.push_back(std::move(set));
}

}  // namespace

UltrasoundGEModule::UltrasoundGEModule(ModuleList& list) : Module(list, Module::UserOptional) {}

UltrasoundGEModule::~UltrasoundGEModule() = default;

DcmItem* UltrasoundGEModule::dataset() const {
  return moduleList().items().empty() ? nullptr : moduleList().items().back();
}

std::vector<std::unique_ptr<SharedImageSet>> UltrasoundGEModule::load(SharedImageSet& loaded) {
  auto raw = std::make_unique<US::RawDataComponent>();
  std::vector<std::unique_ptr<SharedImageSet>> volumes;
  GEMSParams root(dataset());
  while (GEMSParams* group = root.nextMovieGroup()) {
    // Further groups are only reported; their movies load like those of the first.
    if (root.childIndex() >= 1)
      Log::warning(kGeModuleCategory, "Found MovieGroup #" + std::to_string(root.childIndex()));
    while (GEMSParams* movie = group->nextMovie()) {
      GeMovieSetup setup = readMovieSetup(*movie, group->childIndex(), loaded);
      while (GEMSParams* simplex = movie->nextSimplexMovie())
        loadSimplexMovie(*simplex, setup, loaded, *raw, volumes, movie->childIndex());
    }
  }
  // Attached only when it holds images, so a capture without raw frames gets no empty component.
  if (!raw->images.empty())
    loaded.components().add(std::move(raw));
  return volumes;
}

}  // namespace Velkaron::Dicom
