#version 450 core
// Unsharp masking of a reconstructed MPR slice of a sweep (GlSliceRendererSweep). All inputs
// have the view's size and are read texel by texel at the fragment:
// - u_intensityOriginal: the reconstructed colour, alpha > 0 where frames contributed;
// - u_distance: the reconstruction's border channel (docs/compounding.md): r the encoded
//   distance to the sweep border (0 = not covered), g |n_plane . n_frame| of the frames that
//   made the pixel (1: frames lie in the plane, 0: frames cut it at right angles);
// - u_angle: a further in-plane measure in r (0 where nothing wrote it); the larger counts;
// - u_depth: the reconstruction's depth (not needed for the mask);
// - u_intensitySmoothed: u_intensityOriginal blurred over about 3 mm.
// Frames that lie in the plane are shown as sharp as they were recorded; the farther the
// frames turn away from the plane, the more the interpolation between them blurred, and the
// more the difference to the blurred copy is added back. u_angleWeighting 0 sharpens every
// pixel alike, 1 only by the angle.
uniform sampler2D u_intensityOriginal;
uniform sampler2D u_distance;
uniform sampler2D u_angle;
uniform sampler2D u_depth;
uniform sampler2D u_intensitySmoothed;
uniform float u_strength;
uniform float u_angleWeighting;
out vec4 out_color;
void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  vec4 original = texelFetch(u_intensityOriginal, pixel, 0);
  vec4 border = texelFetch(u_distance, pixel, 0);
  if (original.a <= 0.0 && border.r <= 0.0)
    discard;
  vec4 smoothed = texelFetch(u_intensitySmoothed, pixel, 0);
  float inPlane = clamp(max(border.g, texelFetch(u_angle, pixel, 0).r), 0.0, 1.0);
  float weight = mix(1.0, 1.0 - inPlane, clamp(u_angleWeighting, 0.0, 1.0));
  vec3 sharpened = original.rgb + u_strength * weight * (original.rgb - smoothed.rgb);
  out_color = vec4(clamp(sharpened, 0.0, 1.0), original.a);
}
