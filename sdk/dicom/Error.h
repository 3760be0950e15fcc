#pragma once

#include "sdk/dicom/DicomExport.h"

#include <cstdint>
#include <string>

namespace Velkaron::Dicom {

/// A DICOM attribute tag: group and element.
struct VELKARON_DICOM_EXPORT Tag {
  uint16_t group = 0;
  uint16_t element = 0;

  bool operator==(const Tag&) const = default;
  /// "(0018,6011)".
  std::string toString() const;
};

/// A problem found while reading or writing a data set that does not stop the work: an
/// element that is missing, cannot be read or holds an unusable value. Recorded on an
/// ErrorRecorder; the codes are listed in docs/sdk.md.
class VELKARON_DICOM_EXPORT Error {
public:
  /// What went wrong.
  enum Code : int {
    Unspecified = 0,
    ElementMissing = 1,   ///< a required element is absent
    InvalidValue = 2,     ///< the element exists but its value cannot be read as asked
    ValueCount = 3,       ///< the element holds a number of values that does not fit
    ConditionFailed = 4,  ///< the element's validity condition rejects its value
    PixelData = 5,        ///< the pixel data cannot be decoded
    Inconsistent = 6,     ///< elements disagree with each other (sizes, counts)
  };
  /// How bad it is.
  enum Type : int { Information = 0, Warning = 1, Failure = 2 };

  Error() = default;
  Error(int code, int type, std::string message, Tag tag = {})
    : m_code(code), m_type(type), m_message(std::move(message)), m_tag(tag) {}

  int code() const { return m_code; }
  int type() const { return m_type; }
  const std::string& message() const { return m_message; }
  Tag tag() const { return m_tag; }
  /// The message with the tag, when there is one: "(0028,0008): Number of Frames ...".
  std::string toString() const;

private:
  int m_code = Unspecified;
  int m_type = Failure;
  std::string m_message;
  Tag m_tag;
};

}  // namespace Velkaron::Dicom
