#version 450 core
// A sweep frame in a 3D view (GlSweep3D): the unit square scaled to the frame's physical
// size ("u_scaling": half width, half height in millimetres) around the image centre, placed
// by the frame's matrix (image millimetres to world).

layout(location = 0) in vec3 in_position;  // -1..1
layout(location = 1) in vec2 in_texCoord;  // 0..1, (0, 0) at the first pixel's corner

uniform mat4 u_modelMatrix;
uniform mat4 u_viewMatrix;
uniform mat4 u_projectionMatrix;
uniform vec4 u_scaling;

out vec2 v_texCoord;

void main() {
  v_texCoord = in_texCoord;
  vec4 image = vec4(in_position.xy * u_scaling.xy, 0.0, 1.0);
  gl_Position = u_projectionMatrix * u_viewMatrix * u_modelMatrix * image;
}
