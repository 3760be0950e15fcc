#version 450 core
// 3D scan conversion, scanline volume to Cartesian volume: every voxel of the output takes
// the sample of the scanline volume at its (sample, lateral beam, elevational beam)
// position; voxels no beam reaches stay 0. One invocation per output voxel.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(r8) uniform writeonly image3D u_convertedVolume;
layout(r8) uniform readonly image3D u_scanLineImg;
uniform ivec3 u_outputDimensions;
uniform ivec3 u_scanLineImgSize;

#define SC3D_FETCH(voxel) imageLoad(u_scanLineImg, voxel).r
#include "VelkaronUS/ScanConversion3D.glh"

void main() {
  ivec3 voxel = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(voxel, u_outputDimensions)))
    return;
  vec3 p = u_volumeLowerLeftFront + (vec3(voxel) + 0.5) * u_volumeSpacing;
  vec3 position;
  float value = 0.0;
  if (sc3d_scanlinePosition(p, u_scanLineImgSize, position))
    value = sc3d_sample(position);
  imageStore(u_convertedVolume, voxel, vec4(value / 255.0));
}
