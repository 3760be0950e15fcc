#version 450 core
// Simulated ultrasound with attenuation, drawn row by row: each row reads the transmission of
// the row above from the target itself ("texSelf", written before the texture barrier that
// separates the rows). docs/simulation.md.
uniform float attenuation;
uniform float extRatio;
uniform sampler2D texSelf;
#include "VelkaronUS/UltrasoundSimulationCommon.glh"
#ifdef EXPORT_MODE
uniform float frameHeight;
#endif

#ifdef HOUNSFIELD
// The amplitude that reaches this row from the probe, and the HU of the row above (when there
// is one in the body): the rows above wrote it before the texture barrier that separates the
// rows. Alpha holds the transmission T of the row above (0 outside the fan, the volume or before
// the body); T(row) = T(row - 1) * (1 - r^2) * exp(-absorption * step length), r the amplitude
// reflection between the row and the one above, both taken where the pixel's scan line crosses
// the row above: straight up in linear fans, towards the apex in convex ones, so that shadows
// follow the beam. docs/simulation.md.
uniform float rowLength;  // millimetres
uniform vec3 right;
uniform float rightLen;

// Where this pixel's scan line crosses the row above: the columns it moves (x) and the length
// of that step in rows (y). Convex scan lines run out from the apex (q and the apex as in
// insideFan, pixels taken as square).
vec2 scanLineStep() {
#ifdef CURVED
  vec2 q = vec2(gl_FragCoord.x - 0.5, 1.0 / step2D.y - gl_FragCoord.y + 0.5);
  vec2 d = q - geomCenter;
  if (d.y < -1e-3)
    return vec2(d.x / d.y, length(d) / -d.y);
#endif
  return vec2(0.0, 1.0);
}

// The target on the row above, `shift` columns aside: linear between the two nearest columns,
// or the one of them inside the body (weight above 0) where the other is not: along a convex
// fan's side the line's neighbour beyond the edge would otherwise start the chain afresh.
vec4 rowAbove(float shift) {
  int row = int(gl_FragCoord.y);
  float x = gl_FragCoord.x - 0.5 + shift;
  int x0 = int(floor(x));
  float f = x - float(x0);
  int last = textureSize(texSelf, 0).x - 1;
  vec4 a = texelFetch(texSelf, ivec2(clamp(x0, 0, last), row - 1), 0);
  if (f == 0.0)
    return a;
  vec4 b = texelFetch(texSelf, ivec2(clamp(x0 + 1, 0, last), row - 1), 0);
  if (a.a > 0.0 && b.a > 0.0)
    return mix(a, b, f);
  return a.a > 0.0 ? a : b;
}

void main() {
  vec2 frame = frameCoordinate();
  vec3 p = samplingPosition(frame);
  bool inFan = insideVolume(p) && insideFan(frame);
  float hu = inFan ? meaning(p) : -1000.0;
  float value = inFan ? intensity(p) : 0.0;
  float gradient = inFan ? gradientMagnitude(p) : 0.0;
  int row = int(gl_FragCoord.y);
  vec2 along = scanLineStep();
  vec4 above = row == 0 ? vec4(0.0) : rowAbove(along.x);
  bool aboveInBody = above.a > 0.0;
  // Air before the body couples the probe: outside, no echo (the weight stays 0).
  bool inBody = inFan && (aboveInBody || !isAir(hu));
  float reaching = aboveInBody ? above.a : 1.0;
  vec3 previous = p - up * upLen * step2D.y + right * rightLen * step2D.x * along.x;
  float r = aboveInBody ? reflection(meaning(previous), hu) : 0.0;
  float t = clamp(reaching * (1.0 - r * r) * exp(-absorptionPerMm(hu) * rowLength * along.y), 1e-6, 2.0);
  float huAbove = aboveInBody ? huAboveForEcho(p, hu) : hu;
  float s = inBody ? simulatedCt(huAbove, hu, reaching, frame) : 0.0;
#ifdef EXPORT_MODE
  out_target = vec4(inFan ? storedValue(p) : 0.0, 0.0, 0.0, 1.0);
  out_second = vec4(0.0, compressionShift(v_texCoord.xyz, frame) * frameHeight, 0.0, 0.0);
#else
#ifdef SM
  float compared = s;
#else
  float compared = value;
#endif
  out_target = vec4(compared, gradient, texture(texUS, frame).r, inBody ? t : 0.0);
  out_second = vec4(s, 0.0, 0.0, 1.0);
#endif
}
#else
// Transmission at this row: T(row) = T(row - 1) * exp(-attenuation * (G(row - 1) + 1 / H)),
// 1 on the first row and below rows outside the volume or fan (weight 0).
float transmission() {
  int row = int(gl_FragCoord.y);
  if (row == 0)
    return 1.0;
  vec4 above = texelFetch(texSelf, ivec2(gl_FragCoord.x, row - 1), 0);
  float previous = above.a > 0.0 ? above.a : 1.0;
  return previous * exp(-attenuation * (above.g + step2D.y));
}

void main() {
  vec2 frame = frameCoordinate();
  vec3 p = samplingPosition(frame);
  bool inside = insideVolume(p) && insideFan(frame);
  float value = inside ? intensity(p) : 0.0;
  float gradient = inside ? gradientMagnitude(p) : 0.0;
  float t = transmission();
  float s = inside ? simulated(value, gradient, t, frame) : 0.0;
#ifdef EXPORT_MODE
  out_target = vec4(inside ? storedValue(p) : 0.0, 0.0, 0.0, 1.0);
  out_second = vec4(0.0, compressionShift(v_texCoord.xyz, frame) * frameHeight, 0.0, 0.0);
#else
#ifdef SM
  float compared = s;
#else
  float compared = value;
#endif
  out_target = vec4(compared, gradient, texture(texUS, frame).r, inside ? t : 0.0);
  out_second = vec4(s, 0.0, 0.0, 1.0);
#endif
}
#endif
