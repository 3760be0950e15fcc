#version 450 core
// Writes one slice of an explicit mask. The mask include is defined by the program under the
// name "mask" (GlMask contract); the target is an unsigned normalised 8-bit image, so the
// mask value v is written as v / 255 to store the byte v.
uniform float u_slice;
out vec4 out_mask;
void main() {
  float value = mask_maskValue(vec3(gl_FragCoord.xy, u_slice + 0.5), vec4(0.0));
  out_mask = vec4(clamp(value, 0.0, 255.0) / 255.0, 0.0, 0.0, 1.0);
}
