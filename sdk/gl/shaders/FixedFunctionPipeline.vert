#version 450 core
// The stand-in for the fixed-function pipeline (GL::FixedFunctionPipeline). Attribute 1 is a
// colour or a texture coordinate, whichever the shader selection reads.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec4 in_attribute1;
uniform mat4 u_modelViewMatrix;
uniform mat4 u_projectionMatrix;
uniform float u_pointSize;
uniform vec4 u_viewport;
out vec4 v_color;
out vec4 v_texCoord;
noperspective out vec2 v_windowPosition;
flat out vec2 v_lineAnchor;
void main() {
  gl_Position = u_projectionMatrix * u_modelViewMatrix * vec4(in_position, 1.0);
  gl_PointSize = u_pointSize;
  v_color = in_attribute1;
  v_texCoord = in_attribute1;
  // Window position for stippled lines: the pattern runs from the segment's provoking vertex.
  v_windowPosition = (gl_Position.xy / gl_Position.w * 0.5 + 0.5) * u_viewport.zw + u_viewport.xy;
  v_lineAnchor = v_windowPosition;
}
