#version 450 core
// SimilarityMeasureLC2_GPU: LC2 of the patch around each pixel of u_first (channels: intensity,
// gradient, ultrasound, weight), fitted in double precision exactly as LC2::patchValue does;
// the ultrasound comes from u_second at the pixel's normalised centre when u_hasSecond.
// Writes (value * weight, weight, value, entered).
uniform sampler2D u_first;
uniform sampler2D u_second;
uniform bool u_hasSecond;
uniform int u_patchSize;
out vec4 out_color;
bool enters(vec4 p, float u) {
  return !isnan(p.x) && !isinf(p.x) && !isnan(p.y) && !isinf(p.y) && !isnan(u) && !isinf(u) && p.w > 0.0;
}
float ultrasound(ivec2 pixel, vec4 p, vec2 size) {
  return u_hasSecond ? texture(u_second, (vec2(pixel) + 0.5) / size).r : p.z;
}
void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(u_first, 0);
  vec4 centre = texelFetch(u_first, pixel, 0);
  if (!enters(centre, ultrasound(pixel, centre, vec2(size)))) {
    out_color = vec4(0.0);
    return;
  }
  int half_ = u_patchSize / 2;
  ivec2 p0 = max(ivec2(0), pixel - half_);
  ivec2 p1 = min(size, pixel - half_ + u_patchSize);
  double n = 0.0, si = 0.0, sg = 0.0, su = 0.0, sii = 0.0, sig = 0.0, siu = 0.0, sgg = 0.0, sgu = 0.0, suu = 0.0;
  for (int y = p0.y; y < p1.y; ++y)
    for (int x = p0.x; x < p1.x; ++x) {
      vec4 p = texelFetch(u_first, ivec2(x, y), 0);
      float uf = ultrasound(ivec2(x, y), p, vec2(size));
      if (!enters(p, uf))
        continue;
      double i = double(p.x), g = double(p.y), u = double(uf);
      n += 1.0; si += i; sg += g; su += u;
      sii += i * i; sig += i * g; siu += i * u; sgg += g * g; sgu += g * u; suu += u * u;
    }
  double value = 0.0, weight = 0.0;
  if (n >= 3.0) {
    double cii = sii - si * si / n, cig = sig - si * sg / n, ciu = siu - si * su / n;
    double cgg = sgg - sg * sg / n, cgu = sgu - sg * su / n, cuu = suu - su * su / n;
    double tolerance = 1e-10;
    if (cuu > tolerance * max(1e-12, suu) && cuu > 1e-12) {
      double explained = 0.0;
      double det = cii * cgg - cig * cig;
      if (cii > 1e-12 && cgg > 1e-12 && det > tolerance * cii * cgg) {
        double a = (cgg * ciu - cig * cgu) / det;
        double b = (cii * cgu - cig * ciu) / det;
        explained = a * ciu + b * cgu;
      } else if (cii >= cgg && cii > 1e-12) {
        explained = ciu * ciu / cii;
      } else if (cgg > 1e-12) {
        explained = cgu * cgu / cgg;
      }
      value = clamp(explained / cuu, 0.0, 1.0);
      weight = sqrt(cuu / n);
    }
  }
  out_color = vec4(float(value * weight), float(weight), float(value), 1.0);
}
