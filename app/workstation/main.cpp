// velkaron-workstation: the host with a window. It loads the plug-ins like `velkaron`, then
// shows the data list, the views, the menus of the registered algorithms and their panels.
//
//   velkaron-workstation [FILE...] [--algorithm ID] [--data-controller NAME]
//                        [--size WIDTHxHEIGHT] [--screenshot PNG]
//
// The files are opened in order (the last item read is selected); --algorithm and
// --data-controller open a panel on every item read, in that order; one that cannot open ends
// the program at once. --screenshot saves a picture of the window once it is drawn and quits.
// --help (or -h) anywhere prints the usage; it and wrong arguments need no display. Exit codes: 0 done, 1 a
// file, panel or picture failed, 2 wrong arguments, 3 no display (see checkDisplay).

#include "app/workstation/DisplayCheck.h"
#include "app/workstation/HostAlgorithmFactory.h"
#include "sdk/seg/SegAlgorithmFactory.h"
#include "app/workstation/HostControllerFactory.h"
#include "app/workstation/PrivateRuntimeFolder.h"
#include "app/workstation/WindowPicture.h"
#include "app/workstation/WorkstationWindow.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/ProgramOutput.h"
#include "sdk/core/Log.h"
#include "sdk/core/NearestName.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/QtLeakSuppressions.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginLoader.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Qt keeps some allocations until the process ends (see QtLeakSuppressions.h); a build with
// LeakSanitizer asks the program for their suppressions through this hook, which other builds
// never call.
extern "C" const char* __lsan_default_suppressions() { return Velkaron::Gui::kQtLeakSuppressions; }

namespace {

struct Options {
  std::vector<QString> files;
  std::vector<std::string> algorithms;
  std::vector<std::string> dataControllers;
  QSize size{1280, 800};
  QString screenshot;
};

constexpr const char* kWorkstationUsage =
    "usage: velkaron-workstation [FILE...] [--algorithm ID] [--data-controller NAME]\n"
    "                            [--size WIDTHxHEIGHT] [--screenshot PNG]\n";

std::optional<Options> parse(const QStringList& arguments) {
  Options options;
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    const bool takesValue = argument == "--algorithm" || argument == "--data-controller" ||
                            argument == "--screenshot" || argument == "--size";
    if (argument.startsWith("--") && !takesValue) {
      const std::string given = argument.toStdString();
      const std::string meant = Velkaron::NearestName::didYouMean(
          given, {"--algorithm", "--data-controller", "--size", "--screenshot", "--help", "-h"});
      std::fprintf(stderr, "velkaron-workstation: unknown option %s%s\n", given.c_str(), meant.c_str());
      return std::nullopt;
    }
    if (takesValue && !hasValue) {
      std::fprintf(stderr, "velkaron-workstation: %s needs a value\n", qPrintable(argument));
      return std::nullopt;
    }
    if (argument == "--algorithm")
      options.algorithms.push_back(arguments[++i].toStdString());
    else if (argument == "--data-controller")
      options.dataControllers.push_back(arguments[++i].toStdString());
    else if (argument == "--screenshot")
      options.screenshot = arguments[++i];
    else if (argument == "--size") {
      const QStringList parts = arguments[++i].split('x');
      const int w = parts.size() == 2 ? parts[0].toInt() : 0;
      const int h = parts.size() == 2 ? parts[1].toInt() : 0;
      if (w < 200 || h < 200 || w > 8000 || h > 8000) {
        std::fprintf(stderr, "velkaron-workstation: --size takes WIDTHxHEIGHT, each 200..8000\n");
        return std::nullopt;
      }
      options.size = QSize(w, h);
    } else
      options.files.push_back(argument);
  }
  return options;
}

/// Opens the panels asked for on every item the files held, in the order given, as `velkaron
/// run` takes them (the window held nothing else). False, once the terminal and (unless a
/// picture is taken unattended) the window have said why, when one cannot open: the user asked
/// for a window with that panel, and the program ends there.
bool openPanels(Velkaron::App::WorkstationWindow& window, const Options& options) {
  const Velkaron::DataList inputs = window.data();
  QString problem;
  bool opened = true;
  for (const std::string& id : options.algorithms)
    opened = opened && window.openAlgorithmOn(id, inputs, &problem);
  for (const std::string& name : options.dataControllers)
    opened = opened && window.openDataControllerOn(name, inputs, &problem);
  if (opened)
    return true;
  std::fprintf(stderr, "velkaron-workstation: %s\n", qPrintable(problem));
  if (options.screenshot.isEmpty())
    Velkaron::Dialogs::critical(&window, QObject::tr("Velkaron Workstation"), problem);
  return false;
}

QStringList argumentsOf(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Velkaron;

  // Arguments are checked before Qt looks for a display, so that --help and mistakes are
  // answered anywhere.
  if (CommandLineHelp::asked(argc, argv))
    return CommandLineHelp::printUsage(kWorkstationUsage);
  const std::optional<Options> given = parse(argumentsOf(argc, argv));
  if (!given) {
    std::fputs(kWorkstationUsage, stderr);
    return 2;
  }
  if (!App::checkDisplay("velkaron-workstation", argc, argv))
    return 3;

  const App::PrivateRuntimeFolder runtimeFolder;  // before Qt asks for one
  QApplication::setOrganizationName("Velkaron");
  QApplication::setApplicationName("Velkaron");
  QApplication application(argc, argv);

  // Parsed again without Qt's own options (-platform, -display, ...), which Qt has taken out.
  const std::optional<Options> options = parse(QApplication::arguments());
  if (!options) {
    std::fputs(kWorkstationUsage, stderr);
    return 2;
  }

  // Before any work: a FIFO there would block the program once the window is drawn, and a
  // file it reads would be lost.
  if (!options->screenshot.isEmpty()) {
    try {
      std::vector<std::string> inputs;
      for (const QString& file : options->files)
        inputs.push_back(file.toStdString());
      App::WindowPicture::checkTarget(options->screenshot.toStdString(),
                                      std::string(OutputGate::writer("velkaron-workstation --screenshot picture").namedBy),
                                      inputs);
    } catch (const std::runtime_error& refused) {
      std::fprintf(stderr, "velkaron-workstation: %s\n", refused.what());
      return 1;
    }
  }

  // Declared first so that it outlives the window: data, algorithms and panels that the
  // plug-ins made run the plug-ins' code until they are destroyed.
  PluginLoader loader;
  loader.loadFolder(PluginLoader::defaultPluginFolder());
  for (const std::string& error : loader.errors())
    std::fprintf(stderr, "velkaron-workstation: %s\n", error.c_str());
  // The workstation's own algorithms and panels come after the plug-ins' (see HostControllerFactory).
  FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<App::HostAlgorithmFactory>(), &application);
  FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<SegAlgorithmFactory>(), &application);
  FactoryRegistry::instance().addControllerFactory(std::make_unique<App::HostControllerFactory>(), &application);

  int status = 0;
  {
    App::WorkstationWindow window;
    window.rebuildMenus();
    for (const QString& file : options->files) {
      QString error;
      if (!window.openFile(file, &error)) {
        std::fprintf(stderr, "velkaron-workstation: %s\n", qPrintable(error));
        status = 1;
      }
    }
    if (!openPanels(window, *options)) {
      status = 1;
    } else {
      window.resize(options->size);
      window.show();
      if (!options->screenshot.isEmpty()) {
        // Once the window is laid out and drawn: the views render when they are painted.
        QTimer::singleShot(300, &window, [&] {
          try {
            App::WindowPicture::save(window.grab().toImage(), options->screenshot.toStdString());
          } catch (const std::runtime_error& failure) {
            std::fprintf(stderr, "velkaron-workstation: %s\n", failure.what());
            status = 1;
          }
          QApplication::quit();
        });
        application.exec();
      } else {
        const int result = application.exec();
        if (status == 0)
          status = result;
      }
    }
  }
  FactoryRegistry::instance().removeFactoriesOf(&application);
  return ProgramOutput::exitCode(status);
}
