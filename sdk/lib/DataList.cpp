/*
 * Collects Data pointers in the order added and selects image sets from them by kind and modality.
 * Null never enters through add, the path that the constructor and without use too, so the loops
 * need no null check.
 */
#include "sdk/lib/DataList.h"

#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Velkaron {

DataList::DataList(std::initializer_list<Data*> items) {
  for (Data* d : items)
    add(d);
}

void DataList::add(Data* item) {
  if (item)
    m_items.push_back(item);
}

Data* DataList::operator[](size_t i) const {
  if (i >= m_items.size())
    throw std::out_of_range("DataList::operator[]: index " + std::to_string(i) + " out of range (size " +
                            std::to_string(m_items.size()) + ")");
  return m_items[i];
}

bool DataList::contains(const Data* item) const {
  return std::find(m_items.begin(), m_items.end(), item) != m_items.end();
}

DataList DataList::without(const Data* item) const {
  DataList rest;
  // Drops each occurrence, as add lets the same item in twice.
  for (Data* d : m_items)
    if (d != item)
      rest.add(d);
  return rest;
}

std::vector<SharedImageSet*> DataList::getImages(Data::Kind kind, Data::Modality modality) const {
  std::vector<SharedImageSet*> out;
  for (Data* d : m_items) {
    auto* set = dynamic_cast<SharedImageSet*>(d);
    if (!set)
      continue;
    if (kind != Data::Kind::Any && set->kind() != kind)
      continue;
    // None and Any are both 0, so asking for None filters nothing either.
    if (modality != Data::Modality::Any && set->modality() != modality)
      continue;
    out.push_back(set);
  }
  return out;
}

SharedImageSet* DataList::getImage(Data::Kind kind, Data::Modality modality) const {
  // The first match in list order wins.
  auto all = getImages(kind, modality);
  return all.empty() ? nullptr : all.front();
}

}  // namespace Velkaron
