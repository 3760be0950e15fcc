#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/OwningDataList.h"

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace Velkaron {
class Algorithm;
class DataList;
class Properties;
}  // namespace Velkaron

namespace Velkaron::AlgorithmUtils {

/// The display name of a menu path: its last ';'-separated component
/// ("IO;Ultrasound;Freehand Ultrasound File" -> "Freehand Ultrasound File").
VELKARON_LIB_EXPORT std::string parseAlgorithmName(std::string_view menuPath);

/// Runs `algorithm` as a panel would: configures it with `properties`, computes and hands
/// its output over. Returns nothing when compute() ends with a status other than 0 or
/// throws; then an error naming the algorithm `name` and the status (or the exception's
/// text) is logged in category "AlgorithmUtils". `status`, when given, receives the final
/// status (Algorithm::Error for an exception).
VELKARON_LIB_EXPORT OwningDataList execute(Algorithm& algorithm, const std::string& name, const Properties& properties,
                                           int* status = nullptr);

/// Creates an algorithm of class A on `data` through A::createCompatible and runs it as
/// above. A class that does not accept the data gives nothing, status
/// Algorithm::InvalidInput and a logged error.
template <class A>
VELKARON_LIB_EXPORT OwningDataList execute(const DataList& data, const Properties& properties, int* status = nullptr);

namespace Detail {
/// The demangled name of a class, for messages.
VELKARON_LIB_EXPORT std::string className(const std::type_info& type);
/// Logs that `name` does not accept the data and sets the status; returns nothing.
VELKARON_LIB_EXPORT OwningDataList refuseData(const std::string& name, int* status);
}  // namespace Detail

template <class A>
OwningDataList execute(const DataList& data, const Properties& properties, int* status) {
  const std::string name = Detail::className(typeid(A));
  Algorithm* created = nullptr;
  if (!A::createCompatible(data, &created) || !created)
    return Detail::refuseData(name, status);
  const std::unique_ptr<Algorithm> algorithm(created);
  return execute(*algorithm, name, properties, status);
}

}  // namespace Velkaron::AlgorithmUtils
