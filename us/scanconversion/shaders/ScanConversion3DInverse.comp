#version 450 core
// 3D scan conversion, Cartesian volume to scanline volume: every sample of every beam takes
// the Cartesian volume's value at its position; samples outside the volume are 0. One
// invocation per scanline sample.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(r8) uniform writeonly image3D u_scanLineImg;
layout(r8) uniform readonly image3D u_cartesianVolume;
uniform ivec3 u_scanLineImgSize;
uniform ivec3 u_volumeDimensions;

#define SC3D_FETCH(voxel) imageLoad(u_cartesianVolume, voxel).r
#include "VelkaronUS/ScanConversion3D.glh"

void main() {
  ivec3 index = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(index, u_scanLineImgSize)))
    return;
  vec3 point;
  float value = 0.0;
  if (sc3d_cartesianPoint(index, u_scanLineImgSize, point)) {
    vec3 q = (point - u_volumeLowerLeftFront) / u_volumeSpacing - 0.5;
    if (sc3d_strictlyInside(q.z, u_volumeDimensions.z) && sc3d_strictlyInside(q.y, u_volumeDimensions.y) &&
        sc3d_strictlyInside(q.x, u_volumeDimensions.x))
      value = sc3d_sample(q);
  }
  imageStore(u_scanLineImg, index, vec4(value / 255.0));
}
