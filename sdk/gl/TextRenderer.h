#pragma once

#include "sdk/gl/GlExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Velkaron::GL {

class FixedFunctionPipeline;
class VertexBuffer;

/// Draws text into the current framebuffer with fonts found by family (fontconfig) and
/// rasterised with FreeType.
///
/// Sizes are in points; one point is 96/72 logical pixels, times dpiScale(). Text is UTF-8;
/// bytes that are no UTF-8 are shown as the replacement character. One line: line breaks
/// are not interpreted.
///
/// The text box of a string is as wide as its pen advance (and any glyph ink beyond it) and
/// as high as the font's ascender to descender (and any glyph ink beyond them); its baseline
/// lies `baseline` pixels above its bottom. Every pixel a string colours lies in its box.
class VELKARON_GL_EXPORT TextRenderer {
public:
  struct Font {
    std::string family = "DejaVu Sans";
    double size = 11.0;                       ///< points
    Eigen::Vector4d color{1.0, 1.0, 1.0, 1.0};  ///< RGBA, straight (not premultiplied)
    bool bold = false;
    bool italic = false;
  };

  struct TextSize {
    int width = 0;     ///< pixels
    int height = 0;    ///< pixels
    int baseline = 0;  ///< pixels from the bottom of the box up to the baseline
  };

  /// Where (x, y) of renderText lies on the text box.
  enum HorizontalAlignment : int { AlignLeft = 0, AlignHCenter = 1, AlignRight = 2 };
  enum VerticalAlignment : int { AlignBaseline = 0, AlignTop = 1, AlignVCenter = 2, AlignBottom = 3 };

  /// The shared instance of the current context. Throws std::runtime_error without one.
  static TextRenderer& instance();
  /// Use instance(); needs a current context.
  TextRenderer();
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  /// The box of `text` in `font`; needs no GL context. Throws std::runtime_error when no
  /// font can be found or loaded.
  static TextSize measureText(const std::string& text, const Font& font);
  static int textWidth(const std::string& text, const Font& font) { return measureText(text, font).width; }
  static int textHeight(const std::string& text, const Font& font) { return measureText(text, font).height; }
  /// The font file fontconfig chooses for the font's family and style (the closest installed
  /// font when the family is missing). Throws std::runtime_error when there is none.
  static std::string fontFile(const Font& font);

  /// Draws `text` with its box placed by (x, y) and the alignments (HorizontalAlignment,
  /// VerticalAlignment; other values are taken as left and baseline): pixels of the current
  /// viewport, x to the right and y up from its lower-left corner, the box snapped to whole
  /// pixels. Output is premultiplied and blended as (GL_ONE, GL_ONE_MINUS_SRC_ALPHA), so
  /// text drawn into a target cleared to transparent black gives a premultiplied label to
  /// draw over a picture the same way. GL state is left as it was, and so is the shared
  /// FixedFunctionPipeline (text has a program of its own), so callers may render text in the
  /// middle of their drawing. Throws like measureText.
  void renderText(const std::string& text, double x, double y, const Font& font,
                  int horizontalAlignment = AlignLeft, int verticalAlignment = AlignBaseline);

private:
  std::unique_ptr<FixedFunctionPipeline> m_pipeline;
  std::unique_ptr<VertexBuffer> m_quad;
};

}  // namespace Velkaron::GL
