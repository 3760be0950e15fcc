#pragma once

#include "sdk/lib/LibExport.h"

namespace Velkaron {

/// Creates annotations for data. The annotations framework fills this in; until then a
/// plug-in hands over no annotation factory or one of these as an opaque object whose
/// ownership passes to the FactoryRegistry.
class VELKARON_LIB_EXPORT DataAnnotationFactory {
public:
  DataAnnotationFactory() = default;
  DataAnnotationFactory(const DataAnnotationFactory&) = delete;
  DataAnnotationFactory& operator=(const DataAnnotationFactory&) = delete;
  virtual ~DataAnnotationFactory() = default;
};

}  // namespace Velkaron
