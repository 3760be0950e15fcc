#version 450 core
// 3D scan conversion, scanline volume to Cartesian volume, rendered slice by slice. The
// approximate variant of ScanConversion3D.comp: without a mask, linear sampling is left to
// the texture unit (its interpolation weights have a few bits of precision only), and every
// value goes through the output's 8-bit colour channel. Nearest and masked sampling read the
// voxels themselves, as the compute shader does.

uniform sampler3D u_scanLineImg;
uniform vec3 u_volumeExtent;  // spacing x dimensions of the output, mm
uniform float u_slice;
out vec4 out_value;

#define SC3D_FETCH(voxel) texelFetch(u_scanLineImg, voxel, 0).r
#include "VelkaronUS/ScanConversion3D.glh"

void main() {
  ivec3 size = textureSize(u_scanLineImg, 0);
  vec3 outputSize = u_volumeExtent / u_volumeSpacing;
  vec3 p = u_volumeLowerLeftFront + vec3(gl_FragCoord.xy, u_slice + 0.5) / outputSize * u_volumeExtent;
  vec3 position;
  float value = 0.0;
  if (sc3d_scanlinePosition(p, size, position)) {
    if (u_linearInterpolation && !u_hasMask)
      value = sc3d_finish(texture(u_scanLineImg, (position + 0.5) / vec3(size)).r * 255.0, true);
    else
      value = sc3d_sample(position);
  }
  out_value = vec4(value / 255.0);
}
