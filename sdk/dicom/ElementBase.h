#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/Error.h"

#include <stdexcept>
#include <string>

class DcmElement;
class DcmItem;

namespace Velkaron::Dicom {

class ElementList;

/// Thrown by Element::value() when the element cannot be read as asked.
class VELKARON_DICOM_EXPORT ElementError : public std::runtime_error {
public:
  ElementError(const Error& error) : std::runtime_error(error.toString()), m_error(error) {}
  const Error& error() const { return m_error; }

private:
  Error m_error;
};

/// What a reader expects of an element (the codes are listed in docs/sdk.md). Only Required
/// changes behaviour: a missing required element is reported when it is read.
enum ElementType : int {
  Optional = 0,            ///< may be absent (DICOM type 3)
  Required = 1,            ///< must be present with a value (DICOM type 1)
  RequiredMayBeEmpty = 2,  ///< must be present, may be empty (DICOM type 2)
};

/// One attribute of a data set as a reader sees it: a tag looked up in an element list (or
/// directly in one DCMTK item), the reader's expectation of it and whether failed reads are
/// recorded on the list's error recorder. The typed access is Element<T>; this base answers
/// what holds for every type.
class VELKARON_DICOM_EXPORT ElementBase {
public:
  /// Registers the element on the list (it must outlive the element).
  ElementBase(ElementList& list, Tag tag, int type, bool recordErrors);
  /// An element of one item, registered nowhere; failed reads are only thrown.
  ElementBase(DcmItem& item, Tag tag, int type, bool recordErrors);
  virtual ~ElementBase();
  ElementBase(const ElementBase&) = delete;
  ElementBase& operator=(const ElementBase&) = delete;

  Tag tag() const { return m_tag; }
  int type() const { return m_type; }

  /// The element is present (possibly empty).
  bool exists() const;
  /// The element is present, can be read as its type and passes its condition.
  bool isValid() const;
  /// The DCMTK element, or null when absent.
  DcmElement* dcmElement() const;
  /// The item that holds the element, or null.
  DcmItem* dcmItem() const;

protected:
  /// The list the element was declared on, or null.
  ElementList* list() const { return m_list; }
  /// Whether the present element can be read and passes the condition; sets `why` otherwise.
  virtual bool check(Error& why) const = 0;
  /// Records the error (when the flag says so) and throws it as ElementError.
  [[noreturn]] void fail(const Error& error) const;
  /// The "missing" error for this element.
  Error missingError() const;

private:
  ElementList* m_list = nullptr;
  DcmItem* m_item = nullptr;
  Tag m_tag;
  int m_type = Optional;
  bool m_recordErrors = false;
};

}  // namespace Velkaron::Dicom
