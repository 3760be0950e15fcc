#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/lib/DataCodes.h"

namespace Velkaron {
class SharedImage;
}

namespace Velkaron::GL {

/// What a shader reads from a volume's texture, and how to turn it into the value it means.
///
/// A texture holds what the pixel format gives it (GL::PixelFormat): unsigned 8- and 16-bit
/// values normalised to 0..1 over their type's range, signed 16-bit and float values as stored.
/// The meaning a shader works with is `meaning = texture * scale + offset`:
/// - Hounsfield units for a CT: signed 16-bit values of a CT or of an image of no modality
///   (scanners' files often carry none), and float values of a CT;
/// - 0..1 for every other image: unsigned 8- and 16-bit over their type's range (scale 1,
///   offset 0: the texture already holds it), other types over the image's own value range
///   (smallest value 0, largest 1; a constant image gives 0).
struct VELKARON_GL_EXPORT VolumeValueMapping {
  float scale = 1.0f;
  float offset = 0.0f;
  bool hounsfield = false;  ///< the meaning is in Hounsfield units, else 0..1

  /// The mapping of `image` (its first channel) as a volume of `modality`.
  static VolumeValueMapping of(const SharedImage& image, DataModality modality);

  float meaning(float textureValue) const { return textureValue * scale + offset; }
  float textureValue(float meaningValue) const { return (meaningValue - offset) / scale; }
};

}  // namespace Velkaron::GL
