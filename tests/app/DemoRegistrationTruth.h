#pragma once

#include "sdk/reg/RegistrationReport.h"

#include <string>

namespace Velkaron::Test {

/// How far a registration run on the demo (velkaron-demo-sweep STEM.vkf FRAMES --ct) left the
/// sweep from the truth: the frames of the sweep in `result` (a file in `folder`, written with
/// --in-place) against those of STEM.vkf, both in the coordinates of the CT they lie on (the
/// CT in `result` when the run moved it and saved it there, else STEM-ct.mha). Mean frame-centre
/// error in millimetres and largest frame rotation in degrees. Throws std::runtime_error when a
/// file holds no sweep.
RegistrationReport::Movement demoRegistrationError(const std::string& folder, const std::string& result,
                                                   const std::string& stem = "demo");

}  // namespace Velkaron::Test
