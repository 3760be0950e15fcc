#pragma once

#include "sdk/lib/Data.h"
#include "sdk/lib/LibExport.h"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// An ordered list of data items that it does not own (a selection, the inputs of an algorithm).
class VELKARON_LIB_EXPORT DataList {
public:
  DataList() = default;
  DataList(std::initializer_list<Data*> items);

  /// Appends the item; null is ignored.
  void add(Data* item);
  size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  /// Throws std::out_of_range for an index not below size().
  Data* operator[](size_t i) const;

  /// Whether the item is in the list.
  bool contains(const Data* item) const;
  /// The list without every occurrence of `item`, in list order.
  DataList without(const Data* item) const;

  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

  /// Every item that is a T (by dynamic_cast), in list order.
  template <typename T>
  std::vector<T*> getAll() const {
    std::vector<T*> out;
    for (Data* d : m_items)
      if (auto* t = dynamic_cast<T*>(d))
        out.push_back(t);
    return out;
  }
  /// The first item that is a T, or nullptr.
  template <typename T>
  T* getFirst() const {
    for (Data* d : m_items)
      if (auto* t = dynamic_cast<T*>(d))
        return t;
    return nullptr;
  }

  /// The image sets of the given kind and modality, in list order. Kind::Any and
  /// Modality::Any (0) match everything.
  std::vector<SharedImageSet*> getImages(Data::Kind kind = Data::Kind::Any,
                                         Data::Modality modality = Data::Modality::Any) const;
  /// The first of getImages(kind, modality), or nullptr.
  SharedImageSet* getImage(Data::Kind kind = Data::Kind::Any, Data::Modality modality = Data::Modality::Any) const;

private:
  std::vector<Data*> m_items;
};

}  // namespace Velkaron
