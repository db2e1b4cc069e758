// The orbiting orthographic camera of 3D axes. The camera is built once per call
// and every vertex then costs three normalisations and three dot products. Dot
// products are summed as (y-term + x-term) + z-term throughout so that the
// screen bbox and the vertex projection agree to the last bit.
#include <cmath>
#include <limits>

#include "kernels.h"

namespace trelvik::kernels {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

inline double dot(const std::array<double, 3>& a, double x, double y, double z) {
  return (a[1] * y + a[0] * x) + a[2] * z;
}

}  // namespace

Camera make_camera(double elev_deg, double azim_deg) {
  const double e = elev_deg * kDegToRad, a = azim_deg * kDegToRad;
  Camera cam{};
  std::array<double, 3> d{std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
  const double dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (dl < 1e-12)
    d = {0.0, 0.0, 0.0};
  else
    d = {d[0] / dl, d[1] / dl, d[2] / dl};
  std::array<double, 3> r{-d[1], d[0], 0.0};
  if (r[0] * r[0] + r[1] * r[1] + r[2] * r[2] < 1e-12) r = {1.0, 0.0, 0.0};
  const double rl = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  if (rl < 1e-12)
    r = {0.0, 0.0, 0.0};
  else
    r = {r[0] / rl, r[1] / rl, r[2] / rl};
  cam.d = d;
  cam.r = r;
  cam.u = {d[1] * r[2] - d[2] * r[1], d[2] * r[0] - d[0] * r[2], d[0] * r[1] - d[1] * r[0]};
  return cam;
}

void project3d(const Camera& cam, const ProjectBox& box, const double* xs, const double* ys,
               const double* zs, std::size_t n, double* dev_x, double* dev_y, double* depth) {
  for (std::size_t i = 0; i < n; ++i) {
    const double px = (xs[i] - box.xmin) / box.xspan - 0.5;
    const double py = (ys[i] - box.ymin) / box.yspan - 0.5;
    const double pz = (zs[i] - box.zmin) / box.zspan - 0.5;
    const double sx = dot(cam.r, px, py, pz);
    const double sy = dot(cam.u, px, py, pz);
    dev_x[i] = (sx - box.scx) * box.scale + box.ccx;
    dev_y[i] = box.ccy - (sy - box.scy) * box.scale;
    depth[i] = dot(cam.d, px, py, pz);
  }
}

std::array<double, 4> cube_screen_bbox(double elev_deg, double azim_deg) {
  const Camera cam = make_camera(elev_deg, azim_deg);
  constexpr double inf = std::numeric_limits<double>::infinity();
  double min_x = inf, max_x = -inf, min_y = inf, max_y = -inf;
  for (int corner = 0; corner < 8; ++corner) {
    const double x = (corner & 1) ? 0.5 : -0.5;
    const double y = (corner & 2) ? 0.5 : -0.5;
    const double z = (corner & 4) ? 0.5 : -0.5;
    const double sx = dot(cam.r, x, y, z), sy = dot(cam.u, x, y, z);
    // Comparisons are false for NaN, so a NaN never replaces a number.
    if (sx < min_x) min_x = sx;
    if (sx > max_x) max_x = sx;
    if (sy < min_y) min_y = sy;
    if (sy > max_y) max_y = sy;
  }
  return {min_x, max_x, min_y, max_y};
}

}  // namespace trelvik::kernels
