#include "codec_peer.h"

#include <jpeglib.h>
#include <malloc.h>
#include <setjmp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace peer {
namespace {

uint32_t Next(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Counts warnings as libjpeg's own emit_message does, without printing.
void Silent(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

}  // namespace

Image DocumentPage(int width, int height, int channels, uint32_t seed) {
  Image img{width, height, channels, Bytes(size_t(width) * height * channels, 250)};
  uint32_t s = seed * 2654435761u + 1;
  // Lines of "text": short dark strokes on white paper, a coloured heading band.
  for (int y = 40; y + 30 < height; y += 48) {
    for (int x = 60; x + 20 < width - 60;) {
      const int word = 20 + int(Next(s) % 90);
      for (int yy = y; yy < y + 28 && yy < height; ++yy)
        for (int xx = x; xx < x + word && xx < width; ++xx)
          if ((Next(s) & 7) < 3 && ((xx - x) % 9 < 3 || (yy - y) % 13 < 3))
            for (int c = 0; c < channels; ++c)
              img.pixels[(size_t(yy) * width + xx) * channels + c] = uint8_t(20 + c * 10);
      x += word + 14;
    }
  }
  for (int y = 0; y < std::min(height, 30); ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        img.pixels[(size_t(y) * width + x) * channels + c] = uint8_t(c == 0 ? 200 : c == 1 ? 60 : 90);
  return img;
}

Image PhotoPage(int width, int height, int channels, uint32_t seed) {
  Image img{width, height, channels, Bytes(size_t(width) * height * channels)};
  uint32_t s = seed * 2246822519u + 7;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const double v = 128 + 60 * std::sin(x * 0.013 + c) * std::cos(y * 0.021 - c) +
                         30 * std::sin((x + y) * 0.003 * (c + 1)) + double(Next(s) % 17) - 8;
        img.pixels[(size_t(y) * width + x) * channels + c] =
            uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return img;
}

Image ScanPage(int width, int height, int channels, uint32_t seed) {
  Image img{width, height, channels, Bytes(size_t(width) * height * channels)};
  uint32_t s = seed * 2654435761u + 17;
  const auto put = [&](int x, int y, int c, int v) {
    if (x >= 0 && y >= 0 && x < width && y < height)
      img.pixels[(size_t(y) * width + x) * channels + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int noise = int(Next(s) % 9) - 4;
      for (int c = 0; c < channels; ++c) put(x, y, c, 236 + 3 * c + noise + int(Next(s) % 3));
    }
  // Text in the upper half.
  for (int y = 200; y + 30 < height / 2; y += 48)
    for (int x = 120; x + 20 < width - 120;) {
      const int word = 20 + int(Next(s) % 90);
      for (int yy = y; yy < y + 28; ++yy)
        for (int xx = x; xx < x + word; ++xx)
          if ((Next(s) & 7) < 3 && ((xx - x) % 9 < 3 || (yy - y) % 13 < 3))
            for (int c = 0; c < channels; ++c) put(xx, yy, c, 30 + 8 * c + int(Next(s) % 20));
      x += word + 14;
    }
  // Line art: slanted strokes over a ruled box.
  const int top = height / 2 + 100;
  for (int yy = top; yy < top + 800; yy += 40)
    for (int xx = 100; xx < 1200; ++xx)
      for (int c = 0; c < channels; ++c) put(xx, yy, c, 50);
  for (int k = 0; k < 40; ++k)
    for (int t = 0; t < 800; ++t)
      for (int c = 0; c < channels; ++c) put(100 + 25 * k + t / 3, top + t, c, 40);
  // A photo beside it.
  for (int y = top; y < top + 1100; ++y)
    for (int x = 1300; x < width - 100; ++x)
      for (int c = 0; c < channels; ++c)
        put(x, y, c,
            int(128 + 70 * std::sin(x * 0.011 + c) * std::cos(y * 0.017 - c) +
                25 * std::sin((x + y) * 0.004 * (c + 1))) + int(Next(s) % 13) - 6);
  // A halftone patch below: a 45-degree dot screen of period 6 over a varying tone.
  for (int y = top + 1200; y < height - 200; ++y)
    for (int x = 100; x < width - 100; ++x) {
      const double u = std::fmod((x + y) * 0.7071, 6.0) - 3;
      const double v = std::fmod((x - y + 100000) * 0.7071, 6.0) - 3;
      const double tone = 0.5 + 0.45 * std::sin(x * 0.003 + seed) * std::cos(y * 0.004);
      const bool dot = u * u + v * v < tone * 11.4;
      for (int c = 0; c < channels; ++c)
        put(x, y, c, dot ? 40 + 30 * c + int(Next(s) % 10) : 235 + int(Next(s) % 8));
    }
  return img;
}

Decoded LibDecode(const Bytes& jpeg, Idct idct) {
  Decoded out;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = Silent;
  if (setjmp(err.jump)) {
    out.error = err.message;
    jpeg_destroy_decompress(&cinfo);
    return out;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.dct_method = idct == Idct::Fast ? JDCT_IFAST : idct == Idct::Float ? JDCT_FLOAT : JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  if (cinfo.num_components == 3) cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.image.width = int(cinfo.output_width);
  out.image.height = int(cinfo.output_height);
  out.image.channels = cinfo.output_components;
  const size_t stride = size_t(out.image.width) * out.image.channels;
  out.image.pixels.resize(stride * out.image.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.image.pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  out.warnings = int(err.pub.num_warnings);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;
  return out;
}

Coefficients LibCoefficients(const Bytes& jpeg) {
  Coefficients out;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = Silent;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw std::runtime_error(err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  out.components = cinfo.num_components;
  for (int c = 0; c < cinfo.num_components; ++c) {
    jpeg_component_info* comp = &cinfo.comp_info[c];
    out.width_blocks.push_back(int(comp->width_in_blocks));
    out.height_blocks.push_back(int(comp->height_in_blocks));
    std::vector<uint16_t> q(64);
    for (int k = 0; k < 64; ++k) q[k] = comp->quant_table->quantval[k];
    out.quant.push_back(q);
    std::vector<int16_t> all;
    for (JDIMENSION by = 0; by < comp->height_in_blocks; ++by) {
      JBLOCKARRAY rows = (*cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], by, 1, FALSE);
      for (JDIMENSION bx = 0; bx < comp->width_in_blocks; ++bx)
        all.insert(all.end(), rows[0][bx], rows[0][bx] + 64);
    }
    out.blocks.push_back(std::move(all));
  }
  jpeg_finish_decompress(&cinfo);
  out.warnings = int(err.pub.num_warnings);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

Bytes LibFromCoefficients(const Coefficients& co, int width, int height) {
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(mem);
    throw std::runtime_error(err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = co.components;
  cinfo.in_color_space = co.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  std::vector<jvirt_barray_ptr> arrays(size_t(co.components));
  for (int c = 0; c < co.components; ++c) {
    jpeg_component_info* comp = &cinfo.comp_info[c];
    comp->h_samp_factor = comp->v_samp_factor = 1;
    comp->quant_tbl_no = c;
    unsigned int table[64];
    for (int k = 0; k < 64; ++k) table[k] = co.quant[c][k];
    jpeg_add_quant_table(&cinfo, c, table, 100, TRUE);
    arrays[c] = (*cinfo.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                   TRUE, JDIMENSION(co.width_blocks[c]),
                                                   JDIMENSION(co.height_blocks[c]), 1);
  }
  jpeg_write_coefficients(&cinfo, arrays.data());
  for (int c = 0; c < co.components; ++c)
    for (int by = 0; by < co.height_blocks[c]; ++by) {
      JBLOCKARRAY rows = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                          arrays[c], JDIMENSION(by), 1, TRUE);
      for (int bx = 0; bx < co.width_blocks[c]; ++bx)
        for (int k = 0; k < 64; ++k)
          rows[0][bx][k] = co.blocks[c][(size_t(by) * co.width_blocks[c] + bx) * 64 + k];
    }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(mem, mem + mem_size);
  free(mem);
  return out;
}

Image ReferenceDecode(const Coefficients& co, int width, int height) {
  const double pi = std::acos(-1.0);
  double basis[8][8];  // basis[x][u] = C(u) / 2 * cos((2x + 1) u pi / 16)
  for (int x = 0; x < 8; ++x)
    for (int u = 0; u < 8; ++u)
      basis[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) / 2 * std::cos((2 * x + 1) * u * pi / 16);
  const auto clamp = [](double v) { return uint8_t(std::lround(std::min(255.0, std::max(0.0, v)))); };
  // Each component's 8-bit samples.
  std::vector<std::vector<uint8_t>> planes(size_t(co.components));
  for (int c = 0; c < co.components; ++c) {
    const int wb = co.width_blocks[c], hb = co.height_blocks[c];
    std::vector<uint8_t>& plane = planes[c];
    plane.assign(size_t(wb) * 8 * hb * 8, 0);
    for (int by = 0; by < hb; ++by)
      for (int bx = 0; bx < wb; ++bx) {
        const int16_t* in = &co.blocks[c][(size_t(by) * wb + bx) * 64];
        double f[64], rows[64];
        for (int k = 0; k < 64; ++k) f[k] = double(in[k]) * co.quant[c][k];
        for (int v = 0; v < 8; ++v)
          for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int u = 0; u < 8; ++u) sum += basis[x][u] * f[v * 8 + u];
            rows[v * 8 + x] = sum;
          }
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v) sum += basis[y][v] * rows[v * 8 + x];
            plane[(size_t(by) * 8 + y) * wb * 8 + size_t(bx) * 8 + x] = clamp(sum + 128);
          }
      }
  }
  Image out{width, height, co.components == 1 ? 1 : 3, {}};
  out.pixels.resize(size_t(width) * height * out.channels);
  // Sampling of each component from its block count against the largest.
  const int wmax = co.width_blocks[0], hmax = co.height_blocks[0];
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double s[3] = {};  // the samples of the pixel's components
      for (int c = 0; c < co.components; ++c) {
        const int hr = std::max(1, (wmax + co.width_blocks[c] - 1) / co.width_blocks[c]);
        const int vr = std::max(1, (hmax + co.height_blocks[c] - 1) / co.height_blocks[c]);
        s[c] = planes[c][size_t(y / vr) * co.width_blocks[c] * 8 + size_t(x / hr)];
      }
      uint8_t* px = &out.pixels[(size_t(y) * width + x) * out.channels];
      if (co.components == 1) {
        px[0] = clamp(s[0]);
        continue;
      }
      const double cb = s[1] - 128, cr = s[2] - 128;
      px[0] = clamp(s[0] + 1.402 * cr);
      px[1] = clamp(s[0] - 0.344136 * cb - 0.714136 * cr);
      px[2] = clamp(s[0] + 1.772 * cb);
    }
  return out;
}

Bytes LibEncode(const Image& img, const EncodeOptions& opt) {
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(mem);
    throw std::runtime_error(err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = JDIMENSION(img.width);
  cinfo.image_height = JDIMENSION(img.height);
  Bytes cmyk;
  if (opt.cmyk) {
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    cmyk.resize(size_t(img.width) * img.height * 4);
    for (size_t i = 0; i < size_t(img.width) * img.height; ++i)
      for (int c = 0; c < 4; ++c) cmyk[i * 4 + c] = img.pixels[i * img.channels + (c % img.channels)];
  } else {
    cinfo.input_components = img.channels;
    cinfo.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  }
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, opt.quality, TRUE);
  if (opt.dpi > 0) {
    cinfo.density_unit = 1;
    cinfo.X_density = cinfo.Y_density = UINT16(opt.dpi);
  }
  if (opt.fast_dct) cinfo.dct_method = JDCT_IFAST;
  if (img.channels == 3 && !opt.cmyk) {
    cinfo.comp_info[0].h_samp_factor = opt.h_samp;
    cinfo.comp_info[0].v_samp_factor = opt.v_samp;
  }
  cinfo.restart_in_rows = opt.restart_rows;
  cinfo.optimize_coding = opt.optimize ? TRUE : FALSE;
  cinfo.arith_code = opt.arithmetic ? TRUE : FALSE;
  if (opt.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const int comps = cinfo.input_components;
  const uint8_t* src = opt.cmyk ? cmyk.data() : img.pixels.data();
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(src + size_t(cinfo.next_scanline) * img.width * comps);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(mem, mem + mem_size);
  free(mem);
  return out;
}

int Run(const std::string& cmd) {
  const int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void TakeFreeHeap() {
  // Pieces of 64 KiB: what stays free is fragments too small for a large block.
  constexpr size_t kPiece = 64 << 10;
  for (size_t left = mallinfo2().fordblks; left >= kPiece; left -= kPiece)
    if (malloc(kPiece - sizeof(size_t)) == nullptr) break;
}

std::string TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/codec-test-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  return tmpl;
}

Bytes ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  Bytes data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

void WriteFile(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

void WritePnm(const std::string& path, const Image& img) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  fprintf(f, "P%d\n%d %d\n255\n", img.channels == 1 ? 5 : 6, img.width, img.height);
  fwrite(img.pixels.data(), 1, img.pixels.size(), f);
  fclose(f);
}

Image ReadPnm(const std::string& path) {
  const Bytes data = ReadFile(path);
  Image img;
  int kind = 0, maxval = 0, used = 0;
  if (sscanf(reinterpret_cast<const char*>(data.data()), "P%d %d %d %d%n", &kind, &img.width,
             &img.height, &maxval, &used) != 4)
    throw std::runtime_error("bad pnm " + path);
  img.channels = kind == 5 ? 1 : 3;
  const size_t n = size_t(img.width) * img.height * img.channels;
  img.pixels.assign(data.begin() + used + 1, data.begin() + used + 1 + long(n));
  return img;
}

}  // namespace peer
