#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/TypedImage.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron::US {

class UltrasoundSweep;

/// Separates grabbed colour-Doppler video into its grey B-mode image and its colour overlay.
///
/// A pixel (r, g, b) is grey when no two of its channels differ by more than the colour
/// threshold; grey pixels make the B-mode image (their mean, rounded down), the others the
/// Doppler image. With `limitColors` only colour pixels where red or blue dominate green
/// (8 g < 5 r + 5 b) stay in the Doppler image, so green annotations drop out.
///
/// As an algorithm it turns an RGB sweep into a Doppler sweep and, with `outputBmode`, a B-mode
/// sweep, each with the input's tracking, timestamps and frame size. Every frame must be
/// unsigned 8-bit with 3 channels: otherwise status 2 (logged, category "US.ExtractDoppler")
/// and nothing is made.
///
/// Settings (keys, no parameter objects): "colorThreshold" (18), "limitColors" (true),
/// "outputBmode" (true).
class VELKARON_US_EXPORT ExtractDoppler : public Algorithm {
public:
  using Frame = TypedImage<unsigned char>;

  /// One ultrasound sweep with at least one frame whose first image has 3 channels.
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit ExtractDoppler(UltrasoundSweep& sweep);
  ~ExtractDoppler() override;

  /// Reads the keys that are present. Null: nothing.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  void compute() override;
  /// The Doppler sweep, then the B-mode sweep (each when there is one); both are forgotten.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// Splits one RGB frame. Each requested output (a non-null pointer) receives a new image:
  /// `colour` the frame with grey (and, with `limitColors`, greenish) pixels set to black;
  /// `bmode` one channel, the mean of grey pixels and 0 elsewhere; `mask` one channel, 1 on grey
  /// pixels. The single-channel images keep the frame's size and spacing. False, making
  /// nothing, unless the frame has exactly 3 channels.
  static bool processFrame(const Frame& frame, std::unique_ptr<Frame>* colour, std::unique_ptr<Frame>* bmode,
                           std::unique_ptr<Frame>* mask, int colorThreshold, bool limitColors);

  int colorThreshold = 18;
  bool limitColors = true;
  bool outputBmode = true;

private:
  /// Whether every frame is 8-bit RGB; logs the first that is not.
  bool checkFrames() const;
  std::unique_ptr<UltrasoundSweep> outputLike(const char* suffix) const;

  UltrasoundSweep& m_sweep;
  std::unique_ptr<UltrasoundSweep> m_doppler;
  std::unique_ptr<UltrasoundSweep> m_bmode;
};

}  // namespace Velkaron::US
