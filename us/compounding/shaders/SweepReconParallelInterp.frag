#version 450 core
// Parallel mode's composition (GlSweepReconstruction): per pixel, the nearest frame in front of
// the plane ("img1" value, "img2" distance) and the nearest behind it ("img3", "img4"), as
// SweepReconParallelDist.frag wrote them, give the value at the plane: with both, linear in
// the distances (the value of a frame lying in the plane, distance 0, is taken as it is), or
// the nearer one with "nearestNeighbor"; with one side only, that side. Then the display
// mapping of the orthogonal mode. Pixels no frame reaches are discarded.

in vec4 v_texCoord;

uniform sampler2D img1;
uniform sampler2D img2;
uniform sampler2D img3;
uniform sampler2D img4;
uniform bool nearestNeighbor;

uniform float shift;
uniform float scale;
uniform bool invert;
uniform float gamma;
uniform float alpha;
uniform int useColormap;
uniform sampler2D colormap;

out vec4 out_value;

vec4 displayed(vec4 v) {
  vec3 c = v.rgb * scale + shift;
  if (invert)
    c = 1.0 - c;
  if (gamma != 1.0)
    c = pow(max(c, vec3(0.0)), vec3(gamma));
  // A colour map's own alpha counts: an overlay's map may leave its dark end transparent.
  float a = alpha;
  if (useColormap != 0) {
    vec4 mapped = texture(colormap, vec2(clamp(c.r, 0.0, 1.0), 0.5));
    c = mapped.rgb;
    a *= mapped.a;
  }
  return vec4(c, a);
}

void main() {
  ivec2 pixel = ivec2(v_texCoord.xy * vec2(textureSize(img1, 0)));
  vec4 front = texelFetch(img1, pixel, 0);
  vec4 frontInfo = texelFetch(img2, pixel, 0);
  vec4 back = texelFetch(img3, pixel, 0);
  vec4 backInfo = texelFetch(img4, pixel, 0);
  bool hasFront = front.a > 0.5;
  bool hasBack = back.a > 0.5;
  if (!hasFront && !hasBack)
    discard;
  vec4 value;
  if (hasFront && hasBack) {
    float df = frontInfo.r;
    float db = backInfo.r;
    if (nearestNeighbor || df + db <= 0.0)
      value = df <= db ? front : back;
    else
      value = (front * db + back * df) / (df + db);
  } else {
    value = hasFront ? front : back;
  }
  out_value = displayed(vec4(value.rgb, 1.0));
}
