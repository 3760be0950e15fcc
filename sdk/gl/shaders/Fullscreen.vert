#version 450 core
// Covers the viewport with GL::FullscreenSquare (attribute 0: position in -1..1).
layout(location = 0) in vec3 in_position;
void main() {
  gl_Position = vec4(in_position, 1.0);
}
