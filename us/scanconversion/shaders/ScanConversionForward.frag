#version 450 core
// Scan conversion, prescan to fan: every pixel of the fan image takes the prescan value at the
// (u, v) of its position. The frame geometry's transform enters as the include "transform"
// (define IMAGE_TRANSFORM), the input frame's mask, when it has one, as "mask" (IMAGE_MASK).
// Pixels without a prescan sample, or whose sample the input mask leaves out, get the fill
// value, which the output's intensity mask relies on.

// With SAMPLE_POSITIONS defined the program writes, instead of a value, the input texture
// position each output pixel samples (x, y) and 1 in z, or 0 in z where it samples none: a
// map that the CPU remap of software renderers reads once per geometry.

uniform sampler2D u_prescanInput;
uniform mat4 u_textureToImageMatrix;  // output texture coordinates to image millimetres
uniform float u_outputMaskValue;
uniform vec2 u_outputSize;            // pixels
out vec4 out_value;

bool insideUnitSquare(vec2 uv) {
  return all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0)));
}

void main() {
#ifdef SAMPLE_POSITIONS
  out_value = vec4(0.0);
#else
  out_value = vec4(u_outputMaskValue);
#endif
#ifdef IMAGE_TRANSFORM
  vec2 frame = (u_textureToImageMatrix * vec4(gl_FragCoord.xy / u_outputSize, 0.5, 1.0)).xy;
  vec2 uv = transform_frameToPrescan(frame);
  if (!insideUnitSquare(uv))
    return;
#ifdef SAMPLE_POSITIONS
  out_value = vec4(uv, 1.0, 0.0);
  return;
#endif
  vec4 value = texture(u_prescanInput, uv);
#ifdef IMAGE_MASK
  vec2 inputPixel = uv * vec2(textureSize(u_prescanInput, 0));
  if (mask_maskValue(vec3(inputPixel, 0.5), value) == 0.0)
    return;
#endif
  out_value = value;
#endif
}
