#version 450 core
// Scan conversion, fan to prescan: every prescan pixel (u, v) takes the fan image's value at
// the frame position the include "transform" (define IMAGE_TRANSFORM) gives it. The input
// frame's mask, when it has one, enters as "mask" (IMAGE_MASK). Positions outside the fan
// image, or left out by the input mask, get the fill value.

// With SAMPLE_POSITIONS defined the program writes, instead of a value, the input texture
// position each output pixel samples (x, y) and 1 in z, or 0 in z where it samples none: a
// map that the CPU remap of software renderers reads once per geometry.

uniform sampler2D u_scanConvertedInput;
uniform mat4 u_imageToTextureMatrix;  // input image millimetres to its texture coordinates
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
  vec2 frame = transform_prescanToFrame(gl_FragCoord.xy / u_outputSize);
  vec2 tc = (u_imageToTextureMatrix * vec4(frame, 0.0, 1.0)).xy;
  if (!insideUnitSquare(tc))
    return;
#ifdef SAMPLE_POSITIONS
  out_value = vec4(tc, 1.0, 0.0);
  return;
#endif
  vec4 value = texture(u_scanConvertedInput, tc);
#ifdef IMAGE_MASK
  vec2 inputPixel = tc * vec2(textureSize(u_scanConvertedInput, 0));
  if (mask_maskValue(vec3(inputPixel, 0.5), value) == 0.0)
    return;
#endif
  out_value = value;
#endif
}
