#version 450 core
// Backward reconstruction of one pixel of a plane from the frames of a sweep
// (GlSweepReconstruction, backward mode; buffers filled by GlSweepReconBackward).
//
// A frame can contribute when it is selected and the pixel's projection onto its plane falls
// inside the frame (and inside the frame's mask when the sweep has one). Of those, the nearest
// in front of the pixel and the nearest behind it (signed distance along each frame's normal)
// within the frame thickness are interpolated linearly by their distances; with NEAREST only
// the nearer one is taken. A pixel is covered when its nearest frame lies within half the
// frame thickness (each frame is a slab of that thickness); the partner on the other side may
// lie up to a whole thickness away, so that frames farther apart than half a thickness are
// still interpolated rather than extended. Pixels that are not covered are discarded, so the
// background the caller cleared to stays.
//
// Outputs (one encoding for every reader and writer; docs/compounding.md):
//   location 0: the reconstructed value after the display mapping, alpha = "alpha" (times the
//               colour map's alpha). The frame array repeats a single channel into r, g and b.
//   location 1: r = distance to the sweep border, encoded as (1 + min(d, 254)) / 255 with d
//               in millimetres (decoded d = 255 r - 1; 0 = not covered), from the distance
//               map of the frames' mask (HAS_DISTANCE_MAP) or to the frame rectangle's edge
//               ("texToMm"); g = b = 0; alpha 1.

in vec3 v_texCoord;  // world position in millimetres (GlReduction.vert passes attribute 1 on)

struct FrameInfo {
  vec4 origin;  // corner 0, w = 1 when the frame is selected
  vec4 xAxis;   // corner 1 - corner 0
  vec4 yAxis;   // corner 3 - corner 0
  vec4 plane;   // unit normal, -(normal . origin)
};

layout(std430) readonly buffer _frameInfoData {
  FrameInfo frames[];
};
// Splitting planes of the partition in breadth-first order: the children of node k are
// 2k + 1 (front) and 2k + 2 (back); nodes 3 to 6 are the leaves.
layout(std430) readonly buffer _partitionInfoData {
  vec4 nodes[];
};
// Positions 0 to 7: end of list 0 .. 7 counted from the start; the lists follow from
// position 8. List 2m holds the frames in front of leaf m, list 2m + 1 those behind it.
layout(std430) readonly buffer _indexData {
  int indices[];
};

uniform sampler2DArray images;
uniform vec3 llf;
uniform vec3 urb;
uniform vec3 viewDirection;
uniform float frameThickness;
uniform bool nearestNeighbor;

#ifdef HAS_DISTANCE_MAP
uniform sampler2D distanceMap;  // millimetres from each pixel of the frames' mask to its border
#else
uniform vec2 texToMm;           // frame size in millimetres
#endif

uniform float shift;
uniform float scale;
uniform bool invert;
uniform float gamma;
uniform float alpha;
uniform int maskRenderingMode;
uniform vec4 maskRenderingColor;
uniform int useColormap;
uniform sampler2D colormap;

layout(location = 0) out vec4 out_value;
layout(location = 1) out vec4 out_info;

#include "VelkaronUS/MaskedInterpolation.glh"

// Frames are read at their nearest pixel, and the nearer frame alone is taken, with NEAREST
// or "nearestNeighbor" (the sampler's filter follows the same setting).
bool nearestFrameSample() {
#ifdef NEAREST
  return true;
#else
  return nearestNeighbor;
#endif
}

float planeDistance(vec4 plane, vec3 p) {
  return dot(plane.xyz, p) + plane.w;
}

// Whether frames on side `back` (0 front, 1 back) of the node's plane can come within `reach`
// of p. The front list holds frames with a corner strictly in front, the back list those with
// a corner on or behind the plane.
bool reachable(int node, int back, vec3 p, float reach) {
  float s = planeDistance(nodes[node], p);
  return back == 0 ? s > -reach : s <= reach;
}

// Frame texture coordinate of point p of the frame's plane: p = origin + tc.x xAxis + tc.y yAxis.
// The axes need not be perpendicular (a calibration may shear the image), so the two
// coordinates come from the 2x2 system of the axes' dot products, not from one projection
// per axis. False for a degenerate frame or a point outside the frame rectangle.
bool frameCoordinate(FrameInfo info, vec3 p, out vec2 tc) {
  vec3 q = p - info.origin.xyz;
  vec3 x = info.xAxis.xyz;
  vec3 y = info.yAxis.xyz;
  float xx = dot(x, x);
  float xy = dot(x, y);
  float yy = dot(y, y);
  float det = xx * yy - xy * xy;
  tc = vec2(0.0);
  if (!(det > 0.0))
    return false;
  float qx = dot(q, x);
  float qy = dot(q, y);
  tc = vec2(qx * yy - qy * xy, qy * xx - qx * xy) / det;
  return all(greaterThanEqual(tc, vec2(0.0))) && all(lessThanEqual(tc, vec2(1.0)));
}

float borderDistance(vec2 tc) {
#ifdef HAS_DISTANCE_MAP
  return max(texture(distanceMap, tc).r, 0.0);
#else
  vec2 d = min(tc, 1.0 - tc) * texToMm;
  return max(min(d.x, d.y), 0.0);
#endif
}

vec4 displayed(vec4 v) {
  vec3 c = v.rgb * scale + shift;
  if (invert)
    c = 1.0 - c;
  if (gamma != 1.0)
    c = pow(max(c, vec3(0.0)), vec3(gamma));
  // A colour map's own alpha counts: an overlay's map may leave its dark end transparent.
  float a = alpha;
  if (useColormap != 0) {
    vec4 mapped = texture(colormap, vec2(clamp(c.r, 0.0, 1.0), 0.5));
    c = mapped.rgb;
    a *= mapped.a;
  }
  return vec4(c, a);
}

void main() {
  vec3 p = v_texCoord;
  float reach = frameThickness;
  if (!(reach > 0.0) || any(lessThan(p, llf - reach)) || any(greaterThan(p, urb + reach)))
    discard;

  float bestFront = reach;
  float bestBack = reach;
  int frontFrame = -1;
  int backFrame = -1;
  vec2 frontCoord = vec2(0.0);
  vec2 backCoord = vec2(0.0);
  int maskedOut = 0;

  for (int list = 0; list < 8; ++list) {
    int leaf = list >> 1;
    int rootSide = leaf >> 1;
    int childSide = leaf & 1;
    if (!reachable(0, rootSide, p, reach) || !reachable(1 + rootSide, childSide, p, reach) ||
        !reachable(3 + leaf, list & 1, p, reach))
      continue;
    int begin = list == 0 ? 8 : indices[list - 1];
    int end = indices[list];
    for (int k = begin; k < end; ++k) {
      int f = indices[k];
      FrameInfo info = frames[f];
      if (info.origin.w < 0.5)
        continue;
      // In front and behind along the frame's own normal (x axis cross y axis): the frames
      // of a sweep share the probe's orientation, so the sides agree from frame to frame.
      vec3 n = info.plane.xyz;
      float distance = planeDistance(info.plane, p);
      if (abs(distance) >= reach)
        continue;
      // A frame can be found in several lists; it then wins or loses alike each time.
      if (distance >= 0.0 ? distance >= bestFront : -distance >= bestBack)
        continue;
      vec2 tc;
      if (!frameCoordinate(info, p - distance * n, tc))
        continue;
#ifdef IMAGE_DEFORM
      // The sweep's deformation: where the frame's image is sampled for the found point.
      tc = deform_deformTexCoord(tc, f);
      if (any(lessThan(tc, vec2(0.0))) || any(greaterThan(tc, vec2(1.0))))
        continue;
#endif
#ifdef IMAGE_MASK
      float coverage;
      maskedSample(images, tc, f, nearestFrameSample(), coverage);
      if (coverage < 0.5) {
        maskedOut = 1;
        continue;
      }
#endif
      if (distance >= 0.0) {
        bestFront = distance;
        frontFrame = f;
        frontCoord = tc;
      } else {
        bestBack = -distance;
        backFrame = f;
        backCoord = tc;
      }
    }
  }

  if (min(bestFront, bestBack) >= 0.5 * frameThickness) {
    if (maskedOut == 1 && maskRenderingMode == 1) {
      out_value = maskRenderingColor;
      out_info = vec4(0.0, 0.0, 0.0, 1.0);
      return;
    }
    discard;
  }

  bool nearest = nearestFrameSample();
  float wFront;
  if (frontFrame < 0)
    wFront = 0.0;
  else if (backFrame < 0)
    wFront = 1.0;
  else if (nearest)
    wFront = bestFront <= bestBack ? 1.0 : 0.0;
  else
    wFront = bestBack / (bestFront + bestBack);
  float wBack = 1.0 - wFront;

  vec4 value = vec4(0.0);
  float distanceToBorder = 0.0;
  float unused;
  if (wFront > 0.0) {
    value += wFront * maskedSample(images, frontCoord, frontFrame, nearest, unused);
    distanceToBorder += wFront * borderDistance(frontCoord);
  }
  if (wBack > 0.0) {
    value += wBack * maskedSample(images, backCoord, backFrame, nearest, unused);
    distanceToBorder += wBack * borderDistance(backCoord);
  }

  out_value = displayed(value);
  out_info = vec4((1.0 + min(distanceToBorder, 254.0)) / 255.0, 0.0, 0.0, 1.0);
}
