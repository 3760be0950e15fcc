#version 450 core
// Sweep frames facing the drawn plane (GlSweepReconstruction, parallel mode): one frame quad
// in world millimetres, projected onto the plane by the view.

layout(location = 0) in vec3 in_position;  // frame corner, world millimetres
layout(location = 1) in vec3 in_texCoord;  // frame texture u, v; w: facing weight

uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;

out vec3 v_world;
out vec2 v_texCoord;
flat out float v_facing;

void main() {
  v_world = in_position;
  v_texCoord = in_texCoord.xy;
  v_facing = in_texCoord.z;
  gl_Position = u_projectionMatrix * u_viewMatrix * vec4(in_position, 1.0);
}
