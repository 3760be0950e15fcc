#include "app/datafiles/DataFiles.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/Log.h"
#include "sdk/core/NearestName.h"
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
  /// Throws, as `save` would before it writes, when a file of the type cannot hold `data` (a
  /// MetaImage file: one image of one frame); none where checkKinds says all.
  std::function<void(const DataList& data, const std::string& path)> checkData;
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

/// "2 meshes", "1 image set": a count of things named in the singular.
std::string counted(size_t count, std::string_view singular) {
  if (count == 1)
    return fmt::format("1 {}", singular);
  return fmt::format("{} {}{}", count, singular, singular.ends_with("sh") ? "es" : "s");
}

/// The kinds of an output in words, each with its count, in the order they first come: "a
/// volume", "2 image sets and a mesh"; "nothing" for none.
std::string kindsInWords(const std::vector<DataKind>& kinds) {
  std::vector<std::pair<DataKind, size_t>> counts;
  for (const DataKind kind : kinds) {
    const auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == kind; });
    if (it == counts.end())
      counts.emplace_back(kind, 1);
    else
      ++it->second;
  }
  std::vector<std::string> parts;
  for (const auto& [kind, count] : counts) {
    const std::string_view name = dataKindName(kind);
    const bool vowel = std::string_view("aeiou").find(name.front()) != std::string_view::npos;
    parts.push_back(count > 1 ? counted(count, name) : fmt::format("{} {}", vowel ? "an" : "a", name));
  }
  if (parts.empty())
    return "nothing";
  const std::string last = parts.back();
  parts.pop_back();
  return parts.empty() ? last : fmt::format("{} and {}", fmt::join(parts, ", "), last);
}

/// What an output of `kinds` holds of the item a file of one item takes (`item` "mesh"): "2
/// meshes", "no mesh: it holds a volume", "nothing".
std::string heldOf(const std::vector<DataKind>& kinds, size_t count, std::string_view item) {
  if (kinds.empty())
    return "nothing";
  if (count == 0)
    return fmt::format("no {}: it holds {}", item, kindsInWords(kinds));
  return counted(count, item);
}

/// A file of one item (`file` "a DICOM", `item` "image set") refuses an output of none or
/// several such items, saying what the output holds.
void requireOneItem(const std::vector<DataKind>& kinds, bool (*isOfKind)(DataKind), const std::string& path,
                    const char* file, const char* item) {
  const size_t count = countOf(kinds, isOfKind);
  if (count != 1)
    throw std::runtime_error(fmt::format("cannot write '{}': {} file holds one {}; the output holds {}", path, file,
                                         item, heldOf(kinds, count, item)));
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
    refuseMetaImage(path, "the output holds " + heldOf(kinds, sets, "image"));
  if (sets > 1)
    refuseMetaImage(path, "the output holds " + counted(sets, "image set"));
}

/// A MetaImage file holds one image: the output must hold exactly one image set of one
/// frame (other kinds of items, such as point sets, are left out with a warning). Several
/// images are refused rather than split over several files, so that nothing is written
/// under a name the user did not give.
void checkMetaImageData(const DataList& data, const std::string& path) {
  checkMetaImageKinds(kindsOf(data), path);
  const std::vector<SharedImageSet*> sets = data.getAll<SharedImageSet>();
  if (sets.front()->size() != 1)
    refuseMetaImage(path, fmt::format("the image set holds {} frames", sets.front()->size()));
}

void saveMetaImage(const DataList& data, const std::string& path, Progress* progress) {
  checkMetaImageData(data, path);
  const std::vector<SharedImageSet*> sets = data.getAll<SharedImageSet>();
  if (data.size() > 1)
    Log::warning("DataFiles", fmt::format("'{}': only the image is written, {} other output item(s) are not", path,
                                          data.size() - 1));
  MetaImageWriter(path).write(*sets.front(), 0, progress);
}

/// The one item of type T that a file of one item holds (`file` "a DICOM", `item` "image
/// set"): an output of none or several is refused; other kinds of items are left out with a
/// warning.
template <typename T>
T& onlyItemToWrite(const DataList& data, bool (*isOfKind)(DataKind), const std::string& path, const char* file,
                   const char* item) {
  requireOneItem(kindsOf(data), isOfKind, path, file, item);
  const std::vector<T*> items = data.getAll<T>();
  if (items.size() != 1)
    throw std::logic_error(fmt::format("'{}': the one {} of the output is not one item of its class", path, item));
  if (data.size() > 1)
    Log::warning("DataFiles", fmt::format("'{}': only the {} is written, {} other output item(s) are not", path, item,
                                          data.size() - 1));
  return *items.front();
}

/// A DICOM file holds one image set, of a kind some registered writer takes.
void checkDicomKinds(const std::vector<DataKind>& kinds, const std::string& path) {
  requireOneItem(kinds, isImageSetKind, path, "a DICOM", "image set");
  Dicom::Writer::checkKind(*std::find_if(kinds.begin(), kinds.end(), isImageSetKind), path);
}

/// A DICOM file holds one image set; which SOP class it is written under is up to the
/// registered writers (a plug-in's sweep writer, for example).
void saveDicom(const DataList& data, const std::string& path, Progress*) {
  Dicom::Writer::save(onlyItemToWrite<SharedImageSet>(data, isImageSetKind, path, "a DICOM", "image set"), path);
}

OwningDataList loadMesh(const std::string& path, Progress*) {
  OwningDataList items;
  items.add(MeshIO::readObj(path));
  return items;
}

void checkMeshKinds(const std::vector<DataKind>& kinds, const std::string& path) {
  requireOneItem(kinds, isMeshKind, path, "an OBJ", "mesh");
}

/// An OBJ file holds one mesh, for the same reason as a MetaImage file holds one image.
void saveMesh(const DataList& data, const std::string& path, Progress*) {
  MeshIO::writeObj(onlyItemToWrite<Mesh>(data, isMeshKind, path, "an OBJ", "mesh"), path);
}

const std::vector<FileFormat>& fileFormats() {
  static const std::vector<FileFormat> formats = {
    {VelkaronFile::kExtension,
     [](const std::string& path, Progress* progress) { return VelkaronFile(path).load(-1, progress); },
     [](const DataList& data, const std::string& path, Progress* progress) {
       VelkaronFile(path).save(data, progress);
     }},
    {MetaImageReader::kExtensionLocal, loadMetaImage, saveMetaImage, checkMetaImageKinds, checkMetaImageData},
    {MetaImageReader::kExtensionSeparate, loadMetaImage, saveMetaImage, checkMetaImageKinds, checkMetaImageData},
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

/// "'.nrrd'", "'.mah' (did you mean .mha?)" or "(no extension)", for the refusal of a type
/// that is not among `extensions`.
std::string describeExtension(const std::string& path, const std::vector<std::string>& extensions) {
  const std::string extension = extensionOf(path);
  return extension.empty() ? "(no extension)"
                           : "'" + extension + "'" + NearestName::didYouMean(extension, extensions);
}

/// The files of `folder` a reader of `path` may have meant: the names of its files of a type
/// that can be read. A folder of very many entries is looked through only so far: the hint is to
/// be cheap.
std::vector<std::string> readableFilesBeside(const std::filesystem::path& folder) {
  constexpr size_t kMaxEntries = 10000;
  std::vector<std::string> names;
  const std::vector<std::string> readable = readableExtensions();
  std::error_code error;
  size_t seen = 0;
  for (auto entry = std::filesystem::directory_iterator(folder.empty() ? "." : folder, error);
       !error && entry != std::filesystem::directory_iterator() && ++seen <= kMaxEntries; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (std::find(readable.begin(), readable.end(), extensionOf(name)) != readable.end())
      names.push_back(name);
  }
  return names;
}

/// Refuses a folder where a data file is read.
void refuseFolder(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
    throw std::runtime_error(fmt::format("cannot read '{}': it is a folder, not a data file", path));
}

/// Refuses a path where there is nothing to read: "no such file", with the readable file a slip
/// of the keys away ("(did you mean sweep.vkf?)").
void requireExisting(const std::string& path) {
  std::error_code error;
  if (std::filesystem::status(path, error).type() != std::filesystem::file_type::not_found)
    return;  // the reader of the type says what else keeps it from being read
  const std::filesystem::path given(path);
  const std::string meant = NearestName::suggestion(given.filename().string(), readableFilesBeside(given.parent_path()));
  const std::string meantPath = meant.empty() ? meant : (given.parent_path() / meant).string();
  throw std::runtime_error(fmt::format("cannot read '{}': no such file{}", path, NearestName::meantText(meantPath)));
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
  refuseFolder(path);
  requireExisting(path);
  const FileFormat* format = formatOf(path);
  if (!format || !format->load)
    throw std::runtime_error(fmt::format("cannot read '{}': unsupported input format {} (readable: {})", path,
                                         describeExtension(path, readableExtensions()),
                                         fmt::join(readableExtensions(), ", ")));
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
                                         describeExtension(path, writableExtensions()),
                                         fmt::join(writableExtensions(), ", ")));
}

void checkOutputKinds(const std::string& path, const std::vector<DataKind>& kinds) {
  checkOutputFormat(path);
  if (const FileFormat* format = formatOf(path); format->checkKinds)
    format->checkKinds(kinds, path);
}

void checkOutputData(const std::string& path, const DataList& data) {
  checkOutputFormat(path);
  const FileFormat* format = formatOf(path);
  if (format->checkData)
    format->checkData(data, path);
  else if (format->checkKinds)
    format->checkKinds(kindsOf(data), path);
}

std::vector<std::string> filesRead(const std::string& path) {
  std::vector<std::string> files{path};
  if (extensionOf(path) != MetaImageReader::kExtensionSeparate)
    return files;
  try {
    // The reader owns the header and its list of data files: it lives as long as the list is read.
    MetaImageReader reader(path);
    reader.setWarnsOfIgnoredKeys(false);  // loadDataFile says it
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
