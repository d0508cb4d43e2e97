// Skin pictures: CSkinResMng::LoadImage of a 530 x 430 JPEG background from a
// skin archive inside a data archive (archive read, decode, bitmap, cache
// entry; released after each load) against a bare libjpeg-turbo decode of the
// same bytes into an RGB buffer, and a cached lookup of the same name against
// that bare decode too; DecodePicture alone shows the drawing layer's share.

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Engine/Program.h"
#include "Platform/Graphics/Drawing.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "UI/Skin/SkinArchive.h"
#include "UI/Skin/SkinResources.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "Skin pictures: CSkinResMng::LoadImage of a 530 x 430 JPEG background from a skin archive (read, decode, "
    "bitmap, released each time) and a cached lookup, each against a bare libjpeg-turbo decode of the same bytes");
// The names are the benchmark functions' names as text, so renaming a function below means
// changing its entry here too.
const TestSupport::Bench::Ratio kRatios[] = {{"BM_LoadImage", "BM_BareJpegDecode", "<= 5"},
                                             {"BM_DecodePicture", "BM_BareJpegDecode", "<= 5"},
                                             {"BM_CachedLookup", "BM_BareJpegDecode", "<= 0.01"}};

constexpr int kWidth = 530;
constexpr int kHeight = 430;

// Compresses a synthetic picture into memory and returns the JPEG bytes. The same bytes go into
// the skin archive and to the bare decoder, so the benchmarks compare work on identical input.
// There is no error return, because libjpeg's standard error handler ends the process on a fatal
// error.
std::string EncodeBackground() {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and enlarges it as needed. The final
  // pointer and size are only written back by jpeg_finish_compress.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = kWidth;
  info.image_height = kHeight;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also choose a quality of
  // their own, so jpeg_set_quality has to follow them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(kWidth * 3);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < info.image_height) {
    const unsigned y = info.next_scanline;
    for (int x = 0; x < kWidth; ++x) {
      // Red grows with x and green with y, each from 0 to 254 (529 * 255 / 530 = 254). Blue is x ^
      // y, for example 6 at x = 5, y = 3, and adds fine detail that smooth gradients lack.
      row[x * 3] = static_cast<uint8_t>(x * 255 / kWidth);
      row[x * 3 + 1] = static_cast<uint8_t>(y * 255 / kHeight);
      row[x * 3 + 2] = static_cast<uint8_t>((x ^ y) & 0xFF);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // The bytes are copied out before the free. jpeg_destroy_compress leaves the memory
  // destination's buffer to the caller.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  free(buffer);
  return out;
}

// Builds the picture into a skin archive, that into a data archive on disk, and opens both. A
// failure at either open leaves opened false, which the benchmarks that go through CSkinResMng
// check first.
struct SkinFixture {
  SkinFixture() {
    jpeg = EncodeBackground();
    // The picture is stored below enUS/, while the benchmarks ask LoadImage for the bare file
    // name.
    const std::string skin = TestSupport::Tqx::BuildArchive({{"enUS/main_backgnd.jpg", jpeg}});
    const std::string data = TestSupport::Tqx::BuildArchive({{"InstallCD\\Unpack\\SkinUpdater.tqx", skin}});
    std::filesystem::create_directories(root.Host("Media"));
    TestSupport::WriteHostFile(root.Host("Media\\data.tqx"), data);
    InstallerProgram::Instance().SetProgramFile("C:\\Media\\none");
    if (GrFileOpenArchive("C:\\Media\\data.tqx", 0, 0, &dataArchive)) {
      SkinArchive::Instance().SetArchiveName("SkinUpdater.tqx");
      opened = SkinArchive::Instance().Open(dataArchive, "InstallCD\\Unpack\\");
    }
  }
  // The skin archive was opened from the data archive, so it is closed first.
  ~SkinFixture() {
    SkinArchive::Instance().Close();
    if (dataArchive != 0) GrFileCloseArchive(dataArchive);
  }
  // Declared first and therefore destroyed last, after the destructor body has closed the archives
  // whose file lies below it.
  TestSupport::ScopedDataRoot root;
  std::string jpeg;
  uint32_t dataArchive = 0;
  bool opened = false;
};

bool BareDecode(const std::string& bytes, std::vector<uint8_t>* pixels) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  // The source reads straight from the caller's bytes without copying them, so they must stay
  // alive and unchanged until the decode ends.
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  // jpeg_read_header picks a default output colour space, so the choice of RGB comes after it and
  // before jpeg_start_decompress.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The output size is known only once decompression has started. For this picture it is 530 * 430
  // * 3 = 683,700 bytes. A caller that passes the same vector again pays for the allocation only
  // once.
  pixels->resize(static_cast<size_t>(info.output_width) * info.output_height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {pixels->data() + static_cast<size_t>(info.output_scanline) * info.output_width * 3};
    jpeg_read_scanlines(&info, rows, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return !pixels->empty();
}

void BM_BareJpegDecode(benchmark::State& state) {
  SkinFixture& f = TestSupport::Bench::Owned<SkinFixture>();
  std::vector<uint8_t> pixels;
  for (auto _ : state) {
    BareDecode(f.jpeg, &pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_BareJpegDecode)->Unit(benchmark::kMicrosecond);

void BM_LoadImage(benchmark::State& state) {
  SkinFixture& f = TestSupport::Bench::Owned<SkinFixture>();
  if (!f.opened) {
    state.SkipWithError("the skin archive did not open");
    return;
  }
  CSkinResMng images;
  for (auto _ : state) {
    if (!images.LoadImage("main_backgnd.jpg")) {
      state.SkipWithError("no picture");
      return;
    }
    // Dropping the cache entry makes the next LoadImage read and decode again. The release is
    // inside the loop, so its cost is part of the result.
    images.ReleaseAll();
  }
}
BENCHMARK(BM_LoadImage)->Unit(benchmark::kMicrosecond);

// The part of a load that is the drawing layer's decoder and bitmap.
void BM_DecodePicture(benchmark::State& state) {
  SkinFixture& f = TestSupport::Bench::Owned<SkinFixture>();
  for (auto _ : state) {
    // Works on the fixture's bytes directly, so no archive has to be open here.
    const Platform::Graphics::HBITMAP bitmap = DecodePicture(f.jpeg.data(), f.jpeg.size());
    if (!bitmap) {
      state.SkipWithError("no picture");
      return;
    }
    Platform::Graphics::DeleteObject(bitmap);
  }
}
BENCHMARK(BM_DecodePicture)->Unit(benchmark::kMicrosecond);

void BM_CachedLookup(benchmark::State& state) {
  SkinFixture& f = TestSupport::Bench::Owned<SkinFixture>();
  if (!f.opened) {
    state.SkipWithError("the skin archive did not open");
    return;
  }
  CSkinResMng images;
  // This load, outside the timed loop, fills the cache. Nothing is released afterwards, so the
  // timed calls find the picture already there.
  if (!images.LoadImage("main_backgnd.jpg")) {
    state.SkipWithError("no picture");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(images.LoadImage("main_backgnd.jpg"));
}
BENCHMARK(BM_CachedLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
