#version 450
in vec2 v_texCoord;
out vec4 outColor;
uniform sampler2D u_image;

void main() {
  outColor = texture(u_image, v_texCoord);
}
