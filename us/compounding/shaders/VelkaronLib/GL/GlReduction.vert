#version 450 core
// Draws geometry given in model coordinates (attribute 0) with "_projectionMatrix" (model to
// clip space) and passes attribute 1 on as v_texCoord (components the buffer lacks read as 0).
// Reconstruction passes draw a plane with its world position in attribute 1, so that every
// fragment knows where in the world it lies.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec4 in_texCoord;
uniform mat4 _projectionMatrix;
out vec3 v_texCoord;
void main() {
  v_texCoord = in_texCoord.xyz;
  gl_Position = _projectionMatrix * vec4(in_position, 1.0);
}
