#pragma once

#include "sdk/lib/AlgorithmFactory.h"

namespace Velkaron::App {

/// The workstation's own algorithms, factory "Base": the tracking properties of tracked image
/// sets ("Base.TrackedSharedImageSetProperties", menu "Tracking;Tracking Properties").
class HostAlgorithmFactory : public AlgorithmFactory {
public:
  HostAlgorithmFactory();
  ~HostAlgorithmFactory() override;
};

}  // namespace Velkaron::App
