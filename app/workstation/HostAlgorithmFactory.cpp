/*
 * Registers one algorithm in the factory "Base", with a menu path that the workstation's window
 * splits at the semicolon into menu and entry.
 */
#include "app/workstation/HostAlgorithmFactory.h"

#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"

namespace Velkaron::App {

HostAlgorithmFactory::HostAlgorithmFactory() : AlgorithmFactory("Base") {
  registerAlgorithm<TrackedSharedImageSetPropertiesAlgorithm>("TrackedSharedImageSetProperties",
                                                              "Tracking;Tracking Properties");
}

HostAlgorithmFactory::~HostAlgorithmFactory() = default;

}  // namespace Velkaron::App
