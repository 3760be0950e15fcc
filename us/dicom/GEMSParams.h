#pragma once

#include "us/UsExport.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DcmItem;
class DcmSequenceOfItems;
class DcmTagKey;

namespace Velkaron::Dicom {

/// Reader of the movie tree that some ultrasound systems store in the private group 7FE1: movie
/// groups (7FE1,1001), their movies (7FE1,1010) and the movies' simplex movies (7FE1,1020),
/// each an item with a sequence of named, typed parameters. One object is one node of the
/// tree; the data set must outlive it.
///
/// A parameter item holds exactly three elements: the private creator, the parameter id (read
/// as a 64-bit float, truncated toward zero) and the value, whose tag says its type (for
/// example (7FE1,1052) FD for a double, (7FE1,1057) LT for text). Names come from the
/// dictionary (7FE1,1070) of the movie group, which its movies and simplex movies share.
///
/// Walk: root, nextMovieGroup() on the root, nextMovie() on a group, nextSimplexMovie() on a
/// movie; a child stays valid until the next step on the same parent. Warnings go to category
/// "US.DicomGE".
class VELKARON_US_EXPORT GEMSParams {
public:
  using Dictionary = std::map<int, std::string>;

  /// The root over a data set: no dictionary entries, no parameters.
  explicit GEMSParams(const DcmItem* item);
  /// A movie group: its own dictionary from the item's (7FE1,1070), then its parameters from
  /// the sequence `parameters` (none at all when the item has no dictionary).
  GEMSParams(const DcmItem* item, const DcmTagKey& parameters);
  /// A movie or simplex movie: borrows the parent's dictionary (which must outlive it).
  GEMSParams(const Dictionary& dictionary, const DcmItem* item, const DcmTagKey& parameters);
  ~GEMSParams();
  GEMSParams(const GEMSParams&) = delete;
  GEMSParams& operator=(const GEMSParams&) = delete;

  /// Fills the parameter map from the sequence `parameters` of the node's item: items of
  /// exactly three elements whose id is in the dictionary and whose name is not empty; an
  /// unknown id is logged ("Unknown parameter <id>: <value>") and skipped; a later item of a
  /// name replaces an earlier one.
  void getParameters(const DcmTagKey& parameters);

  /// A boolean parameter, (7FE1,1049) UL, non-zero is true.
  bool param(const std::string& name, bool& value) const;
  /// A floating-point parameter, (7FE1,1052) FD.
  bool param(const std::string& name, double& value) const;
  /// The value element `valueTag` of the parameter's item read as T (int, double,
  /// std::string, std::vector<int>, std::vector<double>). False, and `value` unchanged, when
  /// the parameter is missing or its value cannot be read as T.
  template <typename T>
  bool param(const std::string& name, const DcmTagKey& valueTag, T& value) const;

  GEMSParams* nextMovieGroup();
  GEMSParams* nextMovie();
  GEMSParams* nextSimplexMovie();
  /// The step behind the three: destroys the current child, moves the cursor on (also when
  /// the step fails) and builds the child over item number cursor of `children`, with its
  /// parameters from `parameters` and its own dictionary or this node's. Null when there is
  /// no such item.
  GEMSParams* nextChild(const DcmTagKey& children, const DcmTagKey& parameters, bool ownDictionary);

  /// The 0-based index of the child the last step asked for (-1 before the first step).
  int childIndex() const { return m_childIndex; }
  const DcmItem* item() const { return m_item; }
  const Dictionary& dictionary() const { return *m_dictionary; }
  /// The names of the parameters found, sorted.
  std::vector<std::string> parameterNames() const;

private:
  void readDictionary(DcmSequenceOfItems& dictionary);
  const DcmItem* parameterItem(const std::string& name) const;
  /// The items of the sequence `children` of the node's item, found once per sequence tag.
  const std::vector<DcmItem*>& childItems(const DcmTagKey& children);

  std::unique_ptr<Dictionary> m_ownDictionary;
  const Dictionary* m_dictionary = nullptr;
  std::map<std::string, const DcmItem*> m_parameters;
  const DcmItem* m_item = nullptr;
  std::unique_ptr<GEMSParams> m_child;
  int m_childIndex = -1;
  std::optional<std::vector<DcmItem*>> m_childItems;
  uint32_t m_childItemsTag = 0;  ///< group << 16 | element of the sequence m_childItems holds
};

extern template bool GEMSParams::param<int>(const std::string&, const DcmTagKey&, int&) const;
extern template bool GEMSParams::param<double>(const std::string&, const DcmTagKey&, double&) const;
extern template bool GEMSParams::param<std::string>(const std::string&, const DcmTagKey&, std::string&) const;
extern template bool GEMSParams::param<std::vector<int>>(const std::string&, const DcmTagKey&,
                                                         std::vector<int>&) const;
extern template bool GEMSParams::param<std::vector<double>>(const std::string&, const DcmTagKey&,
                                                            std::vector<double>&) const;

}  // namespace Velkaron::Dicom
