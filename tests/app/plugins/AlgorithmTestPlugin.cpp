// A plug-in with small but real algorithms, for running the command-line host end to end:
// "Test.Invert" inverts the pixels of one uint8 image set, and the IO algorithm
// "Test.Generate" makes a ramp image set from its parameters alone (so that its defaults come
// from the global settings). Generate can be told to fail with a status or to hand out
// nothing, the two outcomes the host must report. "Test.UndeclaredInvert" is Invert without the
// declaration of what it hands out, as a plug-in that overrides takeOutput() alone.
#include "sdk/core/Parameter.h"
#include "sdk/core/SubProperty.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/PluginAutoRegistrationGuard.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronLibPlugin.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Velkaron;

class InvertAlgorithm : public Algorithm {
public:
  /// A settings block: the smallest value an inverted pixel may take.
  class Floor : public Configurable {
  public:
    Floor() { minimum.setAttributes("label: 'Minimum', description: 'the smallest value an inverted pixel takes'"); }
    Parameter<int> minimum{"minimum", 0, this};
  };

  explicit InvertAlgorithm(SharedImageSet& input) : m_input(input) {
    floor.setAttributes("label: 'Floor', description: 'the lower bound of the output: minimum'");
    floor.emplace();
  }

  void configure(const Properties* p) override {
    Algorithm::configure(p);
    floor.emplace();
  }

  /// One image set whose frames are all uint8.
  static bool createCompatible(const DataList& data, Algorithm** out) {
    if (data.size() != 1)
      return false;
    auto* set = dynamic_cast<SharedImageSet*>(data[0]);
    if (!set || set->size() == 0)
      return false;
    for (int i = 0; i < set->size(); ++i)
      if (set->descriptor(i).pixelType() != PixelType::UByte)
        return false;
    if (out)
      *out = new InvertAlgorithm(*set);
    return true;
  }

  // The progress bar under a terminal shows that compute ran, in place too.
  void compute() override {
    std::unique_ptr<ProgressTask> task = progress() ? progress()->addTask(m_input.size(), "Inverting") : nullptr;
    if (inPlace) {
      for (int i = 0; i < m_input.size(); ++i) {
        invert(*m_input.mem(i));
        if (task)
          task->incrementProgress();
      }
      setStatus(Success);
      return;
    }
    auto result = std::make_unique<SharedImageSet>();
    result->setName(m_input.name() + " inverted");
    result->setModality(m_input.modality());
    for (int i = 0; i < m_input.size(); ++i) {
      std::unique_ptr<MemImage> frame = m_input.mem(i)->clone();
      invert(*frame);
      result->add(std::make_shared<SharedImage>(std::move(frame)));
      if (task)
        task->incrementProgress();
    }
    m_output = std::move(result);
    setStatus(Success);
  }

  OwningDataList takeOutput() override {
    OwningDataList list;
    if (m_output)
      list.add(std::move(m_output));
    return list;
  }

  std::string dataHandedOut() const override { return inPlace ? "" : "the inverted image set"; }
  std::string inputsChanged() const override { return inPlace ? "the frames of the image set" : ""; }

  Parameter<int> maximum{"maximum", 255, this};
  /// Inverts the input's frames themselves and hands out nothing.
  Parameter<bool> inPlace{"inPlace", false, this};
  SubProperty<Floor> floor{"floor", this};

private:
  void invert(MemImage& frame) const {
    auto* values = static_cast<uint8_t*>(frame.data());
    for (size_t k = 0; k < frame.byteSize(); ++k)
      values[k] = static_cast<uint8_t>(std::clamp(maximum.value() - values[k], floor->minimum.value(), 255));
  }

  SharedImageSet& m_input;
  std::unique_ptr<SharedImageSet> m_output;
};

class UndeclaredInvertAlgorithm : public InvertAlgorithm {
public:
  using InvertAlgorithm::InvertAlgorithm;

  static bool createCompatible(const DataList& data, Algorithm** out) {
    if (!InvertAlgorithm::createCompatible(data, nullptr))
      return false;
    if (out)
      *out = new UndeclaredInvertAlgorithm(*dynamic_cast<SharedImageSet*>(data[0]));
    return true;
  }

  /// What a plug-in that does not declare gets: nothing, whatever takeOutput() hands out.
  std::string dataHandedOut() const override { return Algorithm::dataHandedOut(); }
};

class GenerateAlgorithm : public IoAlgorithm {
public:
  /// Needs no data: it takes everything from its parameters.
  static bool createCompatible(const DataList& data, Algorithm** out) {
    if (!data.empty())
      return false;
    if (out)
      *out = new GenerateAlgorithm();
    return true;
  }

  void compute() override {
    if (failStatus != Success) {
      setStatus(failStatus);
      return;
    }
    if (frames <= 0 || width <= 0 || height <= 0)
      return;  // nothing to make
    auto set = std::make_unique<SharedImageSet>();
    set->setName(name);
    for (int f = 0; f < frames; ++f) {
      auto image = std::make_unique<TypedImage<uint8_t>>(width, height);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          image->at(x, y) = static_cast<uint8_t>(x + y * width + f * 100);
      set->add(std::make_shared<SharedImage>(std::move(image)));
    }
    m_output = std::move(set);
  }

  OwningDataList takeOutput() override {
    OwningDataList list;
    list.add(std::move(m_output));
    return list;
  }

  std::string dataHandedOut() const override { return "the ramp image set"; }

  Parameter<int> width{"width", 4, this};
  Parameter<int> height{"height", 3, this};
  Parameter<int> frames{"frames", 1, this};
  Parameter<std::string> name{"name", "ramp", this};
  /// Non-zero: compute ends with this status and makes nothing.
  Parameter<int> failStatus{"failStatus", 0, this};

private:
  std::unique_ptr<SharedImageSet> m_output;
};

class TestFactory : public AlgorithmFactory {
public:
  TestFactory() : AlgorithmFactory("Test") {
    registerAlgorithm<InvertAlgorithm>("Invert", "Test;Invert");
    registerAlgorithm<GenerateAlgorithm>("Generate", "IO;Test;Generate Ramp");
    registerAlgorithm<UndeclaredInvertAlgorithm>("UndeclaredInvert", "Test;Undeclared Invert");
  }
};

class AlgorithmTestPlugin : public VelkaronLibPlugin {
public:
  std::string author() const override { return "Velkaron tests"; }
  std::string description() const override { return "Test algorithms"; }
  std::vector<std::string> dependencies() const override { return {}; }
  int init() override {
    registerFactories(std::make_unique<TestFactory>(), nullptr, nullptr);
    return 0;
  }
};

const char* pluginId() {
  return "Test.Algorithms";
}

const PluginAutoRegistrationGuard autoRegistration(&pluginId);

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* velkaronPluginId() {
  return pluginId();
}

extern "C" __attribute__((visibility("default"))) Velkaron::PluginBase* velkaronCreatePlugin() {
  return new AlgorithmTestPlugin();
}
