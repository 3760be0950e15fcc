/*
 * Turns a UTF-8 string into one textured quad. FontLibrary finds a face through fontconfig, keeps
 * it open and has FreeType rasterise the glyphs into a TextLayout; premultipliedTextPixels merges
 * them into one RGBA image, which renderText uploads and draws at the corner from
 * alignedTextCorner. measureText runs the same layout and stops there, so measured and drawn boxes
 * agree. Layout works in whole pixels with y up from the baseline, while glyph bitmaps run
 * top-down. The font library is shared by the process behind a mutex; the pipeline and quad belong
 * to each TextRenderer.
 */
#include "sdk/gl/TextRenderer.h"

#include "sdk/core/ModuleLoader.h"
#include "sdk/gl/DpiScale.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

// fontconfig is opened on the first text drawn, not at the start of every process.
#define FONTCONFIG(name) VELKARON_LIBRARY_FUNCTION("libfontconfig.so.1", name)

namespace Velkaron::GL {

namespace {

// Logical pixels per inch: one point is 96/72 pixels, as on common desktops.
constexpr double kTextLogicalDpi = 96.0;

std::vector<char32_t> decodeUtf8(const std::string& text) {
  constexpr char32_t replacement = 0xFFFD;
  std::vector<char32_t> codePoints;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; a stray continuation byte (0x80 to 0xBF)
    // or a lead from 0xF8 up gives 0.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + size_t(length) > text.size()) {
      codePoints.push_back(replacement);
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // gives 0x2, then 0x82, then 0x20AC.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + size_t(k)]);
      valid = valid && (next >> 6) == 0x2;
      value = (value << 6) | (next & 0x3F);
    }
    codePoints.push_back(valid ? value : replacement);
    // A broken sequence uses up one byte only, so C3 41 becomes the replacement character followed
    // by a normal "A".
    i += valid ? size_t(length) : 1;
  }
  return codePoints;
}

// One glyph placed on the line: its coverage bitmap with the top-left corner at (left, top)
// relative to the pen's start on the baseline, y up.
struct PlacedGlyph {
  int left = 0;
  int top = 0;
  int width = 0;
  int rows = 0;
  // One byte per pixel without row padding; stays empty when the layout is only measured.
  std::vector<unsigned char> coverage;  // rows top-down
};

struct TextLayout {
  TextRenderer::TextSize size;
  int originX = 0;  // pen start, pixels from the box's left edge
  std::vector<PlacedGlyph> glyphs;
};

// FreeType and fontconfig for the whole process: FreeType's library object is not
// thread-safe, so every use goes through the one mutex.
class FontLibrary {
public:
  static FontLibrary& get() {
    static FontLibrary library;
    return library;
  }

  std::string fontFile(const TextRenderer::Font& font) {
    std::lock_guard lock(m_mutex);
    // Asks fontconfig each time and does not open the face.
    return match(font).first;
  }

  TextLayout layout(const std::string& text, const TextRenderer::Font& font, bool withBitmaps) {
    std::lock_guard lock(m_mutex);
    FT_Face face = faceFor(font);
    const double pixelsPerInch = kTextLogicalDpi * dpiScale();
    const auto dpi = static_cast<FT_UInt>(std::lround(std::max(pixelsPerInch, 1.0)));
    // FreeType takes sizes in 1/64 point: 11 pt becomes 704, which at 96 dpi is about 14.7 pixels
    // per em.
    const auto charSize = static_cast<FT_F26Dot6>(std::lround(std::clamp(font.size, 1.0, 1000.0) * 64.0));
    // Cached faces are shared between sizes, so the size left by an earlier call must be replaced
    // before any metric is read.
    if (FT_Set_Char_Size(face, 0, charSize, dpi, dpi) != 0)
      throw std::runtime_error(fmt::format("TextRenderer: font \"{}\" cannot be set to {} pt", font.family, font.size));

    TextLayout result;
    // Metrics are in 1/64 pixel and are rounded outwards so the box never cuts them: 870 gives 14,
    // and a descender of -222 gives -4.
    int ascender = static_cast<int>(std::ceil(face->size->metrics.ascender / 64.0));
    int descender = static_cast<int>(std::floor(face->size->metrics.descender / 64.0));
    int left = 0;
    int pen = 0;
    int right = 0;
    FT_UInt previous = 0;
    for (const char32_t codePoint : decodeUtf8(text)) {
      // Index 0 means the font lacks the character; FreeType then loads the font's missing-glyph
      // shape, and the next character gets no kerning against it.
      const FT_UInt index = FT_Get_Char_Index(face, codePoint);
      if (previous != 0 && FT_HAS_KERNING(face)) {
        FT_Vector kerning{};
        FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &kerning);
        pen += static_cast<int>(std::lround(kerning.x / 64.0));
      }
      previous = index;
      // A glyph that fails to load adds neither ink nor advance, and the rest of the line is still
      // laid out.
      if (FT_Load_Glyph(face, index, FT_LOAD_RENDER) != 0)
        continue;
      const FT_GlyphSlot slot = face->glyph;
      const FT_Bitmap& bitmap = slot->bitmap;
      PlacedGlyph glyph;
      glyph.left = pen + slot->bitmap_left;
      glyph.top = slot->bitmap_top;
      glyph.width = static_cast<int>(bitmap.width);
      glyph.rows = static_cast<int>(bitmap.rows);
      // A space has no bitmap and only moves the pen.
      if (glyph.width > 0 && glyph.rows > 0) {
        // Ink may reach beyond the pen's path or the font's metrics, so the box grows to hold it;
        // premultipliedTextPixels relies on this.
        left = std::min(left, glyph.left);
        right = std::max(right, glyph.left + glyph.width);
        ascender = std::max(ascender, glyph.top);
        descender = std::min(descender, glyph.top - glyph.rows);
        // The slot's bitmap is overwritten by the next FT_Load_Glyph, so the coverage has to be
        // copied now.
        if (withBitmaps)
          glyph.coverage = copyCoverage(bitmap);
        result.glyphs.push_back(std::move(glyph));
      }
      pen += static_cast<int>(std::lround(slot->advance.x / 64.0));
      // Following the pen as well as the ink makes trailing spaces count towards the width.
      right = std::max(right, pen);
    }
    // If the first glyph starts 2 pixels left of the pen, left is -2: originX becomes 2 and, with
    // right at 50, the width is 52.
    result.originX = -left;
    result.size.width = right - left;
    // With ascender 14 and descender -4 the height is 18 and the baseline 4. An empty string has
    // this height too, but width 0.
    result.size.height = ascender - descender;
    result.size.baseline = -descender;
    return result;
  }

private:
  FontLibrary() {
    if (FT_Init_FreeType(&m_library) != 0)
      throw std::runtime_error("TextRenderer: FreeType cannot be initialised");
  }
  ~FontLibrary() {
    // Faces go first, because FT_Done_FreeType also destroys the faces still open and would leave
    // these handles dangling.
    for (auto& [key, face] : m_faces)
      FT_Done_Face(face);
    FT_Done_FreeType(m_library);
  }

  static std::vector<unsigned char> copyCoverage(const FT_Bitmap& bitmap) {
    std::vector<unsigned char> coverage(size_t(bitmap.width) * bitmap.rows);
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      // The pitch is the distance between rows in bytes and may exceed the width, so rows are
      // copied one at a time.
      const unsigned char* source = bitmap.buffer + std::ptrdiff_t(row) * bitmap.pitch;
      std::copy(source, source + bitmap.width, coverage.begin() + std::ptrdiff_t(row) * bitmap.width);
    }
    return coverage;
  }

  // The file and face index fontconfig picks for the font.
  static std::pair<std::string, int> match(const TextRenderer::Font& font) {
    if (!FONTCONFIG(FcInit)())
      throw std::runtime_error("TextRenderer: fontconfig cannot be initialised");
    FcPattern* pattern = FONTCONFIG(FcPatternCreate)();
    FONTCONFIG(FcPatternAddString)(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(font.family.c_str()));
    FONTCONFIG(FcPatternAddInteger)(pattern, FC_WEIGHT, font.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FONTCONFIG(FcPatternAddInteger)(pattern, FC_SLANT, font.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FONTCONFIG(FcPatternAddBool)(pattern, FC_SCALABLE, FcTrue);
    // Both substitutions must run before FcFontMatch: they apply the configured aliases and fill
    // in the properties not set above.
    FONTCONFIG(FcConfigSubstitute)(nullptr, pattern, FcMatchPattern);
    FONTCONFIG(FcDefaultSubstitute)(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* matched = FONTCONFIG(FcFontMatch)(nullptr, pattern, &result);
    FONTCONFIG(FcPatternDestroy)(pattern);
    FcChar8* file = nullptr;
    int index = 0;
    const bool found = matched && FONTCONFIG(FcPatternGetString)(matched, FC_FILE, 0, &file) == FcResultMatch && file;
    // The string belongs to the matched pattern, so it is copied before that pattern is destroyed.
    std::string path = found ? reinterpret_cast<const char*>(file) : "";
    if (matched && FONTCONFIG(FcPatternGetInteger)(matched, FC_INDEX, 0, &index) != FcResultMatch)
      index = 0;
    if (matched)
      FONTCONFIG(FcPatternDestroy)(matched);
    // Thrown only after both patterns have been released.
    if (path.empty())
      throw std::runtime_error(fmt::format("TextRenderer: no font found for the family \"{}\"", font.family));
    return {path, index};
  }

  // The caller must hold m_mutex. Size and colour are not in the key, so they share one face; a
  // failed lookup is not cached and is tried again next time.
  FT_Face faceFor(const TextRenderer::Font& font) {
    const auto key = std::make_tuple(font.family, font.bold, font.italic);
    if (const auto it = m_faces.find(key); it != m_faces.end())
      return it->second;
    const auto [path, index] = match(font);
    FT_Face face = nullptr;
    if (FT_New_Face(m_library, path.c_str(), index, &face) != 0)
      throw std::runtime_error(fmt::format("TextRenderer: the font file \"{}\" cannot be loaded", path));
    m_faces.emplace(key, face);
    return face;
  }

  std::mutex m_mutex;
  FT_Library m_library = nullptr;
  // Owns the open faces, which stay open until the library is destroyed.
  std::map<std::tuple<std::string, bool, bool>, FT_Face> m_faces;
};

// The box's coverage as premultiplied RGBA rows bottom-up (GL's order) in `color`.
std::vector<unsigned char> premultipliedTextPixels(const TextLayout& layout, const Eigen::Vector4d& color) {
  const int width = layout.size.width;
  const int height = layout.size.height;
  std::vector<unsigned char> coverage(size_t(width) * size_t(height), 0);
  const int baselineRowFromTop = height - layout.size.baseline;
  for (const PlacedGlyph& glyph : layout.glyphs)
    for (int row = 0; row < glyph.rows; ++row) {
      // With height 18 and baseline 4 the baseline lies at row 14, so a glyph with top 10 starts
      // at row 4. The box from layout() keeps every index in range; there is no check here.
      const int y = baselineRowFromTop - glyph.top + row;
      for (int column = 0; column < glyph.width; ++column) {
        const int x = layout.originX + glyph.left + column;
        unsigned char& target = coverage[size_t(y) * size_t(width) + size_t(x)];
        // Where neighbouring glyphs overlap, the stronger coverage wins, so neither erases the
        // other and the sum cannot overflow a byte.
        target = std::max(target, glyph.coverage[size_t(row) * size_t(glyph.width) + size_t(column)]);
      }
    }
  const Eigen::Vector4d clamped = color.cwiseMax(0.0).cwiseMin(1.0);
  std::vector<unsigned char> pixels(coverage.size() * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The row index is mirrored because coverage is top-down and the output bottom-up. With
      // colour alpha 0.5 and coverage 128, alpha is about 0.251 and is stored as 64; a red of 0.5
      // is stored as 32.
      const double alpha = clamped[3] * coverage[size_t(height - 1 - y) * size_t(width) + size_t(x)] / 255.0;
      unsigned char* pixel = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
      for (int c = 0; c < 3; ++c)
        pixel[c] = static_cast<unsigned char>(std::lround(clamped[c] * alpha * 255.0));
      pixel[3] = static_cast<unsigned char>(std::lround(alpha * 255.0));
    }
  return pixels;
}

// Lower-left corner of the box for the anchor (x, y) and the alignments.
Eigen::Vector2d alignedTextCorner(const TextRenderer::TextSize& size, double x, double y, int horizontal,
                                  int vertical) {
  double left = x;
  if (horizontal == TextRenderer::AlignHCenter)
    left = x - size.width / 2.0;
  else if (horizontal == TextRenderer::AlignRight)
    left = x - size.width;
  // The baseline and left cases are the defaults, which unknown alignment values keep.
  double bottom = y - size.baseline;
  if (vertical == TextRenderer::AlignTop)
    bottom = y - size.height;
  else if (vertical == TextRenderer::AlignVCenter)
    bottom = y - size.height / 2.0;
  else if (vertical == TextRenderer::AlignBottom)
    bottom = y;
  // Whole pixels make texels line up with screen pixels. A box 51 wide centred on 100 starts at
  // 74.5 and is moved to 75.
  return {std::round(left), std::round(bottom)};
}

// Context state that drawing text with its own pipeline changes and no state group covers:
// line width and smoothing, program point size, the constant value of the colour attribute
// (where the shared pipeline keeps its colour for arrays without colours) and the 2D texture
// of unit 0. Put back on destruction, so callers may draw text between their own draws.
class TextDrawingStateKeeper {
public:
  TextDrawingStateKeeper() {
    glGetFloatv(GL_LINE_WIDTH, &m_lineWidth);
    m_lineSmooth = glIsEnabled(GL_LINE_SMOOTH);
    m_programPointSize = glIsEnabled(GL_PROGRAM_POINT_SIZE);
    glGetVertexAttribfv(kColorAttribute, GL_CURRENT_VERTEX_ATTRIB, m_color);
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    // GL_TEXTURE_BINDING_2D reports the active unit, so unit 0 is selected for the query and the
    // caller's unit is put back after it.
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_texture);
    glActiveTexture(static_cast<GLenum>(active));
  }
  ~TextDrawingStateKeeper() {
    glLineWidth(m_lineWidth);
    setCapability(GL_LINE_SMOOTH, m_lineSmooth);
    setCapability(GL_PROGRAM_POINT_SIZE, m_programPointSize);
    glVertexAttrib4fv(kColorAttribute, m_color);
    const auto texture = static_cast<GLuint>(m_texture);
    // If no texture was bound, or it has been deleted since, unit 0 stays as the drawing left it.
    if (texture != 0 && glIsTexture(texture))
      glBindTextureUnit(0, texture);
  }
  TextDrawingStateKeeper(const TextDrawingStateKeeper&) = delete;
  TextDrawingStateKeeper& operator=(const TextDrawingStateKeeper&) = delete;

private:
  static void setCapability(GLenum capability, bool on) {
    if (on)
      glEnable(capability);
    else
      glDisable(capability);
  }

  static constexpr GLuint kColorAttribute = 1;
  GLfloat m_lineWidth = 1.0f;
  bool m_lineSmooth = false;
  bool m_programPointSize = false;
  GLfloat m_color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  GLint m_texture = 0;
};

}  // namespace

TextRenderer& TextRenderer::instance() {
  return InstanceManagerBase::lookup<TextRenderer>();
}

TextRenderer::TextRenderer()
  : m_pipeline(std::make_unique<FixedFunctionPipeline>()), m_quad(std::make_unique<VertexBuffer>(GL_STATIC_DRAW)) {
  // A unit square in fan order, with texture coordinates equal to its corners: (0, 0) is the lower
  // left, matching the bottom-up pixel rows. renderText scales it to each box.
  const std::vector<Eigen::Vector3f> corners{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const std::vector<Eigen::Vector2f> texCoords{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  m_quad->setData(corners, texCoords);
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs the full definitions.
TextRenderer::~TextRenderer() = default;

TextRenderer::TextSize TextRenderer::measureText(const std::string& text, const Font& font) {
  // Glyphs are still rasterised, since their extents come from the bitmaps; only the copying is
  // skipped.
  return FontLibrary::get().layout(text, font, false).size;
}

std::string TextRenderer::fontFile(const Font& font) {
  return FontLibrary::get().fontFile(font);
}

void TextRenderer::renderText(const std::string& text, double x, double y, const Font& font, int horizontalAlignment,
                              int verticalAlignment) {
  const TextLayout layout = FontLibrary::get().layout(text, font, true);
  // Empty or all-blank text ends here. Font errors are thrown by the line above, so in both cases
  // no GL state has been touched.
  if (layout.size.width <= 0 || layout.size.height <= 0 || layout.glyphs.empty())
    return;
  const std::vector<unsigned char> pixels = premultipliedTextPixels(layout, font.color);

  const StateGuard guard(StateGuard::State::Blend | StateGuard::State::Program | StateGuard::State::DepthTest |
                         StateGuard::State::Bindings);
  // Declared after the guard and so destroyed before it; the guard then has the last word on the
  // active texture unit.
  const TextDrawingStateKeeper keeper;
  const GlImage texture(PixelType::UByte, layout.size.width, layout.size.height, 1, 4, 0, pixels.data());
  ViewState screen;
  screen.setViewportFromCurrentContext();
  // One unit equals one viewport pixel, with the origin at the lower left.
  screen.setProjectionMatrix(createOrtho(0.0, screen.width(), 0.0, screen.height(), -1.0, 1.0));
  const Eigen::Vector2d corner = alignedTextCorner(layout.size, x, y, horizontalAlignment, verticalAlignment);
  Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
  // Scales the unit square to the box and moves it to the corner, so (1, 1) lands on the corner
  // plus width and height.
  placement(0, 0) = layout.size.width;
  placement(1, 1) = layout.size.height;
  placement.block<2, 1>(0, 3) = corner;
  screen.setModelViewMatrix(placement);

  glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // The colours already carry their alpha; GL_SRC_ALPHA as source factor would apply it twice and
  // darken soft edges.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  texture.bind(0);
  m_pipeline->enable(screen, 2);
  m_quad->draw(Primitive::TriangleFan);
  texture.unbind();
}

}  // namespace Velkaron::GL
