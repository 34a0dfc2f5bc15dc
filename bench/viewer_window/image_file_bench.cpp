// An image file made into the clipboard's PNG by the window's converter
// (`image_file_png`: the file read, its header checked, decoded, encoded as
// PNG) against the same work with libjpeg-turbo and libpng called directly
// (the file read, decoded to RGBA, written as PNG by libpng's own writer),
// in rounds (reference time / ours: above 1, ours is faster):
//   - a 4K JPEG (3840 x 2160);
//   - a 16-megapixel PNG (4096 x 4096).
// Both files are made at run time in a temporary folder.
#include <benchmark/benchmark.h>

// libjpeg's header needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/rounds.h"
#include "platform/png.h"
#include "protocol/image_file.h"

namespace {

using qs::bench::Rounds;
using qs::bench::seconds;

// A picture with gradients and fine detail, so that neither codec has it easy.
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>(((x / 64 + y / 64) % 2) * 128 + (noise >> 28));
      p[3] = 0xff;
    }
  }
  return rgba;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> jpeg_of(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgba[std::size_t{c.next_scanline} * width * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> bytes(out, out + out_size);
  std::free(out);
  return bytes;
}

// libpng's own writer: RGBA to PNG in memory.
std::size_t libpng_write(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error("libpng could not size the PNG");
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error("libpng could not write the PNG");
  return size;
}

// The reference for a JPEG file: read, libjpeg-turbo to RGBA, libpng.
std::size_t reference_jpeg(const std::string& path) {
  const auto bytes = file_bytes(path);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), bytes.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  std::vector<std::uint8_t> rgba(std::size_t{d.output_width} * d.output_height * 4);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &rgba[std::size_t{d.output_scanline} * d.output_width * 4];
    jpeg_read_scanlines(&d, &row, 1);
  }
  const std::uint32_t width = d.output_width, height = d.output_height;
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return libpng_write(rgba, width, height);
}

// The reference for a PNG file: read, libpng to RGBA, libpng.
std::size_t reference_png(const std::string& path) {
  const auto bytes = file_bytes(path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw std::runtime_error("libpng could not read the PNG");
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
    throw std::runtime_error("libpng could not decode the PNG");
  return libpng_write(rgba, image.width, image.height);
}

std::size_t ours(const std::string& path) {
  std::size_t length = 0;
  std::uint8_t* png = qs::protocol::exchange::image_file_png(path.c_str(), &length);
  if (!png) throw std::runtime_error("the converter refused " + path);
  std::free(png);
  return length;
}

void convert(benchmark::State& state, const std::string& path, std::size_t (*reference)(const std::string&)) {
  Rounds rounds;
  std::size_t our_bytes = 0, reference_bytes = 0;
  for (auto _ : state) {
    const double o = seconds([&] { our_bytes = ours(path); });
    rounds.add(o, seconds([&] { reference_bytes = reference(path); }));
    state.SetIterationTime(o);
  }
  rounds.report(state, "ratio_vs_libraries");
  state.counters["png_bytes"] = static_cast<double>(our_bytes);
  state.counters["reference_png_bytes"] = static_cast<double>(reference_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char folder_template[] = "/tmp/qs-image-bench-XXXXXX";
  const char* made = ::mkdtemp(folder_template);
  if (!made) return 1;
  const std::string folder = made;
  const std::string jpeg = folder + "/4k.jpg", png = folder + "/16mp.png";
  write_file(jpeg, jpeg_of(picture(3840, 2160), 3840, 2160));
  {
    const auto rgba = picture(4096, 4096);
    auto encoded = qs::platform::encode_png(4096, 4096, rgba.data());
    if (!encoded) return 1;
    write_file(png, *encoded);
  }
  benchmark::RegisterBenchmark("image_file/jpeg_4k", convert, jpeg, &reference_jpeg)
      ->Iterations(8)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("image_file/png_16mp", convert, png, &reference_png)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
