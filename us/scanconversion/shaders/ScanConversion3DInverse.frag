#version 450 core
// 3D scan conversion, Cartesian volume to scanline volume, rendered slice by slice (one
// elevational beam per slice). The approximate variant of ScanConversion3DInverse.comp:
// without a mask, linear sampling is left to the texture unit.

uniform sampler3D u_cartesianVolume;
uniform ivec3 u_scanLineImgSize;
uniform vec3 u_volumeExtent;  // spacing x dimensions of the input, mm
uniform float u_slice;
out vec4 out_value;

#define SC3D_FETCH(voxel) texelFetch(u_cartesianVolume, voxel, 0).r
#include "VelkaronUS/ScanConversion3D.glh"

void main() {
  ivec3 index = ivec3(gl_FragCoord.xy, u_slice);
  ivec3 size = textureSize(u_cartesianVolume, 0);
  vec3 point;
  float value = 0.0;
  if (sc3d_cartesianPoint(index, u_scanLineImgSize, point)) {
    vec3 q = (point - u_volumeLowerLeftFront) / u_volumeSpacing - 0.5;
    if (sc3d_strictlyInside(q.z, size.z) && sc3d_strictlyInside(q.y, size.y) && sc3d_strictlyInside(q.x, size.x)) {
      if (u_linearInterpolation && !u_hasMask)
        value = sc3d_finish(texture(u_cartesianVolume, (q + 0.5) / vec3(size)).r * 255.0, true);
      else
        value = sc3d_sample(q);
    }
  }
  out_value = vec4(value / 255.0);
}
