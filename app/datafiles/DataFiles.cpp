#include "app/datafiles/DataFiles.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/Log.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/Writer.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/MetaImageHeader.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

namespace Velkaron::App {

namespace {

/// A file type the host knows; a missing function means the type is not read (or written).
struct FileFormat {
  std::string extension;  ///< lower case, with the dot
  std::function<OwningDataList(const std::string& path, Progress* progress)> load;
  std::function<void(const DataList& data, const std::string& path, Progress* progress)> save;
  /// Throws, as `save` would, when a file of the type cannot hold items of these kinds; none
  /// where the type holds any.
  std::function<void(const std::vector<DataKind>& kinds, const std::string& path)> checkKinds;
};

std::vector<DataKind> kindsOf(const DataList& data) {
  std::vector<DataKind> kinds;
  for (const Data* item : data)
    kinds.push_back(item->kind());
  return kinds;
}

size_t countOf(const std::vector<DataKind>& kinds, bool (*isOfKind)(DataKind)) {
  return static_cast<size_t>(std::count_if(kinds.begin(), kinds.end(), isOfKind));
}

constexpr bool isMeshKind(DataKind kind) { return kind == DataKind::Mesh; }

/// A file of one item (`file` "a DICOM", `item` "image set") refuses an output of none or
/// several such items.
void requireOneItem(size_t count, const std::string& path, const char* file, const char* item) {
  if (count != 1)
    throw std::runtime_error(
      fmt::format("cannot write '{}': {} file holds one {}; the output holds {}", path, file, item, count));
}

OwningDataList loadMetaImage(const std::string& path, Progress* progress) {
  OwningDataList items;
  items.add(MetaImageReader::load(path, progress));
  return items;
}

[[noreturn]] void refuseMetaImage(const std::string& path, const std::string& why) {
  throw std::runtime_error(
    fmt::format("cannot write '{}': a MetaImage file holds one image; {} (write a .vkf file instead)", path, why));
}

/// A MetaImage file holds one image, so one image set (of one frame, which only the set tells).
void checkMetaImageKinds(const std::vector<DataKind>& kinds, const std::string& path) {
  const size_t sets = countOf(kinds, isImageSetKind);
  if (sets == 0)
    refuseMetaImage(path, "the output holds no image");
  if (sets > 1)
    refuseMetaImage(path, fmt::format("the output holds {} image sets", sets));
}

/// A MetaImage file holds one image: the output must hold exactly one image set of one
/// frame (other kinds of items, such as point sets, are left out with a warning). Several
/// images are refused rather than split over several files, so that nothing is written
/// under a name the user did not give.
void saveMetaImage(const DataList& data, const std::string& path, Progress* progress) {
  checkMetaImageKinds(kindsOf(data), path);
  const std::vector<SharedImageSet*> sets = data.getAll<SharedImageSet>();
  if (sets.front()->size() != 1)
    refuseMetaImage(path, fmt::format("the image set holds {} frames", sets.front()->size()));
  if (data.size() > 1)
    Log::warning("DataFiles", fmt::format("'{}': only the image is written, {} other output item(s) are not", path,
                                          data.size() - 1));
  MetaImageWriter(path).write(*sets.front(), 0, progress);
}

/// The one item of type T that a file of one item holds (`file` "a DICOM", `item` "image
/// set"): an output of none or several is refused; other kinds of items are left out with a
/// warning.
template <typename T>
T& onlyItemToWrite(const DataList& data, const std::string& path, const char* file, const char* item) {
  const std::vector<T*> items = data.getAll<T>();
  requireOneItem(items.size(), path, file, item);
  if (data.size() > 1)
    Log::warning("DataFiles", fmt::format("'{}': only the {} is written, {} other output item(s) are not", path, item,
                                          data.size() - 1));
  return *items.front();
}

/// A DICOM file holds one image set, of a kind some registered writer takes.
void checkDicomKinds(const std::vector<DataKind>& kinds, const std::string& path) {
  requireOneItem(countOf(kinds, isImageSetKind), path, "a DICOM", "image set");
  Dicom::Writer::checkKind(*std::find_if(kinds.begin(), kinds.end(), isImageSetKind), path);
}

/// A DICOM file holds one image set; which SOP class it is written under is up to the
/// registered writers (a plug-in's sweep writer, for example).
void saveDicom(const DataList& data, const std::string& path, Progress*) {
  Dicom::Writer::save(onlyItemToWrite<SharedImageSet>(data, path, "a DICOM", "image set"), path);
}

OwningDataList loadMesh(const std::string& path, Progress*) {
  OwningDataList items;
  items.add(MeshIO::readObj(path));
  return items;
}

void checkMeshKinds(const std::vector<DataKind>& kinds, const std::string& path) {
  requireOneItem(countOf(kinds, isMeshKind), path, "an OBJ", "mesh");
}

/// An OBJ file holds one mesh, for the same reason as a MetaImage file holds one image.
void saveMesh(const DataList& data, const std::string& path, Progress*) {
  MeshIO::writeObj(onlyItemToWrite<Mesh>(data, path, "an OBJ", "mesh"), path);
}

const std::vector<FileFormat>& fileFormats() {
  static const std::vector<FileFormat> formats = {
    {VelkaronFile::kExtension,
     [](const std::string& path, Progress* progress) { return VelkaronFile(path).load(-1, progress); },
     [](const DataList& data, const std::string& path, Progress* progress) {
       VelkaronFile(path).save(data, progress);
     }},
    {MetaImageReader::kExtensionLocal, loadMetaImage, saveMetaImage, checkMetaImageKinds},
    {MetaImageReader::kExtensionSeparate, loadMetaImage, saveMetaImage, checkMetaImageKinds},
    {".dcm", [](const std::string& path, Progress* progress) { return Dicom::Loader(progress).load(path); }, saveDicom,
     checkDicomKinds},
    {MeshIO::kExtension, loadMesh, saveMesh, checkMeshKinds},
  };
  return formats;
}

std::string extensionOf(const std::string& path) {
  return AsciiText::lower(std::filesystem::path(path).extension().string());
}

const FileFormat* formatOf(const std::string& path) {
  const std::string extension = extensionOf(path);
  for (const FileFormat& format : fileFormats())
    if (format.extension == extension)
      return &format;
  return nullptr;
}

/// The extensions of the formats that can be read (or written).
std::vector<std::string> extensions(bool forSaving) {
  std::vector<std::string> list;
  for (const FileFormat& format : fileFormats())
    if (forSaving ? bool(format.save) : bool(format.load))
      list.push_back(format.extension);
  return list;
}

std::string describeExtension(const std::string& path) {
  const std::string extension = extensionOf(path);
  return extension.empty() ? "(no extension)" : "'" + extension + "'";
}

/// Gives the items the file left unnamed the file's name ("liver" for liver.mha; "liver (2)"
/// and on for further items), so that lists show where they came from.
void nameAfterFile(OwningDataList& items, const std::string& path) {
  const std::string stem = std::filesystem::path(path).stem().string();
  int unnamed = 0;
  for (Data* item : items.asDataList())
    if (item->name().empty())
      item->setName(++unnamed == 1 ? stem : fmt::format("{} ({})", stem, unnamed));
}

}  // namespace

OwningDataList loadDataFile(const std::string& path, Progress* progress) {
  const FileFormat* format = formatOf(path);
  if (!format || !format->load)
    throw std::runtime_error(fmt::format("cannot read '{}': unsupported input format {} (readable: {})", path,
                                         describeExtension(path), fmt::join(readableExtensions(), ", ")));
  OwningDataList items = format->load(path, progress);
  nameAfterFile(items, path);
  // Files written elsewhere (DICOM, MetaImage, older native files) may carry no selection;
  // what is loaded is handed on as an algorithm's output is.
  SharedImageSet::completeSelections(items.asDataList());
  return items;
}

void checkOutputFormat(const std::string& path) {
  const FileFormat* format = formatOf(path);
  if (!format || !format->save)
    throw std::runtime_error(fmt::format("cannot write '{}': unsupported output format {} (writable: {})", path,
                                         describeExtension(path), fmt::join(writableExtensions(), ", ")));
}

void checkOutputKinds(const std::string& path, const std::vector<DataKind>& kinds) {
  checkOutputFormat(path);
  if (const FileFormat* format = formatOf(path); format->checkKinds)
    format->checkKinds(kinds, path);
}

std::vector<std::string> filesRead(const std::string& path) {
  std::vector<std::string> files{path};
  if (extensionOf(path) != MetaImageReader::kExtensionSeparate)
    return files;
  try {
    // The reader owns the header and its list of data files: it lives as long as the list is read.
    MetaImageReader reader(path);
    const MetaImageHeader::DataFile& data = reader.header().dataFile();
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // Loading stops at the first data file that is missing, and a header of a few bytes may
    // number two billion of them: the list ends there too.
    for (size_t i = 0; i < data.fileCount(); ++i) {
      std::string file = (folder / data.fileName(i)).string();
      std::error_code error;
      if (!std::filesystem::exists(file, error))
        break;
      files.push_back(std::move(file));
    }
  } catch (const std::exception&) {
    // loadDataFile says what is wrong with the header
  }
  return files;
}

std::vector<OutputGate::Target> filesWritten(const std::string& path, const std::string& namedBy) {
  std::vector<OutputGate::Target> files;
  if (extensionOf(path) == MetaImageReader::kExtensionSeparate) {
    // A data-file name the header cannot hold is refused with the other targets, before the work.
    const MetaImageWriter writer(path);
    files.push_back({writer.dataFilePath(), fmt::format("{}, as the data file of '{}'", namedBy, path), false,
                     writer.dataFileNameProblem().value_or("")});
  }
  files.push_back({path, namedBy});
  return files;
}

void saveDataFile(const DataList& data, const std::string& path, Progress* progress) {
  checkOutputFormat(path);
  formatOf(path)->save(data, path, progress);
}

std::vector<std::string> readableExtensions() { return extensions(false); }

std::vector<std::string> writableExtensions() { return extensions(true); }

}  // namespace Velkaron::App
