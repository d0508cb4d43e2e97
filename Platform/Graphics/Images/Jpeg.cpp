// JPEG through libjpeg-turbo. Its default error handler ends the process;
// ours returns to the decoder's own frame instead, where only plain values
// live, and the decoder gives no image. Warnings (corrupt or missing data)
// count as failures too.

#include <csetjmp>
#include <cstdio>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "Images/ImageCommon.h"

namespace Platform::Graphics {
namespace {

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg reaches the rest through it
  std::jmp_buf jump;
  int warnings;
  int code;
};

[[noreturn]] void OnJpegError(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  errors->code = info->err->msg_code;
  std::longjmp(errors->jump, 1);
}

void OnJpegMessage(j_common_ptr info, int level) {
  if (level < 0) ++reinterpret_cast<JpegErrors*>(info->err)->warnings;
}

void OnJpegOutput(j_common_ptr) {}  // nothing reaches stderr

struct JpegJob {
  const uint8_t* data;
  size_t size;
  Image* out;
  DecodeReport* report;
  const char* error;
};

// Everything that must survive a jump back here lives in *job or in the
// libjpeg records, none in this frame's registers.
bool DecodeInto(JpegJob* job) {
  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof info);  // a failed create must leave nothing for destroy to free
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = OnJpegError;
  errors.manager.emit_message = OnJpegMessage;
  errors.manager.output_message = OnJpegOutput;
  errors.warnings = 0;
  errors.code = 0;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    if (job->error == nullptr) job->error = "corrupt data";
    return false;
  }
  jpeg_create_decompress(&info);
  // libjpeg's own working memory stays below the pixel limit as well.
  info.mem->max_memory_to_use = static_cast<long>(kMaxBitmapBytes);
  jpeg_mem_src(&info, job->data, static_cast<unsigned long>(job->size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    job->error = "no image in the data";
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (!BitmapSizeAllowed(info.image_width, info.image_height)) {
    job->error = "too large";
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    job->error = "unsupported colour space";
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  const size_t w = info.output_width, h = info.output_height;
  if (info.output_components != 4 || !Detail::Reserve(&job->out->pixels, uint64_t{w} * h, job->report)) {
    job->error = "too large";
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(job->out->pixels.data() + size_t{info.output_scanline} * w);
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      job->error = "truncated data";
      jpeg_destroy_decompress(&info);
      return false;
    }
  }
  jpeg_finish_decompress(&info);
  const bool clean = errors.warnings == 0;
  jpeg_destroy_decompress(&info);
  if (!clean) {
    job->error = "corrupt or truncated data";
    return false;
  }
  job->out->width = static_cast<int32_t>(w);
  job->out->height = static_cast<int32_t>(h);
  return true;
}

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, Image* out, DecodeReport* report) {
  if (out == nullptr) return false;
  *out = Image{};
  if (data == nullptr || size < 4) {
    if (report) report->error = "no image in the data";
    return false;
  }
  JpegJob job{data, size, out, report, nullptr};
  if (DecodeInto(&job)) return true;
  *out = Image{};
  if (report) report->error = job.error ? job.error : "corrupt data";
  return false;
}

}  // namespace Platform::Graphics
