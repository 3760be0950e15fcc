#version 450 core
// Selection 0: the uniform colour; 1: the vertex colour; 2: the texture times the colour.
// Smooth points are discs whose edge fades over about one pixel. Stippled lines drop the
// fragments whose bit of the 16-bit pattern is 0; bit k covers window pixels
// [k * factor, (k + 1) * factor) of the distance from the segment's provoking vertex.
in vec4 v_color;
in vec4 v_texCoord;
noperspective in vec2 v_windowPosition;
flat in vec2 v_lineAnchor;
uniform int u_shaderSelection;
uniform vec4 u_color;
uniform bool u_pointSmooth;
uniform sampler2D u_texture;
uniform int u_stipplePattern;
uniform int u_stippleFactor;
out vec4 out_color;
void main() {
  if (u_stipplePattern != 0xFFFF) {
    int bit = int(floor(length(v_windowPosition - v_lineAnchor) / float(u_stippleFactor))) % 16;
    if (((u_stipplePattern >> bit) & 1) == 0)
      discard;
  }
  vec4 color = u_color;
  if (u_shaderSelection == 1)
    color = v_color;
  else if (u_shaderSelection == 2)
    color = texture(u_texture, v_texCoord.xy) * u_color;
  if (u_pointSmooth) {
    float r = length(gl_PointCoord * 2.0 - 1.0);
    float coverage = 1.0 - smoothstep(1.0 - 2.0 * fwidth(r), 1.0, r);
    if (coverage <= 0.0)
      discard;
    color.a *= coverage;
  }
  out_color = color;
}
