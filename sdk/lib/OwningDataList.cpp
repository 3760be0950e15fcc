/*
 * Keeps data items in order and passes them on, either as plain pointers that leave ownership here
 * or by moving them out. Extracting an image searches the list and then relies on take() to remove
 * the match.
 */
#include "sdk/lib/OwningDataList.h"

#include "sdk/lib/SharedImageSet.h"

#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {
void checkIndex(const char* operation, size_t i, size_t size) {
  if (i >= size)
    throw std::out_of_range(std::string("OwningDataList::") + operation + ": index " + std::to_string(i) +
                            " out of range (size " + std::to_string(size) + ")");
}
}  // namespace

void OwningDataList::add(std::unique_ptr<Data> item) {
  if (item)
    m_items.push_back(std::move(item));
}

Data* OwningDataList::operator[](size_t i) const {
  checkIndex("operator[]", i, m_items.size());
  return m_items[i].get();
}

DataList OwningDataList::asDataList() const {
  DataList list;
  // The view holds plain pointers, so it must not be used after an item is destroyed.
  for (const auto& item : m_items)
    list.add(item.get());
  return list;
}

std::vector<std::unique_ptr<Data>> OwningDataList::release() {
  std::vector<std::unique_ptr<Data>> out;
  out.swap(m_items);
  return out;
}

std::unique_ptr<Data> OwningDataList::take(size_t i) {
  checkIndex("take", i, m_items.size());
  // Moved out first, so that erase() drops just an empty pointer. Later items move down by one
  // index.
  std::unique_ptr<Data> item = std::move(m_items[i]);
  m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(i));
  return item;
}

std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(Data::Kind kind, Data::Modality modality) {
  for (size_t i = 0; i < m_items.size(); ++i) {
    const auto* set = dynamic_cast<const SharedImageSet*>(m_items[i].get());
    if (!set || (kind != Data::Kind::Any && set->kind() != kind) ||
        (modality != Data::Modality::None && set->modality() != modality))
      continue;
    // The list shifts here, which is harmless as the loop ends at once. The dynamic_cast above has
    // proved the type, so a static_cast is enough.
    std::unique_ptr<Data> item = take(i);
    return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(item.release()));
  }
  return nullptr;
}

}  // namespace Velkaron
