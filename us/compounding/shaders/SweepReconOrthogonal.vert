#version 450 core
// Strips between the intersection lines of two consecutive sweep frames with the drawn plane
// (GlSweepReconstruction, orthogonal mode). One strip is a fan of six vertices around its
// centre; the frame texture coordinates at its four corners are the same for every vertex and
// arrive as constant attributes.

layout(location = 0) in vec3 in_position;     // world millimetres
layout(location = 1) in vec2 in_fanCoord;     // s: 0 on frame 1's line, 1 on frame 2's; t: 0 at the A ends, 1 at the B ends
layout(location = 2) in vec4 in_cornersA;     // xy: frame 1 coordinate at A1, zw: frame 2 coordinate at A2
layout(location = 3) in vec4 in_cornersB;     // xy: frame 2 coordinate at B2, zw: frame 1 coordinate at B1

uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;

out vec2 v_fanCoord;
flat out vec4 v_cornersA;
flat out vec4 v_cornersB;

void main() {
  v_fanCoord = in_fanCoord;
  v_cornersA = in_cornersA;
  v_cornersB = in_cornersB;
  gl_Position = u_projectionMatrix * u_viewMatrix * vec4(in_position, 1.0);
}
