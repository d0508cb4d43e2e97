/*
 * Runs external programs and moves binary differences between their forms. ParseBsdiffFile and
 * WriteBsdiffFile translate between the bzip2-compressed file and a Difference, WriteContainer
 * lays a Difference out uncompressed, and ConvertBsdiff chains parsing and that layout. WrapBsDiff
 * puts a patch header round such uncompressed bytes, packing runs first for the two Bsd0 kinds.
 * Parsing reports bad input by returning false, while compression and file access throw.
 */
#include "TestSupport/Bsdiff/Bsdiff.h"

#include <bzlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "Corvane/Sys/Hash.h"

extern char** environ;

namespace TestSupport::Bsdiff {

// The argument list must hold at least the program name. The pointers borrow the caller's strings,
// which is enough because the child gets its own copy. posix_spawnp returns its error number, so
// errno is not consulted.
int SpawnProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

bool WaitProcess(int pid) {
  // Lets RunProcess pass a failed start straight through. Without this test, waitpid(-1) would
  // wait for whichever child ends first.
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handler can interrupt the wait while the child still runs, so only other errors end
    // it.
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RunProcess(const std::vector<std::string>& argv) { return WaitProcess(SpawnProcess(argv)); }

namespace {

// Reads a 64-bit sign-and-magnitude number, low byte first: the top bit of the last byte is the
// sign and the other 63 bits are the magnitude. The bytes 05 00 00 00 00 00 00 80 give -5, which
// is not how two's complement would read them.
int64_t OffIn(const uint8_t* b) {
  int64_t y = b[7] & 0x7F;
  for (int i = 6; i >= 0; --i) y = y * 256 + b[i];
  return (b[7] & 0x80) ? -y : y;
}

// Inverse of OffIn. The smallest int64_t is outside its range, since that value has no positive
// counterpart.
void OffOut(int64_t x, uint8_t* b) {
  uint64_t y = x < 0 ? static_cast<uint64_t>(-x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(y & 0xFF);
    y >>= 8;
  }
  if (x < 0) b[7] |= 0x80;
}

void PutTag(Bytes& out, const char* tag, size_t n = 4) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes the 32-bit form of the same idea: -5 becomes 0x80000005. The sign takes the top bit, so a
// magnitude above 0x7FFFFFFF is refused before anything is appended.
bool PutSm32(Bytes& out, int64_t v) {
  const uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  if (magnitude > 0x7FFFFFFFu) return false;
  PutU32(out, static_cast<uint32_t>(magnitude) | (v < 0 ? 0x80000000u : 0));
  return true;
}

// The unpacked size is not known beforehand, so output is gathered in 1 MiB pieces. Success means
// that the end of the bzip2 stream was reached; an empty input therefore fails, and even a block
// without content has to be a complete stream.
bool Bunzip(const uint8_t* data, size_t size, Bytes* out) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
  out->clear();
  Bytes chunk(1 << 20);
  s.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
  s.avail_in = static_cast<unsigned>(size);
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    s.next_out = reinterpret_cast<char*>(chunk.data());
    s.avail_out = static_cast<unsigned>(chunk.size());
    rc = BZ2_bzDecompress(&s);
    out->insert(out->end(), chunk.data(), chunk.data() + (chunk.size() - s.avail_out));
    // With no input left and room still in the output, another call could make no progress and the
    // loop would not end.
    if (rc == BZ_OK && s.avail_in == 0 && s.avail_out != 0) break;  // truncated
  }
  BZ2_bzDecompressEnd(&s);
  return rc == BZ_STREAM_END;
}

Bytes Bzip(const Bytes& data) {
  // Room for the worst case, as incompressible data grows: 1000 bytes get 1000 + 10 + 600. The
  // length goes in as the capacity and comes back as the size used.
  Bytes out(data.size() + data.size() / 100 + 600);
  unsigned length = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                               static_cast<unsigned>(data.size()), 9, 0, 30) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  out.resize(length);
  return out;
}

}  // namespace

// The header is 32 bytes: the tag, then the control length, the difference length and the target
// size at offsets 8, 16 and 24. The result is filled in step by step, so after a failure it may be
// partly changed. The error pointer may be null.
bool ParseBsdiffFile(const Bytes& file, Difference* out, std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return false;
  };
  if (file.size() < 32 || std::memcmp(file.data(), "BSDIFF40", 8) != 0) return fail("no header");
  const int64_t controlLength = OffIn(file.data() + 8);
  const int64_t differenceLength = OffIn(file.data() + 16);
  out->targetSize = OffIn(file.data() + 24);
  // Negative values are ruled out first, so the unsigned sum of two numbers below 2^63 cannot
  // wrap. The size test above keeps the subtraction of 32 from going below zero.
  if (controlLength < 0 || differenceLength < 0 || out->targetSize < 0 ||
      static_cast<uint64_t>(controlLength) + static_cast<uint64_t>(differenceLength) > file.size() - 32)
    return fail("bad lengths");
  Bytes control;
  if (!Bunzip(file.data() + 32, controlLength, &control)) return fail("control block");
  if (!Bunzip(file.data() + 32 + controlLength, differenceLength, &out->difference)) return fail("difference block");
  // No length is stored for the extra block; it takes whatever follows the other two.
  const size_t extraAt = 32 + controlLength + differenceLength;
  if (!Bunzip(file.data() + extraAt, file.size() - extraAt, &out->extra)) return fail("extra block");
  if (control.size() % 24 != 0) return fail("control block size");
  out->control.clear();
  for (size_t i = 0; i < control.size(); i += 24)
    out->control.push_back({OffIn(&control[i]), OffIn(&control[i + 8]), OffIn(&control[i + 16])});
  return true;
}

Bytes WriteBsdiffFile(const Difference& d) {
  Bytes control(d.control.size() * 24);
  for (size_t i = 0; i < d.control.size(); ++i) {
    OffOut(d.control[i].add, &control[i * 24]);
    OffOut(d.control[i].copy, &control[i * 24 + 8]);
    OffOut(d.control[i].seek, &control[i * 24 + 16]);
  }
  const Bytes c = Bzip(control);
  const Bytes df = Bzip(d.difference);
  const Bytes e = Bzip(d.extra);
  Bytes out(32);
  std::memcpy(out.data(), "BSDIFF40", 8);
  OffOut(static_cast<int64_t>(c.size()), &out[8]);
  OffOut(static_cast<int64_t>(df.size()), &out[16]);
  OffOut(d.targetSize, &out[24]);
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), df.begin(), df.end());
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Each control triple takes 12 bytes here instead of 24, so two triples give a control length of
// 24. When a value does not fit, the output keeps what was written up to then and must not be
// used.
bool WriteContainer(const Difference& d, Bytes* out) {
  out->clear();
  out->reserve(32 + d.control.size() * 12 + d.difference.size() + d.extra.size());
  PutTag(*out, "BSDIFF40", 8);
  const int64_t fields[3] = {static_cast<int64_t>(d.control.size() * 12), static_cast<int64_t>(d.difference.size()),
                             d.targetSize};
  for (int64_t f : fields) {
    if (!PutSm32(*out, f)) return false;
    // A zero word fills each field up to 8 bytes, which keeps the header at 32 bytes.
    PutU32(*out, 0);
  }
  for (const Triple& t : d.control) {
    if (!PutSm32(*out, t.add) || !PutSm32(*out, t.copy) || !PutSm32(*out, t.seek)) return false;
  }
  out->insert(out->end(), d.difference.begin(), d.difference.end());
  out->insert(out->end(), d.extra.begin(), d.extra.end());
  return true;
}

bool ConvertBsdiff(const Bytes& bsdiffFile, Bytes* container, std::string* error) {
  Difference d;
  if (!ParseBsdiffFile(bsdiffFile, &d, error)) return false;
  if (!WriteContainer(d, container)) {
    if (error) *error = "value needs more than 31 bits";
    return false;
  }
  return true;
}

// A count byte with the top bit clear stands for that many zeros plus one; with it set, the low 7
// bits plus one literal bytes follow. So 05 00 00 00 07 packs to 80 05, 02, 80 07. Empty input
// gives empty output.
Bytes PackRuns(const Bytes& data) {
  Bytes out;
  size_t i = 0;
  while (i < data.size()) {
    size_t zeros = 0;
    while (i + zeros < data.size() && zeros < 128 && data[i + zeros] == 0) ++zeros;
    // A single zero between other bytes stays in the literal run, where it costs one byte and does
    // not split the run: 05 00 07 packs to 82 05 00 07.
    if (zeros >= 2 || (zeros == 1 && i + 1 == data.size())) {
      out.push_back(static_cast<uint8_t>(zeros - 1));
      i += zeros;
      continue;
    }
    // Literal run up to the next pair of zeros.
    size_t n = 0;
    while (i + n < data.size() && n < 128 && !(data[i + n] == 0 && i + n + 1 < data.size() && data[i + n + 1] == 0))
      ++n;
    if (n == 0) n = 1;
    out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
    out.insert(out.end(), data.begin() + i, data.begin() + i + n);
    i += n;
  }
  return out;
}

// Four single bytes and five 32-bit words make a 24-byte header, and the transform data follows
// directly.
Bytes LegacyPatch(uint8_t flag, uint32_t sourceCrc, uint32_t sourceSize, uint32_t targetSize,
                  const Bytes& transformData) {
  Bytes out;
  out.push_back(24);
  out.push_back(0);
  out.push_back(4);
  out.push_back(flag);
  PutU32(out, sourceCrc);
  PutU32(out, sourceSize);
  PutU32(out, targetSize);
  PutU32(out, 0);
  PutU32(out, 0);
  out.insert(out.end(), transformData.begin(), transformData.end());
  return out;
}

// Each block's size includes its own tag and size word: 16 is four words, 40 is 8 plus two 16-byte
// digests, and 100 bytes of transform data give 112 for the last block, whose type word counts
// too.
Bytes V2Patch(uint32_t type, uint32_t sourceSize, uint32_t targetSize, const Corvane::Md5Digest& sourceMd5,
              const Corvane::Md5Digest& targetMd5, const Bytes& transformData) {
  Bytes out;
  PutTag(out, "PTCH");
  PutU32(out, 16);
  PutU32(out, sourceSize);
  PutU32(out, targetSize);
  PutTag(out, "MD5_");
  PutU32(out, 40);
  out.insert(out.end(), sourceMd5.bytes, sourceMd5.bytes + 16);
  out.insert(out.end(), targetMd5.bytes, targetMd5.bytes + 16);
  PutTag(out, "XFRM");
  PutU32(out, static_cast<uint32_t>(12 + transformData.size()));
  PutU32(out, type);
  out.insert(out.end(), transformData.begin(), transformData.end());
  return out;
}

const char* ContainerName(Container c) {
  switch (c) {
    case Container::LegacyBsdp:
      return "legacy BSDP";
    case Container::LegacyBsd0:
      return "legacy BSD0";
    case Container::V2Bsdp:
      return "v2 BSDP";
    case Container::V2Bsd0:
      return "v2 BSD0";
  }
  return "?";
}

// The source and target only supply sizes and checksums; the difference itself must already be in
// the uncompressed layout. Sizes are stored in 32 bits, so inputs must stay below 4 GiB.
Bytes WrapBsDiff(Container c, const Bytes& source, const Bytes& target, const Bytes& bsdiff) {
  auto packed = [&](uint32_t bias) {
    Bytes data;
    // The unpacked size goes before the runs, raised by 24 in the legacy kind only: 1000 bytes are
    // stored as 1024 there and as 1000 in v2.
    PutU32(data, static_cast<uint32_t>(bsdiff.size() + bias));
    const Bytes runs = PackRuns(bsdiff);
    data.insert(data.end(), runs.begin(), runs.end());
    return data;
  };
  const uint32_t crc = Corvane::Crc32(source.data(), source.size(), 0);
  Corvane::Md5Digest sourceMd5;
  Corvane::Md5Digest targetMd5;
  Corvane::Md5Compute(&sourceMd5, source.data(), source.size());
  Corvane::Md5Compute(&targetMd5, target.data(), target.size());
  const uint32_t ss = static_cast<uint32_t>(source.size());
  const uint32_t ts = static_cast<uint32_t>(target.size());
  switch (c) {
    case Container::LegacyBsdp:
      return LegacyPatch(2, crc, ss, ts, bsdiff);
    case Container::LegacyBsd0:
      return LegacyPatch(4, crc, ss, ts, packed(24));
    case Container::V2Bsdp:
      // Written low byte first, the number comes out as the letters B, S, D, P in file order.
      return V2Patch(0x50445342u /* BSDP */, ss, ts, sourceMd5, targetMd5, bsdiff);
    case Container::V2Bsd0:
      return V2Patch(0x30445342u /* BSD0 */, ss, ts, sourceMd5, targetMd5, packed(0));
  }
  return {};
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace TestSupport::Bsdiff
