/*
 * Holds a data item's name and placement and tells receivers when it moves or is destroyed.
 */
#include "sdk/lib/Data.h"

namespace Velkaron {

Data::Data(const Data& other) : SignalReceiver(other), m_name(other.m_name), m_matrix(other.m_matrix) {}

Data& Data::operator=(const Data& other) {
  if (this != &other) {
    m_name = other.m_name;
    m_matrix = other.m_matrix;
  }
  return *this;
}

Data::~Data() { emitDeleted(); }

void Data::emitDeleted() {
  if (m_deletedEmitted)
    return;
  // Set before emitting, so a receiver that leads back here cannot cause a second signal.
  m_deletedEmitted = true;
  signalDeleted.emitSignal(this);
}

void Data::setName(std::string name) { m_name = std::move(name); }

void Data::setWorldMatrix(const Eigen::Matrix4d& matrix) {
  m_matrix = matrix;
  signalTransformationChanged.emitSignal(this);
}

}  // namespace Velkaron
