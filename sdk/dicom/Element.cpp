/*
 * Turns a DCMTK element into a C++ value of one of the types instantiated at the end.
 * Element<T>::read() finds the element, picks the ElementReading::read overload by its output type
 * and then applies the condition, if set; value() and check() are built on it. The overloads
 * return false and fill an Error on failure, which only value() without a fallback passes on to
 * fail(). Number overloads try DCMTK's typed getters first and parse text last.
 */
#include "sdk/dicom/Element.h"

#include "sdk/core/NumberText.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <climits>
#include <cmath>
#include <map>

namespace Velkaron::Dicom {

namespace ElementReading {

std::string tagName(const DcmElement& element) {
  DcmTag tag(element.getTag());  // owns the name text
  const char* name = tag.getTagName();
  return name && *name ? name : "element";
}

bool isText(const DcmElement& element) {
  return DcmVR(const_cast<DcmElement&>(element).ident()).isaString();
}

unsigned long valueCount(DcmElement& element) {
  // Zero length is tested first, so an empty element counts no values whatever getVM() would say.
  return element.getLength() == 0 ? 0 : element.getVM();
}

/// Value i of an integer or integer-string element.
bool readInt(DcmElement& element, unsigned long i, long long& out) {
  Sint32 s32 = 0;
  Uint32 u32 = 0;
  Sint16 s16 = 0;
  Uint16 u16 = 0;
  // A getter fails when the element's type does not suit it, so the type is found by trial. The
  // long long result holds the full signed and unsigned 32-bit ranges, so 4294967295 arrives here
  // unchanged.
  if (element.getSint32(s32, i).good())
    out = s32;
  else if (element.getUint32(u32, i).good())
    out = u32;
  else if (element.getUint16(u16, i).good())
    out = u16;
  else if (element.getSint16(s16, i).good())
    out = s16;
  else
    return false;
  return true;
}

/// Parses a whole text value as a number in C notation, as the standard writes them whatever
/// the locale; blanks around it are allowed (DICOM pads them).
template <typename Number>
bool parseNumber(const std::string& text, Number& out) {
  std::optional<Number> value;
  if constexpr (std::is_floating_point_v<Number>)
    value = NumberText::parseDouble(text);
  else
    value = NumberText::parseInteger(text);
  // Text that does not parse leaves out as it was.
  if (value)
    out = *value;
  return value.has_value();
}

bool readDouble(DcmElement& element, unsigned long i, double& out) {
  Float64 f64 = 0;
  Float32 f32 = 0;
  long long integer = 0;
  // Floating-point getters come before the integer ones, and text is parsed only when all of them
  // fail.
  if (element.getFloat64(f64, i).good())
    out = f64;
  else if (element.getFloat32(f32, i).good())
    out = f32;
  else if (readInt(element, i, integer))
    out = static_cast<double>(integer);
  else {
    OFString text;
    if (!isText(element) || element.getOFString(text, i).bad() || !parseNumber(std::string(text.c_str()), out))
      return false;
  }
  // NaN and infinities are refused, although out has been written by then.
  return std::isfinite(out);
}

bool readIntValue(DcmElement& element, unsigned long i, int& out) {
  long long value = 0;
  if (!readInt(element, i, value)) {
    OFString text;
    if (!isText(element) || element.getOFString(text, i).bad() || !parseNumber(std::string(text.c_str()), value))
      return false;
  }
  // Narrowing comes last: an unsigned 3000000000 is read intact, exceeds INT_MAX (2147483647) and
  // fails instead of wrapping to a negative number.
  if (value < INT_MIN || value > INT_MAX)
    return false;
  out = static_cast<int>(value);
  return true;
}

Error invalid(const DcmElement& element, const std::string& what, Tag tag) {
  return Error(Error::InvalidValue, Error::Failure,
               fmt::format("{} ({}) cannot be read as {}", tagName(element),
                           DcmVR(const_cast<DcmElement&>(element).ident()).getVRName(), what),
               tag);
}

Error empty(const DcmElement& element, Tag tag) {
  return Error(Error::ValueCount, Error::Failure, tagName(element) + " holds no value", tag);
}

// An empty element gives an empty list and success, unlike the single-number overloads. One bad
// value fails the whole list, and out then keeps the values before it: with a bad third value it
// holds two.
template <typename Number, typename ReadOne>
bool readList(DcmElement& element, std::vector<Number>& out, Error& why, Tag tag, const char* what, ReadOne readOne) {
  out.clear();
  const unsigned long count = valueCount(element);
  out.reserve(count);
  for (unsigned long i = 0; i < count; ++i) {
    Number value{};
    if (!readOne(element, i, value)) {
      why = invalid(element, what, tag);
      return false;
    }
    out.push_back(value);
  }
  return true;
}

bool read(DcmElement& element, int& out, Error& why, Tag tag) {
  // Only value 0 is read, so further values are ignored. The comma expression fills why and then
  // returns false.
  if (valueCount(element) == 0)
    return why = empty(element, tag), false;
  if (!readIntValue(element, 0, out))
    return why = invalid(element, "an integer", tag), false;
  return true;
}

bool read(DcmElement& element, double& out, Error& why, Tag tag) {
  if (valueCount(element) == 0)
    return why = empty(element, tag), false;
  if (!readDouble(element, 0, out))
    return why = invalid(element, "a number", tag), false;
  return true;
}

bool read(DcmElement& element, std::string& out, Error& why, Tag tag) {
  OFString text;
  // Fetches all values as one string, and has no empty check of its own as the number overloads
  // do.
  if (!isText(element) || element.getOFStringArray(text, OFTrue).bad())
    return why = invalid(element, "text", tag), false;
  out = text.c_str();
  return true;
}

bool read(DcmElement& element, std::vector<int>& out, Error& why, Tag tag) {
  return readList(element, out, why, tag, "integers", readIntValue);
}

bool read(DcmElement& element, std::vector<double>& out, Error& why, Tag tag) {
  return readList(element, out, why, tag, "numbers", readDouble);
}

bool read(DcmElement& element, DataModality& out, Error& why, Tag tag) {
  std::string text;
  if (!read(element, text, why, tag))
    return false;
  static const std::map<std::string, DataModality> codes = {
    {"US", DataModality::Ultrasound}, {"CT", DataModality::CT},   {"MR", DataModality::MRI},
    {"CR", DataModality::XRay},       {"DX", DataModality::XRay}, {"XA", DataModality::XRay},
    {"RF", DataModality::XRay},       {"MG", DataModality::XRay},
  };
  // The whole text must match a code. Any other text, such as "NM", still succeeds and yields
  // None, so callers cannot tell it from failure by the return value.
  const auto it = codes.find(text);
  out = it == codes.end() ? DataModality::None : it->second;
  return true;
}

bool read(DcmElement& element, DcmPixelData*& out, Error& why, Tag tag) {
  // The result points at the element itself, not a copy, so it is valid only as long as the
  // element; it is null on failure.
  out = dynamic_cast<DcmPixelData*>(&element);
  if (!out)
    return why = invalid(element, "pixel data", tag), false;
  return true;
}

}  // namespace ElementReading

template <typename T>
bool Element<T>::read(T& out, Error& why) const {
  DcmElement* element = dcmElement();
  if (!element) {
    why = missingError();
    return false;
  }
  if (!ElementReading::read(*element, out, why, tag()))
    return false;
  // The condition judges the converted value, so it runs only after a successful read. When it
  // refuses, out already holds the refused value.
  if (m_condition && !m_condition(out)) {
    why = Error(Error::ConditionFailed, Error::Failure,
                ElementReading::tagName(*element) + " holds a value its reader does not accept", tag());
    return false;
  }
  return true;
}

template <typename T>
T Element<T>::value() const {
  T out{};
  Error why;
  if (!read(out, why))
    fail(why);
  return out;
}

template <typename T>
T Element<T>::value(const T& fallback) const {
  T out{};
  Error why;
  // A failed read may leave a partial result in out, so the fallback is returned instead of it.
  return read(out, why) ? out : fallback;
}

// Does a full read and discards the value, so it agrees with value() but costs as much.
template <typename T>
bool Element<T>::check(Error& why) const {
  T out{};
  return read(out, why);
}

// The member templates are defined in this source file, so other types fail to link. A new type
// needs an ElementReading::read overload and a line here.
template class Element<int>;
template class Element<double>;
template class Element<std::string>;
template class Element<std::vector<int>>;
template class Element<std::vector<double>>;
template class Element<DataModality>;
template class Element<DcmPixelData*>;

}  // namespace Velkaron::Dicom
