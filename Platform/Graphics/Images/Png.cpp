// PNG through libpng, reading and writing. libpng reports errors by jumping
// to its caller's buffer; ours is in a frame that holds only plain values,
// and every allocation goes through callbacks that count and cap it.

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "Images/ImageCommon.h"

namespace Platform::Graphics {
namespace {

// Per-chunk allocations beyond the image rows (text, profiles, ...).
constexpr png_alloc_size_t kChunkLimit = 8u << 20;

// State shared by DecodeInto and the libpng callbacks, which get it back through libpng's user
// pointers. `rows` lives here rather than in DecodeInto because a longjmp out of libpng would skip
// the vector's destructor there; DecodePng owns the job and destroys it normally.
struct PngJob {
  const uint8_t* data;
  size_t size;
  size_t position;
  Image* out;
  DecodeReport* report;
  const char* error;
  std::jmp_buf jump;
  std::vector<png_bytep> rows;
};

// Drops libpng's message. Only a reason stored in `job->error` before the jump reaches the report;
// otherwise it reads "corrupt data".
[[noreturn]] void OnPngError(png_structp png, png_const_charp) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::longjmp(job->jump, 1);
}

// Warnings are silent and do not stop the work, so an image that only causes warnings still
// decodes. The writer uses this callback too.
void OnPngWarning(png_structp, png_const_charp) {}

// The cap applies to each request by itself, not to their sum, and the report likewise keeps the
// largest single request.
png_voidp OnPngMalloc(png_structp png, png_alloc_size_t size) {
  auto* job = static_cast<PngJob*>(png_get_mem_ptr(png));
  if (size > kMaxBitmapBytes) return nullptr;  // libpng turns this into an error
  if (job) Detail::NoteAllocation(job->report, size);
  return std::malloc(size);
}

void OnPngFree(png_structp, png_voidp block) { std::free(block); }

void OnPngRead(png_structp png, png_bytep into, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // `position` grows only by lengths that passed this test, so it never exceeds `size` and the
  // subtraction cannot wrap. With 100 bytes and position 90, a request for 12 fails because 10 are
  // left.
  if (length > job->size - job->position) png_error(png, "truncated data");
  std::memcpy(into, job->data + job->position, length);
  job->position += length;
}

bool DecodeInto(PngJob* job) {
  png_structp png =
      png_create_read_struct_2(PNG_LIBPNG_VER_STRING, job, OnPngError, OnPngWarning, job, OnPngMalloc, OnPngFree);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // png and info are not changed after this point, so they are intact after a jump.
  if (setjmp(job->jump) != 0) {
    // Errors raised by libpng after the setjmp, and the png_error calls below, all end here, so
    // this one branch frees both structures.
    png_destroy_read_struct(&png, &info, nullptr);
    if (job->error == nullptr) job->error = "corrupt data";
    return false;
  }
  png_set_user_limits(png, kMaxBitmapSide, kMaxBitmapSide);
  png_set_chunk_malloc_max(png, kChunkLimit);
  png_set_read_fn(png, job, OnPngRead);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (!BitmapSizeAllowed(w, h)) {
    job->error = "too large";
    png_error(png, "too large");
  }
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // These steps bring every colour type to 8-bit B, G, R, A, the memory layout of Pixel. A 2-bit
  // grey value of 1 becomes 85 and is then repeated in all three colours; 16-bit samples keep
  // their high byte.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // adds alpha only where there is none
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers below are `w` pixels apart, so a longer row would run into the next one or
  // past the end of the storage. A width of 10 must give 40 bytes.
  if (png_get_rowbytes(png, info) != size_t{w} * 4) {
    job->error = "unexpected row layout";
    png_error(png, "row layout");
  }
  if (!Detail::Reserve(&job->out->pixels, uint64_t{w} * h, job->report)) {
    job->error = "too large";
    png_error(png, "too large");
  }
  job->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) {
    job->rows[y] = reinterpret_cast<png_bytep>(job->out->pixels.data() + size_t{y} * w);
  }
  // An interlaced image is filled in several passes over the same rows, which is why libpng gets
  // the whole pointer table instead of one row at a time.
  png_read_image(png, job->rows.data());
  // Reads on to the end of the file, so data cut off after the last row still fails the decode.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  job->out->width = static_cast<int32_t>(w);
  job->out->height = static_cast<int32_t>(h);
  return true;
}

struct PngWriter {
  std::vector<uint8_t>* out;
  std::jmp_buf jump;
  std::vector<png_bytep> rows;
};

[[noreturn]] void OnPngWriteError(png_structp png, png_const_charp) {
  std::longjmp(static_cast<PngWriter*>(png_get_error_ptr(png))->jump, 1);
}

void OnPngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  w->out->insert(w->out->end(), data, data + length);
}

void OnPngFlush(png_structp) {}

// Follows the same pattern as the reading side: the row table is in `writer`, outside the frame
// that an error jumps back to, and the setjmp branch frees the libpng structures.
bool EncodeInto(PngWriter* writer, const Pixel* pixels, int32_t width, int32_t height, bool withAlpha) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, writer, OnPngWriteError, OnPngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(writer->jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, writer, OnPngWrite, OnPngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               withAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Both row transforms come after png_write_info, because png_set_filler relies on the colour
  // type which that call has put into `png`.
  png_set_bgr(png);
  if (!withAlpha) png_set_filler(png, 0, PNG_FILLER_AFTER);  // the rows carry a fourth byte to drop
  writer->rows.resize(static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    // libpng takes non-const row pointers but transforms its own copy of each row, so the caller's
    // pixels stay unchanged.
    writer->rows[y] = reinterpret_cast<png_bytep>(const_cast<Pixel*>(pixels + static_cast<size_t>(y) * width));
  }
  png_write_image(png, writer->rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool DecodePng(const uint8_t* data, size_t size, Image* out, DecodeReport* report) {
  if (out == nullptr) return false;
  *out = Image{};
  if (data == nullptr || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    if (report) report->error = "not a PNG file";
    return false;
  }
  // The error may come after some rows were decoded, so the output is cleared again below when
  // DecodeInto fails.
  PngJob job{data, size, 0, out, report, nullptr, {}, {}};
  if (DecodeInto(&job)) return true;
  *out = Image{};
  if (report) report->error = job.error ? job.error : "corrupt data";
  return false;
}

// Arguments refused by the first check leave `*out` as it was; a failure during encoding empties
// it, so no partial PNG is handed back.
bool EncodePng(const Pixel* pixels, int32_t width, int32_t height, bool withAlpha, std::vector<uint8_t>* out) {
  if (pixels == nullptr || out == nullptr || !BitmapSizeAllowed(width, height)) return false;
  out->clear();
  PngWriter writer{out, {}, {}};
  if (EncodeInto(&writer, pixels, width, height, withAlpha)) return true;
  out->clear();
  return false;
}

}  // namespace Platform::Graphics
