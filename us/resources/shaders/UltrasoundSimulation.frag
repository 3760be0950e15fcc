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
  out_target = vec4(value, 0.0, 0.0, 1.0);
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
