#version 450 core
// Simulated ultrasound of a cardiac volume: the echo takes its gradient from the precomputed
// intensity-normalised smoothed gradient ("texGradient", magnitude in alpha) and is suppressed
// inside the blood mask ("texBlood") by bloodSuppression; with attenuation the rows are drawn
// one by one as in UltrasoundSimulation.frag. docs/simulation.md.
uniform float attenuation;
uniform float extRatio;
uniform sampler2D texSelf;
uniform sampler3D texBlood;
uniform sampler3D texGradient;
uniform float bloodSuppression;
#include "VelkaronUS/UltrasoundSimulationCommon.glh"
#ifdef EXPORT_MODE
uniform float frameHeight;
#endif

float transmission() {
  int row = int(gl_FragCoord.y);
  if (attenuation == 0.0 || row == 0)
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
  float blood = inside ? texture(texBlood, p).r : 0.0;
  float gradient = inside ? texture(texGradient, p).a * (1.0 - bloodSuppression * blood) : 0.0;
  float t = transmission();
  float s = inside ? simulated(value * (1.0 - bloodSuppression * blood), gradient, t, frame) : 0.0;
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
