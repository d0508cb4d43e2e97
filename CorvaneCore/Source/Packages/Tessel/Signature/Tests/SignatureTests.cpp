// The weak and strong checks over memory units and real files, signed on the
// test side with OpenSSL.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "Platform/Crypto/RsaSignature.h"
#include "SignTools.h"
#include "Signature/ArchiveSignature.h"
#include "TestKeys.h"
#include "TestSupport/TempDir.h"

// POSIX leaves this declaration to the program. RunTool passes it on, so the tools inherit the
// test's environment.
extern char** environ;

namespace System_Tessel {
namespace {

using namespace SignatureTest;

constexpr size_t kArchive = 200000;  // several 64 KiB reads, not a multiple of them

// Each call copies the image into a fresh unit, so a test may change image.bytes between calls.
// The block is not passed in: the check gets only the extent and has to find the block behind it.
StrongCheck Strong(const Image& image, const char* text, const TestKey& key = StrongKey()) {
  MemoryUnit unit(image.bytes);
  return CheckStrongSignature(unit.get(), image.extent, key.modulus.data(), key.modulus.size(), key.exponent.data(),
                              key.exponent.size(), text);
}

uint32_t Weak(const Image& image, const std::vector<uint8_t>& blob = WeakKey().blob) {
  MemoryUnit unit(image.bytes);
  return CheckWeakSignature(unit.get(), image.extent, image.signature, blob.data(), blob.size());
}

// Returns the tool's exit code, or -1 if it could not be started or was ended by a signal. Output
// goes to /dev/null, so the exit code is all a test can judge by.
int RunTool(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The spawn call wants char* but does not write to the strings. The pointers stay valid because
  // args outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A missing program may also show up as exit code 127 from the child, depending on the platform,
  // so callers should compare with the exact code they expect.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// --- strong ---

TEST(StrongSignature, SignedArchivesVerifyWithAndWithoutText) {
  // The tests that need random data use fixed seeds, so a failing image comes out the same on the
  // next run.
  std::mt19937_64 rng(1);
  // The cast gives the list one element type; a bare nullptr next to string literals would not
  // deduce.
  for (const char* text : {static_cast<const char*>(nullptr), "", "install key 1234"}) {
    Image image = MakeImage(rng, 333, kArchive, -1);
    AppendStrong(image, StrongKey(), text);
    EXPECT_EQ(Strong(image, text), StrongCheck::kVerified) << (text ? text : "(null)");
    image.bytes.resize(image.bytes.size() + 5000, 0x55);  // bytes after the block do not matter
    EXPECT_EQ(Strong(image, text), StrongCheck::kVerified);
  }
}

TEST(StrongSignature, OtherTextDoesNotVerify) {
  std::mt19937_64 rng(2);
  Image image = MakeImage(rng, 0, 5000, -1);
  AppendStrong(image, StrongKey(), "alpha");
  EXPECT_EQ(Strong(image, "alpha"), StrongCheck::kVerified);
  // Same length and only the last letter differs, so the text's content must count and not just
  // its size.
  EXPECT_EQ(Strong(image, "alphb"), StrongCheck::kNotAuthentic);
  EXPECT_EQ(Strong(image, nullptr), StrongCheck::kNotAuthentic);
  Image plain = MakeImage(rng, 0, 5000, -1);
  AppendStrong(plain, StrongKey(), nullptr);
  EXPECT_EQ(Strong(plain, "x"), StrongCheck::kNotAuthentic);
  EXPECT_EQ(Strong(plain, ""), StrongCheck::kVerified) << "an empty text adds no bytes";
}

TEST(StrongSignature, EveryByteOfTheRangeAndTheBlockCounts) {
  std::mt19937_64 rng(3);
  Image image = MakeImage(rng, 100, kArchive, -1);
  AppendStrong(image, StrongKey(), "t");
  const size_t first = image.extent.start;
  const size_t last = image.bytes.size();  // the block's end
  // The archive and block span 200260 bytes, of which the block has 260. A plain random pick would
  // hit the block only about once in 770 tries, hence the fixed share.
  for (int i = 0; i < 100; ++i) {
    Image changed = image;
    // A quarter of the changes inside the block, the rest anywhere.
    const size_t at =
        i % 4 == 0 ? image.extent.end + rng() % (last - image.extent.end) : first + rng() % (last - first);
    // The mask is 1 to 255 and never 0, so the byte really changes.
    changed.bytes[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_EQ(Strong(changed, "t"), StrongCheck::kNotAuthentic) << "byte " << at;
  }
  // Bytes before the archive's start are not covered.
  image.bytes[50] ^= 1;
  EXPECT_EQ(Strong(image, "t"), StrongCheck::kVerified);
}

TEST(StrongSignature, NoBlockIsItsOwnOutcome) {
  std::mt19937_64 rng(4);
  Image image = MakeImage(rng, 10, 3000, -1);
  // The image ends exactly where the archive does, so there is nothing at all to read for a block.
  // A damaged or partial block, as in the cases below, must give the other outcome.
  EXPECT_EQ(Strong(image, nullptr), StrongCheck::kBlockUnreadable);
  AppendStrong(image, StrongKey(), nullptr);
  Image cut = image;
  cut.bytes.resize(cut.bytes.size() - 1);  // a block one byte short
  EXPECT_EQ(Strong(cut, nullptr), StrongCheck::kNotAuthentic);
  // Leaves just the four magic bytes, with no signature after them.
  cut.bytes.resize(image.extent.end + 4);
  EXPECT_EQ(Strong(cut, nullptr), StrongCheck::kNotAuthentic);
  Image magic = image;
  magic.bytes[image.extent.end] = 'X';
  EXPECT_EQ(Strong(magic, nullptr), StrongCheck::kNotAuthentic);
  // A null unit has to give the same outcome as an archive with nothing behind it.
  EXPECT_EQ(CheckStrongSignature(nullptr, image.extent, StrongKey().modulus.data(), 256, StrongKey().exponent.data(), 4,
                                 nullptr),
            StrongCheck::kBlockUnreadable);
}

TEST(StrongSignature, KeysThatCannotVerifyAnything) {
  std::mt19937_64 rng(5);
  Image image = MakeImage(rng, 0, 4000, -1);
  AppendStrong(image, StrongKey(), nullptr);
  MemoryUnit unit(image.bytes);
  const TestKey& key = StrongKey();
  const std::vector<uint8_t> zeros(256, 0);
  // The modulus is stored least significant byte first, so back() is its top byte.
  std::vector<uint8_t> topZero = key.modulus;
  topZero.back() = 0;  // below the padded message
  const uint8_t one[1] = {1};
  // Each row spoils one part of a working key. The 257-byte exponent and the modulus beyond the
  // limit claim more bytes than their arrays hold, so the check must refuse them by length before
  // reading the data. A modulus of 21 bytes has room for the 20-byte digest and the top byte, but
  // for no filler.
  struct Case {
    const char* what;
    const uint8_t* modulus;
    size_t modulusLength;
    const uint8_t* exponent;
    size_t exponentLength;
  } cases[] = {
      {"no exponent", key.modulus.data(), 256, nullptr, 0},
      {"exponent 1", key.modulus.data(), 256, one, 1},
      {"zero modulus", zeros.data(), 256, key.exponent.data(), 4},
      {"modulus below the message", topZero.data(), 256, key.exponent.data(), 4},
      {"modulus too short for the digest", key.modulus.data(), 21, key.exponent.data(), 4},
      {"no modulus", nullptr, 256, key.exponent.data(), 4},
      {"exponent longer than the modulus", key.modulus.data(), 256, zeros.data(), 257},
      {"modulus beyond the limit", key.modulus.data(), kStrongMaximumModulusBytes + 1, key.exponent.data(), 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckStrongSignature(unit.get(), image.extent, c.modulus, c.modulusLength, c.exponent, c.exponentLength,
                                   nullptr),
              StrongCheck::kNotAuthentic)
        << c.what;
  }
  // The same unit with the intact key still verifies, so the refusals above came from the keys and
  // not from the archive or from state left by earlier calls.
  EXPECT_EQ(CheckStrongSignature(unit.get(), image.extent, key.modulus.data(), 256, key.exponent.data(), 4, nullptr),
            StrongCheck::kVerified);
}

TEST(StrongSignature, SignatureAtOrAboveTheModulusIsRefused) {
  // s + n raised to e gives the same message as s; only the residue itself counts.
  std::mt19937_64 rng(6);
  const TestKey& key = StrongKey();
  // The modulus has 2048 bits, so s + n fits into 256 bytes only when s is below 2^2048 - n. Each
  // round signs a new random archive to get another s.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Image image = MakeImage(rng, 0, 1000, -1);
    AppendStrong(image, key, nullptr);
    // Skips the four magic bytes; the signature follows, least significant byte first like the
    // modulus.
    uint8_t* s = image.bytes.data() + image.extent.end + 4;
    std::vector<uint8_t> sum(256);
    unsigned carry = 0;
    for (size_t i = 0; i < 256; ++i) {
      // Adds byte by byte from the low end. For example 0xF0 + 0x20 + 1 = 0x111 stores 0x11 and
      // carries 1.
      const unsigned t = s[i] + key.modulus[i] + carry;
      sum[i] = static_cast<uint8_t>(t);
      carry = t >> 8;
    }
    if (carry) continue;  // s + n does not fit the block; try another archive
    std::memcpy(s, sum.data(), 256);
    EXPECT_EQ(Strong(image, nullptr), StrongCheck::kNotAuthentic);
    return;
  }
  // Reached only when all 64 sums overflowed; the test then fails instead of passing without
  // having checked anything.
  FAIL() << "no signature small enough";
}

TEST(StrongSignature, HasherHoldsBackTheLastWindowWhateverTheChunks) {
  std::mt19937_64 rng(7);
  // The window is the signature plus its four magic bytes, 260 in all. A hasher fed in pieces
  // cannot know which bytes are the last, so it has to keep that many out of the digest.
  const uint32_t modulus = 256, window = modulus + 4;
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  uint8_t want[20];
  // The expected digest covers the first 5000 - 260 = 4740 bytes.
  Corvane::Sha1Compute(want, data.data(), data.size() - window);
  // The sizes sit just below, at and just above the window, and at or near the whole input, where
  // an error in moving held bytes along would show.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{window - 1}, size_t{window}, size_t{window + 1}, size_t{4999},
                       size_t{5000}, size_t{0}}) {
    StrongSignatureHasher hasher(modulus, 4);
    for (size_t at = 0; at < data.size();) {
      // Chunk 0 stands for random sizes from 1 to 700. The minimum trims the last piece: chunks of
      // 7 end with one of 2 bytes, as 5000 = 714 * 7 + 2.
      const size_t n = chunk ? std::min(chunk, data.size() - at) : std::min<size_t>(1 + rng() % 700, data.size() - at);
      hasher.Feed(data.data() + at, n);
      at += n;
    }
    // Has to stop the test on failure, because the comparison below reads a full window from
    // Held().
    ASSERT_EQ(hasher.HeldBytes(), window) << chunk;
    EXPECT_EQ(std::memcmp(hasher.Held(), data.data() + data.size() - window, window), 0) << chunk;
    uint8_t got[20];
    hasher.Digest(got);
    EXPECT_EQ(std::memcmp(got, want, 20), 0) << chunk;
  }
  // Input shorter than the window is held back whole: 100 bytes in, 100 bytes held.
  StrongSignatureHasher shortInput(modulus, 4);
  shortInput.Feed(data.data(), 100);
  EXPECT_EQ(shortInput.HeldBytes(), 100u);
}

TEST(StrongSignature, MessageLayout) {
  uint8_t digest[20];
  // Twenty different values, so a reversed or shifted digest would not compare equal.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> m(64);
  ASSERT_TRUE(BuildStrongSignatureMessage(digest, m.size(), m.data()));
  EXPECT_EQ(std::memcmp(m.data(), digest, 20), 0);
  // In a 64-byte message the digest takes bytes 0 to 19, the filler 20 to 62 and the top byte 63.
  for (size_t i = 20; i < 63; ++i) EXPECT_EQ(m[i], kStrongSignatureFiller);
  EXPECT_EQ(m[63], kStrongSignatureTop);
  // The digest and the top byte alone would use up 21 bytes, leaving no filler, and that is
  // refused.
  EXPECT_FALSE(BuildStrongSignatureMessage(digest, 21, m.data()));
}

// --- weak ---

TEST(WeakSignature, SignedArchiveVerifies) {
  std::mt19937_64 rng(10);
  // Puts the file at the archive's very start, beyond the first 65536 bytes, and in the last 72
  // bytes, so that it meets both edges of the range.
  for (int64_t at : {int64_t{0}, int64_t{70000}, int64_t{kArchive - 72}}) {
    Image image = MakeImage(rng, 512, kArchive, at);
    SignWeak(image, WeakKey());
    EXPECT_EQ(Weak(image), kSignatureVerified) << at;
  }
}

TEST(WeakSignature, VersionAndTamperedCases) {
  std::mt19937_64 rng(11);
  Image image = MakeImage(rng, 512, kArchive, 1000);
  SignWeak(image, WeakKey());
  Image v1 = image;
  // The version is stored least significant byte first, so this makes it 1. It must be reported as
  // a version problem, not as a wrong signature.
  v1.bytes[image.signature.dataPosition] = 1;
  EXPECT_EQ(Weak(v1), kSignatureBadVersion);
  Image unused = image;
  unused.bytes[image.signature.dataPosition + 5] ^= 0x40;  // the word the check does not read
  EXPECT_EQ(Weak(unused), kSignatureVerified);
  for (int i = 0; i < 20; ++i) {
    Image changed = image;
    // Every fourth change goes into the 64 signature bytes, the others anywhere in the archive.
    const bool inSignature = i % 4 == 0;
    const size_t at = inSignature ? image.signature.dataPosition + 8 + rng() % 64
                                  : image.extent.start + rng() % (image.extent.end - image.extent.start);
    // A random hit inside the file is skipped because its outcome differs: the header's second
    // word is ignored, and a changed version gives kSignatureBadVersion.
    if (!inSignature && at >= image.signature.dataPosition && at < image.signature.dataPosition + 72) continue;
    changed.bytes[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_EQ(Weak(changed), kSignatureInvalid) << at;
  }
  // The file's contents are hashed as zeros: the digest does not see them.
  Image zeroed = image;
  std::memset(zeroed.bytes.data() + image.signature.dataPosition, 0, 72);
  Corvane::Md5Digest a, b;
  MemoryUnit ua(image.bytes), ub(zeroed.bytes);
  // Both digests must be computed before they can be compared, so a failure stops the test here.
  ASSERT_TRUE(ComputeWeakSignatureDigest(ua.get(), image.extent, image.signature, &a));
  ASSERT_TRUE(ComputeWeakSignatureDigest(ub.get(), zeroed.extent, zeroed.signature, &b));
  EXPECT_EQ(a, b);
}

TEST(WeakSignature, SignatureFileOutsideTheArchiveOrTooShort) {
  std::mt19937_64 rng(12);
  Image image = MakeImage(rng, 512, 4000, 100);
  SignWeak(image, WeakKey());
  const WeakSignatureFile good = image.signature;
  // The offsets probe the exact limits. A 72-byte file starting at end - 71 sticks out by one
  // byte. In the wrapping case the position is 512 + 100 = 612, and adding 2^64 - 4 gives 608,
  // which would look like an end inside the archive if only the sum were compared.
  struct Case {
    const char* what;
    WeakSignatureFile file;
  } cases[] = {
      {"before the archive", {image.extent.start - 1, 72, 72}},
      {"past the end", {image.extent.end - 71, 72, 72}},
      {"starts past the end", {image.extent.end + 10, 72, 72}},
      {"size wraps around", {good.dataPosition, UINT64_MAX - 3, UINT64_MAX - 3}},
      {"shorter than its header", {good.dataPosition, 7, 7}},
      {"empty", {good.dataPosition, 0, 0}},
      {"stored compressed", {good.dataPosition, 72, 60}},
      {"no data position", {kNoDataPosition, 72, 72}},
  };
  for (const Case& c : cases) {
    Image bad = image;
    bad.signature = c.file;
    EXPECT_EQ(Weak(bad), kSignatureNotChecked) << c.what;
  }
  Image longer = image;
  // The file still lies inside the archive, so the check does run. It finds 72 signature bytes
  // where the key needs 64, and the result is invalid rather than not checked.
  longer.signature.size = longer.signature.storedSize = 80;  // not the key's length
  EXPECT_EQ(Weak(longer), kSignatureInvalid);
}

TEST(WeakSignature, KeyThatCannotBeImportedIsNotAuthentic) {
  std::mt19937_64 rng(13);
  Image image = MakeImage(rng, 0, 3000, 10);
  SignWeak(image, WeakKey());
  const std::vector<uint8_t>& blob = WeakKey().blob;
  // Returns a changed copy, so the shared key's blob stays intact for the other rows and tests.
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> b = blob;
    b[at] = value;
    return b;
  };
  std::vector<uint8_t> zeroModulus = blob;
  // The modulus starts at byte 20 and takes the remaining 64 bytes, so its lowest byte is at 20
  // and its top byte at 83.
  std::fill(zeroModulus.begin() + 20, zeroModulus.end(), 0);
  std::vector<uint8_t> shortBlob(blob.begin(), blob.end() - 1);
  const std::vector<uint8_t> bad[] = {
      with(0, 7),      // not a public key
      with(1, 1),      // version
      with(5, 0x66),   // another algorithm
      with(8, 'X'),    // magic
      with(12, 0x08),  // bit count disagrees with the length
      with(16, 1),     // exponent 65537 -> 65536 + 1 stays odd; make it 1
      zeroModulus,    with(20, static_cast<uint8_t>(blob[20] & 0xFE)),  // even modulus
      with(83, 0),                                                      // top byte zero
      shortBlob,      {},
  };
  int index = 0;
  // Taken by value because the row at index 5 is patched below.
  for (std::vector<uint8_t> b : bad) {
    // The exponent 65537 is stored as 01 00 01 00, so setting byte 16 to 1 changes nothing by
    // itself. Clearing the other three bytes turns it into 1.
    if (index == 5) b[16] = 1, b[17] = b[18] = b[19] = 0;
    EXPECT_EQ(Weak(image, b), kSignatureNotChecked) << index;
    ++index;
  }
  // The unchanged blob still verifies the image, so the rows above failed because of the key.
  EXPECT_EQ(Weak(image), kSignatureVerified);
}

TEST(WeakSignature, OpenSslAcceptsOurSignaturesOverTheHashedStream) {
  std::mt19937_64 rng(14);
  TestSupport::TempDir dir;
  Image image = MakeImage(rng, 512, kArchive, 4242);
  SignWeak(image, WeakKey());
  ASSERT_EQ(Weak(image), kSignatureVerified);
  std::vector<uint8_t> sig(image.bytes.begin() + static_cast<ptrdiff_t>(image.signature.dataPosition + 8),
                           image.bytes.begin() + static_cast<ptrdiff_t>(image.signature.dataPosition + 72));
  // The archive holds the signature least significant byte first, while the openssl tool expects
  // the most significant byte first.
  std::reverse(sig.begin(), sig.end());
  const std::string pub = dir.WriteFile("pub.pem", WeakKey().publicPem);
  const std::string sigFile = dir.WriteFile("sig.bin", AsString(sig));
  std::vector<uint8_t> stream = WeakStream(image);
  const std::string streamFile = dir.WriteFile("stream.bin", AsString(stream));
  // The tool hashes the stream file itself, so this also confirms that the signature covers the
  // archive with the signature file zeroed.
  EXPECT_EQ(RunTool({"openssl", "dgst", "-md5", "-verify", pub, "-signature", sigFile, streamFile}), 0);
  stream[7] ^= 1;
  const std::string changedFile = dir.WriteFile("changed.bin", AsString(stream));
  // Exit code 1 means that the tool ran and rejected the signature; a tool that could not be
  // started would not give 1.
  EXPECT_EQ(RunTool({"openssl", "dgst", "-md5", "-verify", pub, "-signature", sigFile, changedFile}), 1);

  // And the other way round: OpenSSL's own signature over the stream.
  stream[7] ^= 1;
  const std::string keyFile = dir.WriteFile("key.pem", SignatureTestKeys::kWeakPrivateKeyPem);
  const std::string theirs = dir.Join("theirs.bin");
  // Signs streamFile, which was written before byte 7 was changed.
  ASSERT_EQ(RunTool({"openssl", "dgst", "-md5", "-sign", keyFile, "-out", theirs, streamFile}), 0);
  const std::string theirSig = TestSupport::ReadHostFile(theirs);
  // The copy below writes as many bytes as the tool produced, so the size must be settled first.
  ASSERT_EQ(theirSig.size(), 64u);
  std::reverse_copy(theirSig.begin(), theirSig.end(),
                    image.bytes.begin() + static_cast<ptrdiff_t>(image.signature.dataPosition + 8));
  // Only the 64 signature bytes were replaced. The header keeps version 0, and the digest stays
  // the same because the file is hashed as zeros.
  EXPECT_EQ(Weak(image), kSignatureVerified);
}

}  // namespace
}  // namespace System_Tessel
