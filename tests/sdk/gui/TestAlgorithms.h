/*
 * Provides a one-frame image set and an algorithm with public switches for tests that need
 * predictable input, parameters and results. createCompatible() takes a data list with at least
 * one image and creates the algorithm on request; compute() then counts the run and throws, fails
 * or builds an image set from the current parameter value. The result waits in m_output until
 * takeOutput() moves it into the returned list, so compute() has to run first.
 */
#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <stdexcept>
#include <string>

namespace Velkaron::Testing {

/// An image set of one w x h 8-bit frame filled with `value`.
inline std::unique_ptr<SharedImageSet> makeImageSet(const std::string& name, int w = 4, int h = 3,
                                                    unsigned char value = 0) {
  auto set = std::make_unique<SharedImageSet>();
  auto image = std::make_unique<TypedImage<unsigned char>>(w, h);
  image->fill(value);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setName(name);
  return set;
}

/// An algorithm with one parameter of every kind a generic panel knows. compute() outputs an
/// image set named "result <count>", fails with status Error when `failing`, throws when
/// `throwing`.
class ParameterAlgorithm : public Algorithm {
public:
  Parameter<int> count{"count", 3, this};
  Parameter<double> scale{"scale", 1.5, this};
  Parameter<bool> flip{"flip", false, this};
  Parameter<std::string> title{"title", "none", this};
  Parameter<int> mode{"mode", 0, this};
  Parameter<std::string> path{"path", "", this};
  Parameter<Eigen::Vector3d> offset{"offset", Eigen::Vector3d(1, 2, 3), this};
  Parameter<int> secret{"secret", 7, this};
  Parameter<int> skip{"skip", 0, this};

  bool failing = false;
  bool throwing = false;
  int computeCount = 0;

  ParameterAlgorithm() {
    count.setAttributes("label: 'Number of Items', min: 1, max: 10");
    scale.setAttributes("min: 0.5, max: 2.5");
    mode.setLabel("Mode");
    mode.setKind(8);
    mode.setAttribute("values", "First, Second, Third");
    path.setKind(10);
    path.setAttribute("filemode", "save");
    secret.setAttribute("hidden", "true");
    skip.setAttributes("label: 'Number of Frames to skip', useroption: r, min: 0, max: 999");
  }

  static bool createCompatible(const DataList& data, Algorithm** out) {
    if (data.getImages().empty())
      return false;
    // A null out asks for the answer alone; otherwise the caller receives a raw pointer it has to
    // delete.
    if (out)
      *out = new ParameterAlgorithm;
    return true;
  }

  void compute() override {
    ++computeCount;
    // The run is already counted here, so one that throws still shows in computeCount; with both
    // switches set the throw wins and the status stays as it was.
    if (throwing)
      throw std::runtime_error("the test algorithm broke");
    // Returning here leaves m_output alone, so a result not yet taken from an earlier run survives
    // a failing one.
    if (failing) {
      setStatus(Error);
      return;
    }
    setStatus(Success);
    m_output = makeImageSet("result " + std::to_string(count.value()));
  }

  OwningDataList takeOutput() override {
    OwningDataList list;
    list.add(std::move(m_output));
    return list;
  }

private:
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Velkaron::Testing
