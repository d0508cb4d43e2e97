// zlib, bzip2 and LZMA behind the coder interface. zlib and LZMA allocate
// from the calling thread's scratch arena.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <climits>
#include <cstring>

#include "Compression/Codecs.h"
#include "Compression/MemoryStreams.h"
#include "Compression/Scratch.h"
#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/ThreadLocal.h"

namespace Corvane::System_GrComp {
namespace {

// Serves zlib's internal buffers from the arena block passed as opaque, or from the heap once the
// arena has no room. Dividing before multiplying keeps the product from wrapping where size_t is
// 32 bits wide; a null result makes zlib report a memory error.
voidpf ZlibAlloc(voidpf opaque, uInt items, uInt size) {
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  return CompressionScratch::Allocate(static_cast<uint8_t*>(opaque), size_t{items} * size);
}

// An arena address is left alone, since the next Reset reclaims it; only a heap fallback is really
// freed. That is why the End calls still matter for streams on the arena.
void ZlibFree(voidpf opaque, voidpf address) { ScratchAwareFree(static_cast<uint8_t*>(opaque), address); }

void* LzmaAlloc(void* opaque, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return CompressionScratch::Allocate(static_cast<uint8_t*>(opaque), count * size);
}

void LzmaFree(void* opaque, void* address) { ScratchAwareFree(static_cast<uint8_t*>(opaque), address); }

// zlib reads the three hooks during init, so they must be set before deflateInit2 or inflateInit;
// the zeroed fields include next_in and avail_in, which inflateInit also looks at.
void InitZlibStream(z_stream& zs, uint8_t* scratch) {
  std::memset(&zs, 0, sizeof zs);
  zs.zalloc = ZlibAlloc;
  zs.zfree = ZlibFree;
  zs.opaque = scratch;
}

// Used both for the encoder options and for the stored property byte, so the two cannot drift
// apart.
constexpr uint32_t kLzmaLc = 3, kLzmaLp = 0, kLzmaPb = 2;

// One inflate state per thread, reset for every call: a reset state decodes
// exactly as a fresh one, without the set-up and the window allocation each
// time. It lives outside the scratch arena, which every call rewinds.
struct ThreadInflater {
  // zlib's internal state points back at this z_stream, so the struct must stay at one address
  // once inflateInit has run.
  z_stream zs;
  bool ready = false;
};

// Unlike ZlibAlloc this ignores opaque and goes straight to the heap, because the state has to
// survive the arena resets made by other coders. A zero-byte request becomes one byte.
voidpf HeapAlloc(voidpf, uInt items, uInt size) {
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  const size_t bytes = size_t{items} * size;
  return Memory::AllocateUntagged(bytes != 0 ? bytes : 1);
}
void HeapFree(voidpf, voidpf address) {
  if (address) Memory::FreeUntagged(address);
}

ThreadLocalSlot g_inflaterSlot;

void* MakeInflater(void*) {
  auto* t = new ThreadInflater;
  std::memset(&t->zs, 0, sizeof t->zs);
  t->zs.zalloc = HeapAlloc;
  t->zs.zfree = HeapFree;
  // A failed init is remembered rather than retried; DecompressZlib then takes its arena path on
  // this thread.
  t->ready = inflateInit(&t->zs) == Z_OK;
  return t;
}

// inflateEnd runs only after a successful init, when there is zlib state to release.
void FreeInflater(void* p) {
  auto* t = static_cast<ThreadInflater*>(p);
  if (t->ready) inflateEnd(&t->zs);
  delete t;
}

}  // namespace

// Picks the smallest window, from 2^8 to 2^15 bytes, that covers the whole input. For 1000 bytes
// the limit goes 256, 512, 1024 and the result is 10; anything above 16384 gives 15.
int ZlibWindowBits(size_t inLength) {
  int bits = 8;
  size_t limit = 256;
  while (bits < 15 && inLength > limit) {
    ++bits;
    limit <<= 1;
  }
  return bits;
}

// The argument is a selector, not a zlib level: 1 asks for the strongest compression and 2 for the
// fastest.
int ZlibLevel(uint8_t level) {
  if (level == 1) return 9;
  if (level == 2) return 1;
  return Z_DEFAULT_COMPRESSION;
}

// Doubles d once per significant bit of the length, giving a power of two above it: 5000 has 13
// bits, so 8192. Doubling stops at 64 MiB, reached from 32 MiB of input, and small or empty input
// gets the library minimum.
uint32_t LzmaDictionarySize(size_t inLength) {
  uint32_t d = 1;
  for (size_t n = inLength; d < 0x2000001 && n != 0; n >>= 1) d <<= 1;
  return d < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : d;
}

// On entry length is the room in out; on success it becomes the compressed size. Every failure
// leaves it unchanged, so there is no separate error result.
void CompressZlib(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t level) {
  extra = 0;
  const size_t capacity = length;
  if (inLength > UINT_MAX || capacity > UINT_MAX) return;
  uint8_t* scratch = CompressionScratch::Get();
  // Rewinding invalidates whatever this thread last placed in the arena, so no other arena-backed
  // stream may be live here.
  CompressionScratch::Reset(scratch);
  z_stream zs;
  InitZlibStream(zs, scratch);
  if (deflateInit2(&zs, ZlibLevel(level), Z_DEFLATED, ZlibWindowBits(inLength), 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(inLength);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(capacity);
  // The single Z_FINISH call must complete the stream; if the output does not fit, the result is
  // not Z_STREAM_END and length stays put.
  int rc = deflate(&zs, Z_FINISH);
  if (rc == Z_STREAM_END) length = zs.total_out;
  deflateEnd(&zs);
}

// Decodes with the thread's kept inflater and falls back to a one-off arena stream if that could
// not be set up or reset. Both paths demand a complete stream: truncated input or too small an
// output returns false with length unchanged, though out may already hold some bytes.
bool DecompressZlib(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength) {
  if (inLength > UINT_MAX) return false;
  // Oversized capacity is clamped, since it only limits the output, whereas oversized input is
  // refused because cutting it would lose data.
  const uInt capacity = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
  auto* t = static_cast<ThreadInflater*>(ThreadLocal::GetOrCreate(g_inflaterSlot, MakeInflater, nullptr, FreeInflater));
  // The reset also clears what a previous failed decode left behind and sets total_out back to
  // zero.
  if (t && t->ready && inflateReset(&t->zs) == Z_OK) {
    z_stream& zs = t->zs;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(inLength);
    zs.next_out = out;
    zs.avail_out = capacity;
    const bool ok = inflate(&zs, Z_FINISH) == Z_STREAM_END;
    if (ok) length = zs.total_out;
    return ok;
  }
  uint8_t* scratch = CompressionScratch::Get();
  CompressionScratch::Reset(scratch);
  z_stream zs;
  InitZlibStream(zs, scratch);
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(inLength);
  zs.next_out = out;
  zs.avail_out = capacity;
  int rc = inflate(&zs, Z_FINISH);
  bool ok = rc == Z_STREAM_END;
  if (ok) length = zs.total_out;
  inflateEnd(&zs);
  return ok;
}

void CompressBzip2(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t) {
  extra = 0;
  // Failure leaves length at the capacity.
  if (inLength > UINT_MAX || length > UINT_MAX) return;
  // bzip2 takes the capacity here and puts the produced size back in the same variable, so length
  // is touched only on success.
  unsigned int produced = static_cast<unsigned int>(length);
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &produced,
                                    const_cast<char*>(reinterpret_cast<const char*>(in)),
                                    static_cast<unsigned int>(inLength), 9, 0, 30);
  if (rc == BZ_OK) length = produced;
}

bool DecompressBzip2(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength) {
  if (inLength > UINT_MAX) return false;
  unsigned int produced = length > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(length);
  int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &produced,
                                      const_cast<char*>(reinterpret_cast<const char*>(in)),
                                      static_cast<unsigned int>(inLength), 0, 0);
  if (rc != BZ_OK) return false;
  length = produced;
  return true;
}

// Stored form: 0x00, the 5 property bytes and the u64 little-endian length of
// the ".lzma" header, then a raw LZMA1 stream without end marker.
void CompressLzma(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t) {
  extra = 0;
  const size_t capacity = length;  // failure leaves length at the capacity
  lzma_options_lzma options;
  // The preset fills every field, including those not overridden below; a true result means
  // failure.
  if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) return;
  options.dict_size = LzmaDictionarySize(inLength);
  options.lc = kLzmaLc;
  options.lp = kLzmaLp;
  options.pb = kLzmaPb;
  options.mode = LZMA_MODE_NORMAL;
  options.nice_len = 64;
  options.mf = LZMA_MF_BT4;
  options.depth = 0;
  options.ext_flags = 0;  // no end marker: the length is stored
  options.ext_size_low = UINT32_MAX;
  options.ext_size_high = UINT32_MAX;

  uint8_t header[kLzmaPrefixSize];
  header[0] = 0;
  // Packs the three parameters as (2 * 5 + 0) * 9 + 3 = 93, which DecompressLzma undoes with % 9
  // and % 5.
  header[1] = static_cast<uint8_t>((kLzmaPb * 5 + kLzmaLp) * 9 + kLzmaLc);
  for (int i = 0; i < 4; ++i) header[2 + i] = static_cast<uint8_t>(options.dict_size >> (8 * i));
  for (int i = 0; i < 8; ++i) header[6 + i] = static_cast<uint8_t>(uint64_t{inLength} >> (8 * i));

  COutStreamMemory* stream = COutStreamMemory::Create(out, capacity);
  // Fails when the output cannot hold even the header, and the encoder is then skipped.
  bool ok = stream->Write(header, sizeof header, nullptr) == kStreamOk;
  if (ok) {
    uint8_t* scratch = CompressionScratch::Get();
    CompressionScratch::Reset(scratch);
    lzma_allocator allocator{LzmaAlloc, LzmaFree, scratch};
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t written = 0;
    // The encoder writes straight into the buffer behind the header and counts from zero there;
    // Advance then adds that count, so Position covers header and payload.
    lzma_ret rc = lzma_raw_buffer_encode(filters, &allocator, in, inLength, stream->Cursor(), &written,
                                         static_cast<size_t>(stream->Remaining()));
    ok = rc == LZMA_OK && stream->Advance(written);
  }
  if (ok && !stream->Overflowed()) length = static_cast<size_t>(stream->Position());
  stream->Release();
}

// length must be the exact decoded size on entry, as it is handed to the decoder as the stream's
// known size. The length stored in the header is not read.
bool DecompressLzma(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength) {
  if (inLength < kLzmaPrefixSize || in[0] != 0) return false;
  const size_t expected = length;
  uint32_t props = in[1];
  // 225 is the first value outside the packed range. For 93, lc is 3, lp is 0 and pb is 2.
  if (props >= 9 * 5 * 5) return false;
  lzma_options_lzma options;
  std::memset(&options, 0, sizeof options);
  options.lc = props % 9;
  props /= 9;
  options.lp = props % 5;
  options.pb = props / 5;
  uint32_t dict = 0;
  for (int i = 0; i < 4; ++i) dict |= uint32_t{in[2 + i]} << (8 * i);
  // A dictionary larger than the output can never be referenced; capping it
  // keeps a hostile header from making the decoder allocate gigabytes.
  if (dict > expected) dict = expected > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(expected);
  options.dict_size = dict < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dict;
  // An end marker is accepted but not required, as CompressLzma writes none.
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = static_cast<uint32_t>(uint64_t{expected});
  options.ext_size_high = static_cast<uint32_t>(uint64_t{expected} >> 32);
  // liblzma takes this value to mean an unknown size.
  if (expected == UINT64_MAX) return false;

  uint8_t* scratch = CompressionScratch::Get();
  CompressionScratch::Reset(scratch);
  lzma_allocator allocator{LzmaAlloc, LzmaFree, scratch};
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  size_t inPos = kLzmaPrefixSize;
  size_t outPos = 0;
  lzma_ret rc = lzma_raw_buffer_decode(filters, &allocator, in, &inPos, inLength, out, &outPos, expected);
  if (rc != LZMA_OK) return false;
  length = outPos;
  return true;
}

}  // namespace Corvane::System_GrComp
