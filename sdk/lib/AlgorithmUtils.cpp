/*
 * Runs an algorithm from configuration to output and reports a failure through the log and a
 * status code rather than a std::exception. The templated execute in the header creates the
 * algorithm first, then continues either with the execute here or with refuseData, so both
 * outcomes reach the caller in the same form.
 */
#include "sdk/lib/AlgorithmUtils.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/SharedImageSet.h"

#include <exception>

namespace Velkaron::AlgorithmUtils {

namespace {
constexpr const char* kAlgorithmUtilsCategory = "AlgorithmUtils";
}

std::string parseAlgorithmName(std::string_view menuPath) {
  // Without a ';' the whole path is the name; a path ending in ';' gives an empty one.
  const size_t separator = menuPath.rfind(';');
  if (separator == std::string_view::npos)
    return std::string(menuPath);
  return std::string(menuPath.substr(separator + 1));
}

OwningDataList execute(Algorithm& algorithm, const std::string& name, const Properties& properties, int* status) {
  // Starts as Error so that an exception from configure() or compute() is reported as such without
  // the handler setting it.
  int result = Algorithm::Error;
  OwningDataList output;
  try {
    algorithm.configure(&properties);
    algorithm.compute();
    result = algorithm.status();
    if (result == Algorithm::Success) {
      output = algorithm.takeOutput();
      SharedImageSet::completeSelections(output.asDataList());
    }
    else
      Log::log(Log::Error, kAlgorithmUtilsCategory, name + " failed with status " + Algorithm::statusText(result));
  } catch (const std::exception& error) {
    Log::log(Log::Error, kAlgorithmUtilsCategory, name + " failed: " + error.what());
  }
  if (status)
    *status = result;
  return output;
}

namespace Detail {

std::string className(const std::type_info& type) { return GlobalSettings::demangledName(type.name()); }

OwningDataList refuseData(const std::string& name, int* status) {
  Log::log(Log::Error, kAlgorithmUtilsCategory, name + " does not accept the given data");
  if (status)
    *status = Algorithm::InvalidInput;
  return {};
}

}  // namespace Detail

}  // namespace Velkaron::AlgorithmUtils
