#version 450 core
// GlSliceRendererImage: the image's value at the fragment's world position, mapped by the
// display arguments (DisplayOptions2d: c = v * scale + shift, inverted, gamma, colour map).
// Positions outside the image (texture coordinate outside 0..1 on any axis; for a 2D image
// outside the slab of its one slice) are discarded, so what the caller cleared to stays. A
// volume with a deformation is read where the deformation's include "deform" says
// (Deformation, volumes), and a read outside the volume is discarded too. With a mask include
// ("mask", GlMask), a pixel whose mask value is 0 is discarded too, or drawn in
// "maskRenderingColor" with mask rendering mode 1 (DisplayOptions2d).
in vec3 v_world;
#ifdef IMAGE_3D
uniform sampler3D u_image;
#else
uniform sampler2D u_image;
#endif
uniform mat4 u_worldToTexture;
uniform int u_channels;
uniform float shift;
uniform float scale;
uniform bool invert;
uniform float gamma;
uniform float alpha;
uniform int useColormap;
uniform sampler2D colormap;
#ifdef IMAGE_MASK
uniform vec3 u_imageSize;
uniform int maskRenderingMode;
uniform vec4 maskRenderingColor;
#endif
out vec4 out_value;
void main() {
  vec3 tc = (u_worldToTexture * vec4(v_world, 1.0)).xyz;
  if (any(lessThan(tc, vec3(0.0))) || any(greaterThan(tc, vec3(1.0))))
    discard;
#if defined(IMAGE_3D) && defined(IMAGE_DEFORM)
  // The volume's deformation: where its image is read for the drawn point.
  tc = deform_deformTexCoord(tc);
  if (any(lessThan(tc, vec3(0.0))) || any(greaterThan(tc, vec3(1.0))))
    discard;
#endif
#ifdef IMAGE_3D
  vec4 v = texture(u_image, tc);
#else
  vec4 v = texture(u_image, tc.xy);
#endif
#ifdef IMAGE_MASK
  // The mask of the pixel the point lies in (the centre of pixel i at i + 0.5).
  vec3 pixel = min(floor(tc * u_imageSize), u_imageSize - 1.0) + 0.5;
  if (mask_maskValue(pixel, v) <= 0.0) {
    if (maskRenderingMode != 1)
      discard;
    out_value = maskRenderingColor;
    return;
  }
#endif
  if (u_channels == 1)
    v = vec4(v.rrr, 1.0);
  else if (u_channels < 4)
    v.a = 1.0;
  vec3 c = v.rgb * scale + shift;
  if (invert)
    c = 1.0 - c;
  if (gamma != 1.0)
    c = pow(max(c, vec3(0.0)), vec3(gamma));
  float a = u_channels == 4 ? v.a * alpha : alpha;
  if (useColormap != 0) {
    vec4 mapped = texture(colormap, vec2(clamp(c.r, 0.0, 1.0), 0.5));
    c = mapped.rgb;
    a *= mapped.a;
  }
  out_value = vec4(c, a);
}
