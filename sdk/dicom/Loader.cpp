#include "sdk/dicom/Loader.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/DcmtkSetup.h"
#include "sdk/dicom/Extension.h"
#include "sdk/dicom/IOD.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/SourceInfoComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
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

}  // namespace DicomLoading

Loader::Loader(Progress* progress) : m_progress(progress) {}

Loader::~Loader() = default;

std::shared_ptr<DcmDataset> Loader::readFile(const std::string& path) {
  DcmtkSetup::ensure();
  if (!std::filesystem::is_regular_file(path))
    throw std::runtime_error(fmt::format("cannot load DICOM file '{}': no such file", path));
  DcmFileFormat file;
  // Without a file meta header the data set is read as it comes (a "raw" data set file).
  const OFCondition status = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect);
  return DicomLoading::readFrom(file, status, path);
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
  DcmFileFormat file;
  OFCondition status = file.loadFile(temporary.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect);
  if (status.good())
    status = file.loadAllDataIntoMemory();
  return DicomLoading::readFrom(file, status, name);
}

OwningDataList Loader::load(const std::string& path) {
  return loadDatasets({readFile(path)}, path);
}

OwningDataList Loader::loadDatasets(std::vector<std::shared_ptr<DcmDataset>> datasets, const std::string& path) {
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
      if (dataset)
        loadDataset(*dataset, path, out);
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("cannot load DICOM file '{}': {}", path, error.what()));
  }
  for (const Error& error : m_errors.errors())
    Log::warning("DICOM", fmt::format("'{}': {}", path, error.toString()));
  return out;
}

void Loader::loadDataset(DcmDataset& dataset, const std::string& path, OwningDataList& out) {
  using namespace DicomLoading;
  const std::unique_ptr<IOD> iod = IOD_Registry::createIOD(dataset, path);
  iod->setParentRecorder(&m_errors);
  const std::vector<std::vector<FrameDescriptor>> groups = iod->sortAndGroupFrames(iod->loadFrames());

  std::vector<std::unique_ptr<Extension>> extensions = IOD_Registry::createExtensions();
  for (const auto& extension : extensions)
    extension->registerErrorHandler([this](const Error& error) { m_errors.registerError(error); });

  DatasetModuleList common(dataset, &m_errors);
  const CommonModule commonModule(common, Module::Mandatory);
  const Element<DataModality> modality(common, {0x0008, 0x0060}, Optional, false);
  const std::string sopInstance = Element<std::string>(dataset, {0x0008, 0x0018}, Optional, false).value("");

  for (const std::vector<FrameDescriptor>& group : groups) {
    std::unique_ptr<SharedImageSet> set = IOD_Registry::createContainer(dataset, path);
    if (!set)
      set = std::make_unique<SharedImageSet>();
    set->setName(setName(dataset, path));
    set->setModality(modality.value(DataModality::None));
    for (size_t i = 0; i < group.size(); ++i) {
      const FrameDescriptor& frame = group[i];
      std::unique_ptr<MemImage> image = MemImage::create(frame.imageDescriptor);
      if (!iod->loadFrameData(frame, *image, static_cast<int>(i)))
        throw std::runtime_error(lastErrorText(*iod, fmt::format("frame {} cannot be read", frame.frameNumber)));
      set->add(std::make_shared<SharedImage>(std::move(image)));
      const int index = set->size() - 1;
      if (frame.timeValid)
        set->setTimestamp(frame.time, index);
      set->elementwiseComponents(index).add(std::make_unique<SourceInfoComponent>(path, frame.frameNumber, sopInstance));
    }
    placeFrames(*set, group);
    commonModule.load(*set->components().getOrCreate<ImageInfoDataComponent>());
    set->components().add(std::make_unique<TagStoreDataComponent>(
      std::vector<std::shared_ptr<DcmDataset>>{std::shared_ptr<DcmDataset>(&dataset, [](DcmDataset*) {})}));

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
