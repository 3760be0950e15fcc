#version 450 core
// GlSliceRendererImage: a slice rectangle given in world millimetres (attribute 0) drawn with
// the view's matrices; every fragment carries its world position.
layout(location = 0) in vec3 in_position;
uniform mat4 u_projectionMatrix;
uniform mat4 u_modelViewMatrix;
out vec3 v_world;
void main() {
  v_world = in_position;
  gl_Position = u_projectionMatrix * u_modelViewMatrix * vec4(in_position, 1.0);
}
