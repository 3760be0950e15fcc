#version 450 core
// Fades a compounded volume (GL::ImageProgram over its layers) towards the background near the
// border of the region its sweeps cover. "distanceMap" holds, per voxel, the distance in mm to
// the nearest voxel no frame reached (0 there); from "borderSize" mm inside the region on the
// volume keeps its value, towards the border it fades linearly to "backgroundIntensity" (in the
// GL range of the volume, as the compounding cleared it).
uniform sampler3D inputImage;
uniform sampler3D distanceMap;
uniform float borderSize;
uniform float backgroundIntensity;
uniform float u_slice;
out vec4 out_value;
void main() {
  ivec3 voxel = ivec3(ivec2(gl_FragCoord.xy), int(u_slice));
  vec4 value = texelFetch(inputImage, voxel, 0);
  float distance = texelFetch(distanceMap, voxel, 0).r;
  float weight = borderSize > 0.0 ? clamp(distance / borderSize, 0.0, 1.0) : 1.0;
  out_value = mix(vec4(backgroundIntensity), value, weight);
}
