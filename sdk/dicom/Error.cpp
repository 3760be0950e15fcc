/*
 * Formats tags and errors as text; an error whose tag equals the default (0000,0000) shows its
 * message alone.
 */
#include "sdk/dicom/Error.h"

#include <fmt/format.h>

namespace Velkaron::Dicom {

std::string Tag::toString() const {
  return fmt::format("({:04X},{:04X})", group, element);
}

std::string Error::toString() const {
  if (m_tag == Tag{})
    return m_message;
  return m_tag.toString() + ": " + m_message;
}

}  // namespace Velkaron::Dicom
