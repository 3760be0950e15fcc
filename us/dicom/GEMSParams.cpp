/*
 * Reads one level of the private movie tree and steps down to the next. Parameter items carry a
 * numeric id; a dictionary translates it to a name, and the named items are kept for param() to
 * read on demand. The dictionary therefore has to be filled before getParameters() runs. A movie
 * group reads its own dictionary, while movies and simplex movies borrow that of their parent. The
 * object keeps pointers into the data set, which must outlive it, and owns the one child it is
 * currently visiting.
 */
#include "us/dicom/GEMSParams.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/ContainerWalk.h"
#include "sdk/dicom/Element.h"
#include "us/dicom/MovieTreeTags.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <cmath>
#include <limits>

namespace Velkaron::Dicom {

namespace {

constexpr const char* kMovieTreeCategory = "US.DicomGE";

// DCMTK's find functions are not const; the reader never changes the data set.
DcmItem* writable(const DcmItem* item) {
  return const_cast<DcmItem*>(item);
}

/// The id of a parameter item: its second element as a 64-bit float, truncated toward zero.
bool parameterId(DcmItem& item, int& id) {
  // Elements are counted from 0, so 1 is the second.
  DcmElement* element = item.getElement(1);
  Float64 value = 0;
  if (!element || element->getFloat64(value).bad() || !std::isfinite(value))
    return false;
  const double truncated = std::trunc(value);
  // Tested before the cast, since converting a double outside the range of int is undefined. 12.9
  // becomes 12, while 3000000000 is rejected.
  if (truncated < std::numeric_limits<int>::min() || truncated > std::numeric_limits<int>::max())
    return false;
  id = static_cast<int>(truncated);
  return true;
}

// Reads the third element with all its values as one text. The text appears only in the warning
// about unknown ids, but an item where it cannot be read is skipped.
bool parameterText(DcmItem& item, std::string& text) {
  DcmElement* element = item.getElement(2);
  OFString value;
  if (!element || element->getOFStringArray(value).bad())
    return false;
  text = value.c_str();
  return true;
}

}  // namespace

GEMSParams::GEMSParams(const DcmItem* item)
  : m_ownDictionary(std::make_unique<Dictionary>()), m_dictionary(m_ownDictionary.get()), m_item(item) {}

// Starts from an empty dictionary of its own. If the sequence is missing, the object stays usable
// but has no parameters, and param() returns false for every name.
GEMSParams::GEMSParams(const DcmItem* item, const DcmTagKey& parameters) : GEMSParams(item) {
  DcmSequenceOfItems* dictionary = nullptr;
  if (!m_item || writable(m_item)->findAndGetSequence(MovieTreeTags::kDictionary, dictionary).bad() || !dictionary)
    return;  // without a dictionary no parameter can be named
  readDictionary(*dictionary);
  getParameters(parameters);
}

// Borrows the dictionary by address, so the object that owns it, here an ancestor in the tree, has
// to live longer than this one.
GEMSParams::GEMSParams(const Dictionary& dictionary, const DcmItem* item, const DcmTagKey& parameters)
  : m_dictionary(&dictionary), m_item(item) {
  getParameters(parameters);
}

GEMSParams::~GEMSParams() = default;

void GEMSParams::readDictionary(DcmSequenceOfItems& dictionary) {
  for (DcmItem* entry : ContainerWalk::items(dictionary)) {
    Uint32 id = 0;
    OFString name;
    // An entry needs both an id and a name; when an id occurs twice, the later name replaces the
    // earlier one.
    if (entry->findAndGetUint32(MovieTreeTags::kDictionaryId, id).good() &&
        entry->findAndGetOFString(MovieTreeTags::kDictionaryName, name).good())
      (*m_ownDictionary)[static_cast<int>(id)] = name.c_str();
  }
}

void GEMSParams::getParameters(const DcmTagKey& parameters) {
  DcmSequenceOfItems* sequence = nullptr;
  if (!m_item || writable(m_item)->findAndGetSequence(parameters, sequence).bad() || !sequence)
    return;
  for (DcmItem* item : ContainerWalk::items(*sequence)) {
    int id = 0;
    std::string text;
    // Items that do not have exactly three elements, or whose id or text cannot be read, are
    // skipped without a message.
    if (item->card() != 3 || !parameterId(*item, id) || !parameterText(*item, text))
      continue;
    const auto entry = m_dictionary->find(id);
    if (entry == m_dictionary->end()) {
      Log::warning(kMovieTreeCategory, "Unknown parameter " + std::to_string(id) + ": " + text);
      continue;
    }
    // An id with an empty name is known but not kept, so it gives no warning either. When two
    // items map to the same name, the last one wins.
    if (!entry->second.empty())
      m_parameters[entry->second] = item;
  }
}

const DcmItem* GEMSParams::parameterItem(const std::string& name) const {
  const auto found = m_parameters.find(name);
  return found == m_parameters.end() ? nullptr : found->second;
}

// Assigns to the caller's variable only after the element has been read, so a default set
// beforehand survives a missing or unreadable parameter. BeamSpaceGeometry::fromParameters()
// depends on this for its tilts.
template <typename T>
bool GEMSParams::param(const std::string& name, const DcmTagKey& valueTag, T& value) const {
  const DcmItem* item = parameterItem(name);
  if (!item)
    return false;
  try {
    const Element<T> element(*writable(item), Tag{valueTag.getGroup(), valueTag.getElement()}, Optional, false);
    value = element.value();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The template is defined in this source file, so other files can link only against the types
// listed here; a new type needs its own line.
template bool GEMSParams::param<int>(const std::string&, const DcmTagKey&, int&) const;
template bool GEMSParams::param<double>(const std::string&, const DcmTagKey&, double&) const;
template bool GEMSParams::param<std::string>(const std::string&, const DcmTagKey&, std::string&) const;
template bool GEMSParams::param<std::vector<int>>(const std::string&, const DcmTagKey&, std::vector<int>&) const;
template bool GEMSParams::param<std::vector<double>>(const std::string&, const DcmTagKey&,
                                                     std::vector<double>&) const;

// Flags are stored as integers: 0 is false, and any other number, such as 2 or -1, is true.
bool GEMSParams::param(const std::string& name, bool& value) const {
  int number = 0;
  if (!param(name, MovieTreeTags::kBoolValue, number))
    return false;
  value = number != 0;
  return true;
}

bool GEMSParams::param(const std::string& name, double& value) const {
  return param(name, MovieTreeTags::kDoubleValue, value);
}

// The only level that passes true, so each group names its parameters from its own dictionary.
GEMSParams* GEMSParams::nextMovieGroup() {
  return nextChild(MovieTreeTags::kMovieGroups, MovieTreeTags::kMovieGroupParameters, true);
}

GEMSParams* GEMSParams::nextMovie() {
  return nextChild(MovieTreeTags::kMovies, MovieTreeTags::kMovieParameters, false);
}

GEMSParams* GEMSParams::nextSimplexMovie() {
  return nextChild(MovieTreeTags::kSimplexMovies, MovieTreeTags::kSimplexMovieParameters, false);
}

// Replaces the current child, so the pointer from the previous call is no longer valid, nor are
// the grandchildren reached through it. The index moves on with each call and is shared by the
// three public next functions, so one object should walk one kind of child. Past the last item the
// result is null.
GEMSParams* GEMSParams::nextChild(const DcmTagKey& children, const DcmTagKey& parameters, bool ownDictionary) {
  m_child.reset();
  ++m_childIndex;
  const std::vector<DcmItem*>& items = childItems(children);
  if (m_childIndex < 0 || static_cast<size_t>(m_childIndex) >= items.size())
    return nullptr;
  DcmItem* child = items[static_cast<size_t>(m_childIndex)];
  m_child = ownDictionary ? std::make_unique<GEMSParams>(child, parameters)
                          : std::make_unique<GEMSParams>(*m_dictionary, child, parameters);
  return m_child.get();
}

const std::vector<DcmItem*>& GEMSParams::childItems(const DcmTagKey& children) {
  // Packs group and element into one number as the key of the cache: (7FE1,0010) becomes
  // 0x7FE10010.
  const uint32_t tag = uint32_t(children.getGroup()) << 16 | children.getElement();
  // The list is rebuilt only when another tag is asked for, which also overwrites what an earlier
  // returned reference shows. A missing sequence is remembered as an empty list and not searched
  // for again.
  if (!m_childItems || m_childItemsTag != tag) {
    m_childItems.emplace();
    m_childItemsTag = tag;
    DcmSequenceOfItems* sequence = nullptr;
    if (m_item && writable(m_item)->findAndGetSequence(children, sequence).good() && sequence)
      *m_childItems = ContainerWalk::items(*sequence);
  }
  return *m_childItems;
}

std::vector<std::string> GEMSParams::parameterNames() const {
  std::vector<std::string> names;
  for (const auto& [name, item] : m_parameters)
    names.push_back(name);
  return names;
}

}  // namespace Velkaron::Dicom
