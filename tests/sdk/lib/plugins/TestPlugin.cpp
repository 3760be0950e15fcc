// A small plug-in library for the plug-in loader tests. Built several times with different
// TEST_PLUGIN_ID (and TEST_PLUGIN_INIT_CODE for one whose init fails); it logs its life
// events so that tests can check the order of creation and destruction.
#include "sdk/core/Log.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/PluginAutoRegistrationGuard.h"
#include "sdk/lib/VelkaronLibPlugin.h"

#include <memory>
#include <string>
#include <vector>

#ifndef TEST_PLUGIN_ID
#error "TEST_PLUGIN_ID must name the plug-in"
#endif
#ifndef TEST_PLUGIN_INIT_CODE
#define TEST_PLUGIN_INIT_CODE 0
#endif

namespace {

using namespace Velkaron;

// The id prefix tells apart the events of builds loaded side by side: with the id "Test.Base",
// init logs "Test.Base initialised".
void notice(const std::string& event) {
  Log::info("TestPlugin", std::string(TEST_PLUGIN_ID) + " " + event);
}

class EchoAlgorithm : public Algorithm {
public:
  static bool createCompatible(const DataList&, Algorithm** out) {
    // A null `out` only asks whether the data fits; nothing is allocated.
    if (out)
      *out = new EchoAlgorithm();
    return true;
  }
  void compute() override {}
};

class TestFactory : public AlgorithmFactory {
public:
  TestFactory() : AlgorithmFactory(TEST_PLUGIN_ID) {
    // Adjacent literals join, so TEST_PLUGIN_ID must be a string literal: "Test.Base" gives
    // "Test;Test.Base Echo".
    registerAlgorithm<EchoAlgorithm>("Echo", "Test;" TEST_PLUGIN_ID " Echo");
  }
  ~TestFactory() override { notice("factory destroyed"); }
};

class TestPlugin : public VelkaronLibPlugin {
public:
  ~TestPlugin() override { notice("plugin destroyed"); }
  std::string author() const override { return "Velkaron tests"; }
  std::string description() const override { return "Test plug-in " TEST_PLUGIN_ID; }
  std::vector<std::string> dependencies() const override { return {"Test.Base", "Test.Other"}; }
  int init() override {
    registerFactories(std::make_unique<TestFactory>(), nullptr, nullptr);
    notice("initialised");
    // A non-zero code comes after the factory is registered and "initialised" is logged, so a
    // failing init leaves both behind.
    return TEST_PLUGIN_INIT_CODE;
  }
};

const char* pluginId() {
  return TEST_PLUGIN_ID;
}

struct UnloadNotice {
  ~UnloadNotice() { notice("library unloaded"); }
};

// Defined before `autoRegistration` and therefore destroyed after it: statics of one file end in
// reverse order.
const UnloadNotice unloadNotice;
const PluginAutoRegistrationGuard autoRegistration(&pluginId);

}  // namespace

// The text lives in this library, so the pointer dangles once it is unloaded.
extern "C" __attribute__((visibility("default"))) const char* velkaronPluginId() {
  return pluginId();
}

// C linkage keeps the name unmangled for lookup by string; each call allocates a new plug-in.
extern "C" __attribute__((visibility("default"))) Velkaron::PluginBase* velkaronCreatePlugin() {
  return new TestPlugin();
}
