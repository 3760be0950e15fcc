#include "sdk/dicom/Loader.h"

#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/dicom/DatasetPrescan.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/DcmtkSetup.h"
#include "sdk/dicom/Extension.h"
#include "sdk/dicom/IOD.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/PerFrameGroups.h"
#include "sdk/dicom/SplicedFileStream.h"
#include "sdk/dicom/SourceInfoComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <memory>
#include <stdexcept>

namespace Velkaron::Dicom {

namespace DicomLoading {

std::string lastErrorText(const ErrorRecorder& errors, const std::string& fallback) {
  return errors.hasErrors() ? errors.errors().back().toString() : fallback;
}

/// Frames with poses: a tracked set gets them as one tracking sequence (with the frame times
/// when every frame has one), any other set as the frames' own poses.
void placeFrames(SharedImageSet& set, const std::vector<FrameDescriptor>& frames) {
  const bool anyPose = std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.poseValid; });
  if (!anyPose)
    return;
  if (auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&set)) {
    auto tracking = std::make_unique<TrackingSequence>("DICOM frame positions");
    for (const FrameDescriptor& frame : frames)
      tracking->add(frame.poseValid ? frame.pose : Eigen::Matrix4d::Identity(),
                    frame.timeValid ? frame.time : TrackingSequence::kNotGiven, frame.poseValid ? 1.0 : 0.0);
    tracked->addTracking(std::move(tracking));
    return;
  }
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].poseValid)
      set.get(static_cast<int>(i))->setMatrix(frames[i].pose);
}

/// Where `frames` (all with poses) advance per frame along the first frame's normal: the
/// signed distance, or none when they are no stack of parallel, evenly spaced frames.
std::optional<double> stackStep(const std::vector<FrameDescriptor>& frames) {
  constexpr double kTolerance = 1e-6;
  const Eigen::Matrix3d rotation = frames[0].pose.topLeftCorner<3, 3>();
  const Eigen::Vector3d normal = rotation.col(2).normalized();
  const Eigen::Vector3d step = frames[1].pose.topRightCorner<3, 1>() - frames[0].pose.topRightCorner<3, 1>();
  const double distance = step.dot(normal);
  if (std::abs(distance) < kTolerance || (step - distance * normal).norm() > kTolerance * std::abs(distance))
    return std::nullopt;
  for (size_t i = 1; i < frames.size(); ++i) {
    const Eigen::Vector3d expected = frames[0].pose.topRightCorner<3, 1>() + static_cast<double>(i) * step;
    if (!frames[i].poseValid || !frames[i].pose.topLeftCorner<3, 3>().isApprox(rotation, kTolerance) ||
        (frames[i].pose.topRightCorner<3, 1>() - expected).norm() > kTolerance * std::abs(distance) * frames.size())
      return std::nullopt;
  }
  return distance;
}

/// One 3D image of the frames of `set` when they form a stack (see Loader), else null. Slices
/// run along the first frame's normal, so a stack that advances against it is reversed.
std::shared_ptr<SharedImage> stackedVolume(const SharedImageSet& set, const std::vector<FrameDescriptor>& frames) {
  if (frames.size() < 2 || !frames[0].poseValid)
    return nullptr;
  const ImageDescriptor layout = set.descriptor(0);
  for (int i = 0; i < set.size(); ++i)
    if (set.descriptor(i).slices() != 1 || set.descriptor(i).dimensions() != layout.dimensions() ||
        set.descriptor(i).pixelType() != layout.pixelType() || set.descriptor(i).channels() != layout.channels())
      return nullptr;
  const std::optional<double> step = stackStep(frames);
  if (!step)
    return nullptr;
  const int n = set.size();
  ImageDescriptor volumeLayout = layout;
  volumeLayout.setDimensions({layout.width(), layout.height(), n});
  volumeLayout.setSpacing({layout.spacing().x(), layout.spacing().y(), std::abs(*step)}, layout.isMetric());
  std::unique_ptr<MemImage> volume = MemImage::create(volumeLayout);
  const size_t sliceBytes = layout.byteSize();
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  for (int k = 0; k < n; ++k) {
    const int frame = *step > 0 ? k : n - 1 - k;
    std::memcpy(static_cast<std::byte*>(volume->data()) + static_cast<size_t>(k) * sliceBytes,
                set.get(frame)->mem()->data(), sliceBytes);
    centre += frames[static_cast<size_t>(k)].pose.topRightCorner<3, 1>();
  }
  Eigen::Matrix4d pose = frames[0].pose;
  pose.topRightCorner<3, 1>() = centre / n;
  auto image = std::make_shared<SharedImage>(std::move(volume));
  image->setMatrix(pose);
  return image;
}

/// Replaces the frames of `set` by their stacked volume, which carries its own pose; logs and
/// keeps them (false) when they are no stack.
bool stackFrames(SharedImageSet& set, const std::vector<FrameDescriptor>& frames, const std::string& path) {
  std::shared_ptr<SharedImage> volume = stackedVolume(set, frames);
  if (!volume) {
    Log::warning("DICOM", fmt::format("'{}': the {} frames are no evenly spaced stack of parallel images and stay "
                                      "frames",
                                      path, frames.size()));
    return false;
  }
  const DataComponentList firstFrameComponents = set.elementwiseComponents(0);
  set.clear();
  set.add(std::move(volume));
  set.elementwiseComponents(0) = firstFrameComponents;
  return true;
}

std::string setName(DcmDataset& dataset, const std::string& path) {
  OFString description;
  if (dataset.findAndGetOFStringArray(DCM_SeriesDescription, description).good() && !description.empty())
    return description.c_str();
  return std::filesystem::path(path).stem().string();
}

std::shared_ptr<DcmDataset> readFrom(DcmFileFormat& file, OFCondition status, const std::string& name) {
  if (status.bad())
    throw std::runtime_error(fmt::format("cannot load DICOM file '{}': {}", name, status.text()));
  // The data set leaves the file object with its transfer syntax, which the decoders need.
  std::shared_ptr<DcmDataset> dataset(file.getAndRemoveDataset());
  if (!dataset)
    throw std::runtime_error(fmt::format("cannot load DICOM file '{}': it holds no data set", name));
  return dataset;
}

/// How readChecked reads a file.
enum class Reading {
  /// Large values on demand, from the file.
  OnDemand,
  /// Every value at once (for a temporary file that goes afterwards).
  Whole,
  /// On demand, the Per-frame Functional Groups Sequence left in the file (see
  /// PerFrameGroups) rather than parsed by DCMTK.
  PerFrameGroupsInFile,
};

/// The data set of the file at `path` without the bytes [begin, end), read by DCMTK as it
/// reads a file (large values on demand).
std::shared_ptr<DcmDataset> readWithout(const std::string& path, const std::string& name, uint64_t begin,
                                        uint64_t end) {
  SplicedFileStream stream(path, begin, end);
  DcmFileFormat file;
  OFCondition status = stream.status();
  if (status.good()) {
    file.setReadMode(ERM_autoDetect);
    file.transferInit();
    status = file.read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
    file.transferEnd();
  }
  return readFrom(file, status, name);
}

/// Reads the file at `path` with DCMTK once DatasetPrescan let it pass.
std::shared_ptr<DcmDataset> readChecked(const std::string& path, const std::string& name, Reading reading) {
  std::optional<DatasetPrescan::SequenceSpan> groups;
  try {
    groups = DatasetPrescan::perFrameGroups(path);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(fmt::format("cannot load DICOM file '{}': {}", name, error.what()));
  }
  if (reading == Reading::PerFrameGroupsInFile && groups) {
    std::shared_ptr<DcmDataset> dataset = readWithout(path, name, groups->begin, groups->end);
    try {
      PerFrameGroups::keepInFile(*dataset, path, *groups);
    } catch (const std::runtime_error& error) {
      throw std::runtime_error(fmt::format("cannot load DICOM file '{}': {}", name, error.what()));
    }
    return dataset;
  }
  DcmFileFormat file;
  // Without a file meta header the data set is read as it comes (a "raw" data set file).
  OFCondition status = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect);
  if (status.good() && reading == Reading::Whole)
    status = file.loadAllDataIntoMemory();
  return readFrom(file, status, name);
}

/// Refuses images whose spacing no image can have (ImageDescriptor::spacingProblem), as every
/// reader of image files does: a pixel spacing or slice step of 1e308 gives an extent and
/// poses that are not finite.
void requireStorableSpacings(const OwningDataList& items) {
  for (size_t k = 0; k < items.size(); ++k)
    if (const auto* set = dynamic_cast<const SharedImageSet*>(items[k]))
      for (int i = 0; i < set->size(); ++i)
        if (const std::string problem = set->descriptor(i).spacingProblem(); !problem.empty())
          throw std::runtime_error(fmt::format("image set '{}', frame {}: {}", set->name(), i, problem));
}

/// readFile's checks of the path itself.
void checkPath(const std::string& path) {
  if (const std::optional<std::string> problem = InputFile::problem(path))
    throw std::runtime_error(fmt::format("cannot load DICOM file '{}': it {}", path, *problem));
  if (!std::filesystem::exists(path))
    throw std::runtime_error(fmt::format("cannot load DICOM file '{}': no such file", path));
}

}  // namespace DicomLoading

Loader::Loader(Progress* progress) : m_progress(progress) {}

Loader::~Loader() = default;

std::shared_ptr<DcmDataset> Loader::readFile(const std::string& path) {
  DcmtkSetup::ensure();
  DicomLoading::checkPath(path);
  return DicomLoading::readChecked(path, path, DicomLoading::Reading::OnDemand);
}

std::shared_ptr<DcmDataset> Loader::readBytes(const void* bytes, size_t size, const std::string& name) {
  DcmtkSetup::ensure();
  // Read from memory, DCMTK allocates whatever an element's length claims before it finds the
  // data short. From a file it first checks each large value against the file, so the bytes go
  // through a temporary file, and everything is loaded before that file goes.
  std::string temporary = (std::filesystem::temp_directory_path() / "velkaron-dicom-XXXXXX").string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot load DICOM data '{}': no temporary file", name));
  const std::unique_ptr<std::string, void (*)(std::string*)> removal(&temporary, [](std::string* path) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  });
  const auto* data = static_cast<const char*>(bytes);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0)
      break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  if (written != size)
    throw std::runtime_error(fmt::format("cannot load DICOM data '{}': the temporary file cannot be written", name));
  return DicomLoading::readChecked(temporary, name, DicomLoading::Reading::Whole);
}

OwningDataList Loader::load(const std::string& path) {
  DcmtkSetup::ensure();
  DicomLoading::checkPath(path);
  return loadDatasets({DicomLoading::readChecked(path, path, DicomLoading::Reading::PerFrameGroupsInFile)}, path,
                      true);
}

OwningDataList Loader::loadDatasets(std::vector<std::shared_ptr<DcmDataset>> datasets, const std::string& path) {
  return loadDatasets(std::move(datasets), path, false);
}

OwningDataList Loader::loadDatasets(std::vector<std::shared_ptr<DcmDataset>> datasets, const std::string& path,
                                    bool ownDatasets) {
  DcmtkSetup::ensure();
  m_errors.clearErrors();
  OwningDataList out;
  try {
    for (const auto& handler : IOD_Registry::createDatasetHandlers()) {
      auto [rest, mine] = handler->selectDatasets(datasets);
      for (const auto& dataset : mine)
        for (auto& item : handler->loadFromDataset(*dataset, &m_errors, m_progress).release())
          out.add(std::move(item));
      datasets = std::move(rest);
    }
    for (const auto& dataset : datasets)
      if (dataset) {
        loadDataset(dataset, path, out, ownDatasets);
        if (ownDatasets)
          dataset->findAndDeleteElement(DCM_PixelData);  // now only the tag store's
      }
    DicomLoading::requireStorableSpacings(out);
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("cannot load DICOM file '{}': {}", path, error.what()));
  }
  for (const Error& error : m_errors.errors())
    Log::warning("DICOM", fmt::format("'{}': {}", path, error.toString()));
  return out;
}

void Loader::loadDataset(const std::shared_ptr<DcmDataset>& datasetPointer, const std::string& path,
                         OwningDataList& out, bool ownDataset) {
  using namespace DicomLoading;
  DcmDataset& dataset = *datasetPointer;
  const std::unique_ptr<IOD> iod = IOD_Registry::createIOD(dataset, path);
  iod->setParentRecorder(&m_errors);
  const std::vector<std::vector<FrameDescriptor>> groups = iod->sortAndGroupFrames(iod->loadFrames());

  std::vector<std::unique_ptr<Extension>> extensions = IOD_Registry::createExtensions();
  for (const auto& extension : extensions)
    extension->registerErrorHandler([this](const Error& error) { m_errors.registerError(error); });

  DatasetModuleList common(dataset, &m_errors);
  const CommonModule commonModule(common, Module::Mandatory);
  const Element<DataModality> modality(common, {0x0008, 0x0060}, Optional, false);
  const auto origin = std::make_shared<const SourceInfoComponent::Origin>(SourceInfoComponent::Origin{
    path, Element<std::string>(dataset, {0x0008, 0x0018}, Optional, false).value("")});

  // One copy of the data set's tags, shared by the sets of all groups.
  std::unique_ptr<TagStoreDataComponent> tags;
  for (const std::vector<FrameDescriptor>& group : groups) {
    std::unique_ptr<SharedImageSet> set = IOD_Registry::createContainer(dataset, path);
    if (!set)
      set = std::make_unique<SharedImageSet>();
    set->setName(setName(dataset, path));
    set->setModality(modality.value(DataModality::None));
    set->reserve(set->size() + static_cast<int>(group.size()));
    for (size_t i = 0; i < group.size(); ++i) {
      const FrameDescriptor& frame = group[i];
      std::unique_ptr<MemImage> image = MemImage::create(frame.imageDescriptor);
      if (!iod->loadFrameData(frame, *image, static_cast<int>(i)))
        throw std::runtime_error(lastErrorText(*iod, fmt::format("frame {} cannot be read", frame.frameNumber)));
      set->add(std::make_shared<SharedImage>(std::move(image)));
      const int index = set->size() - 1;
      if (frame.timeValid)
        set->setTimestamp(frame.time, index);
      set->elementwiseComponents(index).add(std::make_unique<SourceInfoComponent>(origin, frame.frameNumber));
    }
    // A stacked volume carries its own pose. The frames' poses would give a tracked set a
    // tracking sequence of poses no frame has any more (which places the volume at the first
    // frame when the set looks poses up by time).
    const bool stacked = iod->groupsAreVolumes() && group.size() > 1 && stackFrames(*set, group, path);
    if (!stacked)
      placeFrames(*set, group);
    commonModule.load(*set->components().getOrCreate<ImageInfoDataComponent>());
    if (!tags)
      tags = ownDataset ? TagStoreDataComponent::keeping(datasetPointer)
                        : std::make_unique<TagStoreDataComponent>(dataset);
    set->components().add(tags->clone());

    std::vector<std::unique_ptr<SharedImageSet>> madeByExtensions;
    for (const auto& extension : extensions)
      for (const FrameDescriptor& frame : group)
        for (auto& made : extension->load(frame, *set))
          madeByExtensions.push_back(std::move(made));
    out.add(std::move(set));
    for (auto& made : madeByExtensions)
      out.add(std::move(made));
  }
}

}  // namespace Velkaron::Dicom
