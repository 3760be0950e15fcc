#pragma once

#include "sdk/lib/Data.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LibExport.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// An ordered list that owns its data items: how algorithms hand their outputs over.
class VELKARON_LIB_EXPORT OwningDataList {
public:
  OwningDataList() = default;
  OwningDataList(OwningDataList&&) noexcept = default;
  OwningDataList& operator=(OwningDataList&&) noexcept = default;

  /// Ignores a null item.
  void add(std::unique_ptr<Data> item);
  size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  /// Throws std::out_of_range for an index not below size().
  Data* operator[](size_t i) const;

  /// A non-owning view of the items, in order.
  DataList asDataList() const;
  /// Hands every item over; the list is empty afterwards.
  std::vector<std::unique_ptr<Data>> release();
  /// Hands item i over and removes it from the list; throws std::out_of_range for a bad index.
  std::unique_ptr<Data> take(size_t i);
  /// Hands over the first image set whose kind and modality match (Kind::Any and
  /// Modality::None match every set) and removes it from the list; null when there is none.
  std::unique_ptr<SharedImageSet> extractFirstImage(Data::Kind kind = Data::Kind::Any,
                                                    Data::Modality modality = Data::Modality::None);

private:
  std::vector<std::unique_ptr<Data>> m_items;
};

}  // namespace Velkaron
