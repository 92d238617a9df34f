// The program's icon, drawn from a few shapes: a rounded teal square with a white dot and two
// arcs that spread from it to the right (a signal going out).
//
//   make_icon window-icon <output .cpp>   the 256 by 256 RGBA default window icon as constant data
//   make_icon png <size> <output .png>    the same picture as a PNG file of size by size pixels
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "generated_source.hpp"

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb top_colour{0x1f / 255.0, 0x8c / 255.0, 0x9e / 255.0};
constexpr Rgb bottom_colour{0x0d / 255.0, 0x45 / 255.0, 0x61 / 255.0};
constexpr Rgb mark_colour{1.0, 1.0, 1.0};

// All shapes in unit coordinates, (0, 0) top left.
bool inside_rounded_square(double x, double y) {
  constexpr double margin = 0.06, radius = 0.2;
  const double half = 0.5 - margin;
  const double qx = std::max(std::abs(x - 0.5) - (half - radius), 0.0);
  const double qy = std::max(std::abs(y - 0.5) - (half - radius), 0.0);
  return qx * qx + qy * qy <= radius * radius && std::abs(x - 0.5) <= half && std::abs(y - 0.5) <= half;
}

// A stroke along a circle arc around (cx, cy), opening to the right, with round ends.
bool on_arc(double x, double y, double cx, double cy, double arc_radius, double half_width) {
  constexpr double half_angle = 48.0 * std::numbers::pi / 180.0;
  const double dx = x - cx, dy = y - cy;
  const double angle = std::atan2(dy, dx);
  if (std::abs(angle) <= half_angle) return std::abs(std::hypot(dx, dy) - arc_radius) <= half_width;
  const double end_y = std::sin(half_angle) * arc_radius * (dy < 0 ? -1 : 1);
  const double end_x = std::cos(half_angle) * arc_radius;
  return std::hypot(dx - end_x, dy - end_y) <= half_width;
}

bool inside_mark(double x, double y) {
  constexpr double cx = 0.36, cy = 0.5;
  if (std::hypot(x - cx, y - cy) <= 0.085) return true;
  return on_arc(x, y, cx, cy, 0.21, 0.04) || on_arc(x, y, cx, cy, 0.33, 0.04);
}

// RGBA, rows top to bottom, not premultiplied; edges smoothed by 4 x 4 samples per pixel.
std::vector<std::uint8_t> render(int size) {
  constexpr int grid = 4;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0;
      int covered = 0;
      for (int sy = 0; sy < grid; ++sy) {
        for (int sx = 0; sx < grid; ++sx) {
          const double x = (px + (sx + 0.5) / grid) / size;
          const double y = (py + (sy + 0.5) / grid) / size;
          if (!inside_rounded_square(x, y)) continue;
          const Rgb c = inside_mark(x, y) ? mark_colour
                                          : Rgb{top_colour.r + (bottom_colour.r - top_colour.r) * y,
                                                top_colour.g + (bottom_colour.g - top_colour.g) * y,
                                                top_colour.b + (bottom_colour.b - top_colour.b) * y};
          r += c.r, g += c.g, b += c.b;
          ++covered;
        }
      }
      auto* out = &pixels[(static_cast<std::size_t>(py) * size + px) * 4];
      if (covered == 0) continue;
      out[0] = static_cast<std::uint8_t>(std::lround(255 * r / covered));
      out[1] = static_cast<std::uint8_t>(std::lround(255 * g / covered));
      out[2] = static_cast<std::uint8_t>(std::lround(255 * b / covered));
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (grid * grid)));
    }
  }
  return pixels;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

bool encode_png(const std::vector<std::uint8_t>& rgba, int size, std::string& png) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]),
               static_cast<std::size_t>(size) * 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);

  std::string header;
  put_u32(header, static_cast<std::uint32_t>(size));
  put_u32(header, static_cast<std::uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return true;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "make_icon: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "window-icon" && argc == 3) {
    constexpr int size = 256;
    const auto rgba = render(size);
    std::ostringstream out;
    out << "// Generated at build time by make_icon. Do not edit.\n"
        << "#include <cstdint>\n#include <span>\n\n#include \"shell/app_context.hpp\"\n\n"
        << "namespace pellix {\nnamespace {\n\n"
        << "constexpr unsigned char rgba[" << rgba.size() + 1 << "] =\n";
    pellix::tools::write_cpp_literal(out, std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size()));
    out << ";\n\n}  // namespace\n\n"
        << "WindowIcon default_window_icon() {\n"
        << "  return WindowIcon{std::span<const std::uint8_t>{rgba, " << rgba.size() << "}, " << size << ", "
        << size << "};\n}\n\n}  // namespace pellix\n";
    if (!pellix::tools::write_if_changed(argv[2], out.str())) return fail(std::string("cannot write ") + argv[2]);
    return 0;
  }
  if (mode == "png" && argc == 4) {
    const int size = std::atoi(argv[2]);
    if (size < 1 || size > 4096) return fail("bad size");
    std::string png;
    if (!encode_png(render(size), size, png)) return fail("cannot compress");
    if (!pellix::tools::write_if_changed(argv[3], png)) return fail(std::string("cannot write ") + argv[3]);
    return 0;
  }
  return fail("usage: make_icon window-icon <output .cpp> | make_icon png <size> <output .png>");
}
