#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class UltrasoundSweep;
struct DisaTrainingPhantom;

/// Simulated sweeps of a DisaTrainingPhantom, made the way DISA sees a recorded one: the
/// probe rests on the skin and moves along z with a random lateral place, tilt and fan (linear
/// or convex), and the frames come from one of the project's simulators with random settings:
/// - hybrid: rays traced through the label map's acoustic media (OpenCL; gain, frequency,
///   attenuation, speckle scale and compression vary);
/// - GL: the acoustic (echogenicity) volume rendered by the GL simulation (attenuation, gain,
///   speckle).
/// Both need the current thread's GL context (compounding, GL simulation) and the plug-in's
/// shader and kernel repository registered.
struct DisaSimulatedSweep {
  enum class Simulator { Hybrid, Gl };

  /// An empty tracked sweep (8-bit frames, 1 inside the fan) of `frames` frames over the
  /// phantom of `seed`'s skin; `convex` picks the fan.
  static std::unique_ptr<UltrasoundSweep> placedSweep(uint32_t seed, bool convex, int frames, double skinY);
  /// The sweep's frames simulated from the phantom (a new sweep with the same poses and fan),
  /// null when the simulation failed. `seed` draws the settings and seeds the simulation: one
  /// seed gives the same frames in every run.
  static std::unique_ptr<UltrasoundSweep> simulate(const DisaTrainingPhantom& phantom, UltrasoundSweep& placement,
                                                   Simulator simulator, uint32_t seed);
  /// The sweep fan-masked (0 outside, at least 1 inside) and compounded at `spacing` mm in
  /// world coordinates, as the DISA registration compounds it; null when compounding failed.
  static std::unique_ptr<SharedImageSet> compound(UltrasoundSweep& sweep, double spacing);
};

}  // namespace Velkaron::US
