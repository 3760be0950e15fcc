/*
 * Prints the loaded plug-ins and the registered algorithms as plain text on stdout. Refused
 * arguments leave as a UsageError, which the command line reports with exit code 2. The algorithm
 * listing has three forms: the help of one algorithm, every registered algorithm, or those that
 * accept the items of the given files taken together.
 */
#include "app/velkaron/Commands.h"
#include "app/datafiles/DataFiles.h"
#include "app/velkaron/AlgorithmHelp.h"

#include "sdk/core/NearestName.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginBase.h"
#include "sdk/lib/PluginLoader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <vector>

namespace Velkaron::App {

int pluginsCommand(const PluginLoader& loader, const Arguments& arguments) {
  if (!arguments.empty())
    throw UsageError{"'plugins' takes no arguments"};
  for (const auto& loaded : loader.plugins()) {
    std::printf("%s\n", loaded.id.c_str());
    std::printf("  description: %s\n", loaded.plugin->description().c_str());
    const std::vector<std::string> dependencies = loaded.plugin->dependencies();
    const std::string listed = dependencies.empty() ? "(none)" : fmt::format("{}", fmt::join(dependencies, ", "));
    std::printf("  dependencies: %s\n", listed.c_str());
  }
  return 0;
}

int listCommand(const Arguments& arguments) {
  if (!arguments.empty() && arguments.front() == "--keys") {
    if (arguments.size() != 2)
      throw UsageError{"'list --keys' takes one algorithm id"};
    std::fputs(algorithmHelp(arguments[1], DataList()).c_str(), stdout);
    return 0;
  }
  const bool filtered = !arguments.empty();
  // Has to outlive `data`, which is filled with plain pointers to the items loaded here and is
  // read again by each factory's compatibility test below.
  std::vector<OwningDataList> files;
  DataList data;
  if (filtered) {
    if (arguments.front() != "--data")
      throw UsageError{"unknown option for 'list': " + arguments.front() +
                       NearestName::didYouMean(arguments.front(), {"--data", "--keys"})};
    if (arguments.size() == 1)
      throw UsageError{"'--data' needs at least one file"};
    // Every file is loaded before a factory is asked, so an algorithm needing two inputs can match
    // one from each file.
    for (auto path = arguments.begin() + 1; path != arguments.end(); ++path) {
      files.push_back(loadDataFile(*path));
      for (Data* item : files.back().asDataList())
        data.add(item);
    }
  }
  size_t count = 0;
  for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
    for (const AlgorithmFactory::Descriptor* descriptor :
         filtered ? factory->compatibleDescriptors(data) : factory->algorithmDescriptors()) {
      std::printf("%s\t%s\n", descriptor->id.c_str(), descriptor->menuPath.c_str());
      ++count;
    }
  // The note goes to stderr, so stdout stays empty for a script reading the tab-separated lines;
  // the exit code is still 0.
  if (count == 0)
    std::fprintf(stderr, filtered ? "velkaron: no registered algorithm accepts this data\n"
                                  : "velkaron: no algorithms are registered\n");
  return 0;
}

}  // namespace Velkaron::App
