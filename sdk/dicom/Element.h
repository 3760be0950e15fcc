#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ElementBase.h"
#include "sdk/lib/DataCodes.h"

#include <functional>
#include <string>
#include <vector>

class DcmPixelData;

namespace Velkaron::Dicom {

/// An element read as a value of type T. The types and what they accept:
/// - int: integer VRs (US, SS, UL, SL, UV, SV) and IS; an unsigned value above INT_MAX fails;
/// - double: FL, FD, DS and the integer VRs;
/// - std::string: every value of a text VR joined by '\' (trailing blanks removed);
/// - std::vector<int>, std::vector<double>: every value, from numeric VRs or from text VRs
///   whose values are numbers (as some devices store numbers in LO elements);
/// - DataModality: the Modality text ("US" 4, "CT" 2, "MR" 3, "CR"/"DX"/"XA"/"RF"/"MG" 1;
///   anything else None);
/// - DcmPixelData*: the pixel data element itself (OB/OW); the list or item keeps owning it.
/// A scalar type needs at least one value and takes the first.
template <typename T>
class VELKARON_DICOM_EXPORT Element : public ElementBase {
public:
  using ElementBase::ElementBase;
  using Condition = std::function<bool(const T&)>;

  /// The value. Throws ElementError (recorded on the list when the flag says so) when the
  /// element is absent, cannot be read as T or fails its condition.
  T value() const;
  /// The value, or `fallback` in every case where value() would throw; records nothing.
  T value(const T& fallback) const;
  /// A further test a readable value must pass to be valid (such as a value count).
  void setCondition(Condition condition) { m_condition = std::move(condition); }

protected:
  bool check(Error& why) const override;

private:
  bool read(T& out, Error& why) const;
  Condition m_condition;
};

// The instances carry the macro themselves: clang gives an instance the least visibility of its
// template arguments, so Element<DataModality> (a plain enum, hidden under -fvisibility=hidden)
// would otherwise stay inside this library, where the plug-in cannot reach its vtable.
extern template class VELKARON_DICOM_EXPORT Element<int>;
extern template class VELKARON_DICOM_EXPORT Element<double>;
extern template class VELKARON_DICOM_EXPORT Element<std::string>;
extern template class VELKARON_DICOM_EXPORT Element<std::vector<int>>;
extern template class VELKARON_DICOM_EXPORT Element<std::vector<double>>;
extern template class VELKARON_DICOM_EXPORT Element<DataModality>;
extern template class VELKARON_DICOM_EXPORT Element<DcmPixelData*>;

}  // namespace Velkaron::Dicom
