/*
 * Turns the simplex movies of a data set into beam-space volume sets and, on request, into
 * scan-converted ones. Detection and loading share one walk of the movie tree, which hands a node
 * to a callback while it is still the current child of its parent. For such a node the frame
 * buffer is opened first, then the fan geometry is read, and the frames are pulled one by one into
 * a set. Conversion reads the finished beam-space sets, so it has to run before they are moved
 * into the result, where the tag copies are attached.
 */
#include "us/dicom/GeVividScanlineVolumeDatasetHandler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SubProgress.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/BeamSpaceGeometry.h"
#include "us/dicom/GEMSParams.h"
#include "us/dicom/SimplexMovieBuffer.h"
#include "us/scanconversion/ScanConversion3D.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <cmath>

namespace Velkaron::US {

namespace {

constexpr const char* kVividScanlineCategory = "US.DicomGeVividScanlineVolume";

/// Calls `visit` for every simplex movie of the data set's movie tree with its index in its
/// movie, until `visit` returns true; whether one did.
template <typename Visit>
bool forEachSimplexMovie(const DcmDataset& dataset, Visit visit) {
  // A step on a parent destroys its previous child, so the node handed to visit must not be kept
  // after visit returns. The index comes from movie, the parent, because a node does not know its
  // own position.
  Dicom::GEMSParams root(&dataset);
  while (Dicom::GEMSParams* group = root.nextMovieGroup())
    while (Dicom::GEMSParams* movie = group->nextMovie())
      while (Dicom::GEMSParams* simplex = movie->nextSimplexMovie())
        if (visit(*simplex, movie->childIndex()))
          return true;
  return false;
}

// The fan of one simplex movie: its four extents are read here and passed on to fromParameters
// together with the node. A missing extent is logged with the movie's index and gives nullopt, and
// the caller then drops the movie.
std::optional<Dicom::BeamSpaceGeometry> readBeamGeometry(const Dicom::GEMSParams& simplex, int index) {
  const std::string prefix = "SimplexMovie #" + std::to_string(index);
  double depthStart = 0, depthEnd = 0, width = 0, elevationWidth = 0;
  if (!simplex.param("DepthEnd", depthEnd) || !simplex.param("DepthStart", depthStart)) {
    Log::error(kVividScanlineCategory, prefix + " does not contain DepthStart/End parameters, cannot load scanline data");
    return std::nullopt;
  }
  if (!simplex.param("Width", width)) {
    Log::error(kVividScanlineCategory, prefix + " does not contain Width parameter, cannot load scanline data");
    return std::nullopt;
  }
  if (!simplex.param("ElevationWidth", elevationWidth)) {
    Log::error(kVividScanlineCategory,
               prefix + " does not contain ElevationWidth parameter, cannot load scanline data");
    return std::nullopt;
  }
  return Dicom::BeamSpaceGeometry::fromParameters(simplex, width, elevationWidth, depthStart, depthEnd);
}

void attachImageInfo(DcmDataset& dataset, SharedImageSet& set) {
  Dicom::DatasetModuleList modules(dataset);
  const Dicom::CommonModule common(modules, Dicom::Module::UserOptional);
  common.load(*set.components().getOrCreate<ImageInfoDataComponent>());
}

/// The beam-space set of one simplex movie, or null (logged) when it holds no 3D data or
/// lacks parameters.
std::unique_ptr<SharedImageSet> loadBeamSpaceSet(Dicom::GEMSParams& simplex, int index, DcmDataset& dataset) {
  const std::unique_ptr<Dicom::SimplexMovieBuffer> buffer =
    Dicom::SimplexMovieBuffer::get(&simplex, Eigen::Vector3i::Zero());
  if (!buffer)
    return nullptr;
  // This test comes before the geometry is read, so a movie with a single plane is skipped with a
  // plain message instead of an error about missing parameters.
  if (buffer->gridSize().z() <= 1) {
    Log::log(1, kVividScanlineCategory,
             "SimplexMovie #" + std::to_string(index) + " does not contain 3D data, skipping");
    return nullptr;
  }
  const std::optional<Dicom::BeamSpaceGeometry> beams = readBeamGeometry(simplex, index);
  if (!beams)
    return nullptr;
  auto set = std::make_unique<SharedImageSet>();
  beams->attachTo(*set);
  // A null frame ends the loop. A buffer that yields no frame at all leaves the set empty, and the
  // size check below drops it.
  while (std::unique_ptr<MemImage> volume = buffer->nextFrame()) {
    // Reverses the order of the beams across the lateral angle, in place, before the volume is
    // shared.
    ImageProcessing::computeFlipped(*volume, 1);
    set->add(std::make_shared<SharedImage>(std::move(volume)));
  }
  if (set->size() == 0)
    return nullptr;
  set->properties().setParam("topDown", 1);
  set->setModality(DataModality::Ultrasound);
  attachImageInfo(dataset, *set);
  return set;
}

// The conversion works through a pointer to beamSpace, so the set has to stay alive until
// compute() is done. The result is null when the output holds no image; the caller logs that.
std::unique_ptr<SharedImageSet> scanConvert(SharedImageSet& beamSpace, Progress* progress) {
  ScanConversion3D conversion(&beamSpace);
  conversion.setProgress(progress);
  conversion.compute();
  OwningDataList output = conversion.takeOutput();
  return output.extractFirstImage(Data::Kind::Any, DataModality::None);
}

}  // namespace

GeVividScanlineVolumeDatasetHandler::GeVividScanlineVolumeDatasetHandler() {
  loadScreencapture.setLabel("Load Screencapture");
  loadScanlines.setLabel("Load Scanlines");
  loadCartesian.setLabel("Load Cartesian");
}

GeVividScanlineVolumeDatasetHandler::~GeVividScanlineVolumeDatasetHandler() = default;

std::string GeVividScanlineVolumeDatasetHandler::displayName() const {
  return "Ultrasound GE Vivid 3D";
}

bool GeVividScanlineVolumeDatasetHandler::hasGeVividVolumeData(const DcmDataset& dataset) {
  // The walk ends at the first simplex movie with a non-zero width. A missing parameter counts
  // like a zero one.
  return forEachSimplexMovie(dataset, [](const Dicom::GEMSParams& simplex, int) {
    double elevationWidth = 0;
    return simplex.param("ElevationWidth", elevationWidth) && elevationWidth != 0;
  });
}

std::pair<Dicom::DatasetHandler::Datasets, Dicom::DatasetHandler::Datasets>
GeVividScanlineVolumeDatasetHandler::selectDatasets(const Datasets& datasets) const {
  // With both outputs off loadFromDataset returns an empty list, so no data set may be claimed
  // here or it would be lost to the other loaders.
  if (!loadScanlines && !loadCartesian)
    return {datasets, {}};
  std::pair<Datasets, Datasets> split;
  for (const auto& dataset : datasets) {
    if (!dataset)
      continue;
    if (!hasGeVividVolumeData(*dataset)) {
      split.first.push_back(dataset);
      continue;
    }
    split.second.push_back(dataset);
    if (loadScreencapture)
      split.first.push_back(dataset);
  }
  return split;
}

std::vector<std::unique_ptr<SharedImageSet>> GeVividScanlineVolumeDatasetHandler::loadScanlineImages(
  DcmDataset& dataset, Progress*) const {
  std::vector<std::unique_ptr<SharedImageSet>> sets;
  if (!hasGeVividVolumeData(dataset)) {
    Log::error(kVividScanlineCategory, "Dataset does not contain GE Vivid scanline volume data");
    return sets;
  }
  // The callback returns false to keep the walk going, so a movie that cannot be loaded costs its
  // own set and the later ones are still read.
  forEachSimplexMovie(dataset, [&](Dicom::GEMSParams& simplex, int index) {
    if (auto set = loadBeamSpaceSet(simplex, index, dataset))
      sets.push_back(std::move(set));
    return false;
  });
  return sets;
}

OwningDataList GeVividScanlineVolumeDatasetHandler::loadFromDataset(DcmDataset& dataset, Dicom::ErrorRecorder*,
                                                                    Progress* progress) const {
  OwningDataList result;
  if (!loadScanlines && !loadCartesian)
    return result;
  // The task counts percent, so that the stages below can each fill their part of it.
  std::unique_ptr<ProgressTask> task = progress ? progress->addTask(100, "Loading dataset") : nullptr;
  // Beam-space loading fills the whole bar when nothing is converted, else the first half. With
  // two sets to convert, part is 0.5 / 2 = 0.25, and the conversions cover 0.5 to 0.75 and 0.75 to
  // 1.0.
  double done = loadScanlines && !loadCartesian ? 1.0 : 0.5;
  SubProgress beamSpaceProgress(task.get(), 0.0, done);
  std::vector<std::unique_ptr<SharedImageSet>> beamSpace = loadScanlineImages(dataset, &beamSpaceProgress);
  // Also keeps the division by the number of sets below from dividing by zero.
  if (beamSpace.empty())
    return result;

  std::vector<std::unique_ptr<SharedImageSet>> cartesian;
  if (loadCartesian) {
    const double part = 0.5 / static_cast<double>(beamSpace.size());
    for (const auto& set : beamSpace) {
      SubProgress conversionProgress(task.get(), done, done + part);
      done += part;
      // A failed conversion is logged and left out, so cartesian can be shorter than beamSpace;
      // the remaining sets still reach the result.
      if (auto converted = scanConvert(*set, &conversionProgress))
        cartesian.push_back(std::move(converted));
      else
        Log::warning(kVividScanlineCategory, "Could not create scanconverted volumes");
    }
  }
  // One copy of the tags (and the raw movies with them), shared by every set.
  const Dicom::TagStoreDataComponent tags(dataset);
  // Moves the sets into the result and leaves null pointers behind, so it must not run before the
  // conversions. A set that already has a tag store keeps it and gets no second one.
  const auto addWithTags = [&](std::vector<std::unique_ptr<SharedImageSet>>& sets) {
    for (auto& set : sets) {
      if (!set->components().get<Dicom::TagStoreDataComponent>())
        set->components().add(tags.clone());
      result.add(std::move(set));
    }
  };
  // Without this option the beam-space sets were just the input of the conversion and are freed on
  // return.
  if (loadScanlines)
    addWithTags(beamSpace);
  if (loadCartesian)
    addWithTags(cartesian);
  return result;
}

}  // namespace Velkaron::US
