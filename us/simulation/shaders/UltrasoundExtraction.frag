#version 450 core
// The volume prepared for comparison with an ultrasound frame (no attenuation); with SIMMODE
// also the simulated image in colour attachment 1. Export mode writes the volume value and the
// compression displacement (frame millimetres along y) instead. docs/simulation.md.
uniform float attenuation;
uniform float extRatio;
#include "VelkaronUS/UltrasoundSimulationCommon.glh"
#ifdef EXPORT_MODE
uniform float frameHeight;
#endif

void main() {
  vec2 frame = frameCoordinate();
  vec3 p = samplingPosition(frame);
  bool inside = insideVolume(p) && insideFan(frame);
  float value = inside ? intensity(p) : 0.0;
  float gradient = inside ? gradientMagnitude(p) : 0.0;
#ifdef HOUNSFIELD
  float hu = meaning(p);
  float s = inside ? simulatedCt(huAboveForEcho(p, hu), hu, 1.0, frame) : 0.0;
#else
  float s = inside ? simulated(value, gradient, 1.0, frame) : 0.0;
#endif
#ifdef EXPORT_MODE
  out_target = vec4(inside ? storedValue(p) : 0.0, 0.0, 0.0, 1.0);
  out_second = vec4(0.0, compressionShift(v_texCoord.xyz, frame) * frameHeight, 0.0, 0.0);
#else
  out_target = vec4(valueCompared(value, gradient), gradient, texture(texUS, frame).r, inside ? 1.0 : 0.0);
  out_second = vec4(s, 0.0, 0.0, 1.0);
#endif
}
