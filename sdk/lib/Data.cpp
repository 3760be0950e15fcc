#include "sdk/lib/Data.h"

namespace Velkaron {

Data::Data(const Data& other) : SignalReceiver(other), m_name(other.m_name) {}

Data& Data::operator=(const Data& other) {
  if (this != &other)
    m_name = other.m_name;
  return *this;
}

Data::~Data() { emitDeleted(); }

void Data::emitDeleted() {
  if (m_deletedEmitted)
    return;
  m_deletedEmitted = true;
  signalDeleted.emitSignal(this);
}

void Data::setName(std::string name) { m_name = std::move(name); }

}  // namespace Velkaron
