// Both checks on real archives opened through the archive library.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/ErrorContext.h"
#include "Platform/Config.h"
#include "SignTools.h"
#include "Signature/ArchiveSignature.h"
#include "Signature/SignatureKeys.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "Write/ArchiveWrite.h"

namespace System_Tessel {
namespace {

using namespace SignatureTest;
using TestSupport::Tqx::BuildFile;

// Builds small archives in memory, signs them with test keys, writes them to a temporary directory
// and runs both checks on the opened handles. MakeArchive produces the bytes and their offsets,
// Put stores and opens them, and the tests then patch the file, the key setting or the record and
// check again on the same handle. Three things outlive a single call and shape the results: the
// key setting, the last error and the error record chain. TestKeysSetting therefore has to be in
// scope before a check that should accept a test signature, and the last error is reset before a
// call whose error matters.
constexpr size_t kSignatureFileSize = 72;

// The test keys as the key setting for the scope.
struct TestKeysSetting {
  // The checks read the setting when they run, not when the archive is opened, so this object may
  // be created after the handle. All three members are filled, because an empty one would leave
  // that key at its built-in default.
  TestKeysSetting() {
    ArchiveSignatureKeys keys;
    keys.weakKeyBlob = WeakKey().blob;
    keys.strongModulus = StrongKey().modulus;
    keys.strongExponent = StrongKey().exponent;
    SetArchiveSignatureKeys(keys);
  }
  // Empty members bring back the built-in keys, not whatever was set before, so these scopes do
  // not nest: the inner one's end would also end the outer one.
  ~TestKeysSetting() { SetArchiveSignatureKeys({}); }
};

// Each character is the low byte of one draw, so the text may hold zero bytes and must be handled
// by length. A fixed seed makes a failing case repeatable.
std::string RandomText(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Offsets count from the start of the file, prefix included, and `end` is exclusive. A strong
// block lies behind `end`, so it occupies the bytes from `end` to bytes.size().
struct Built {
  std::string bytes;  // the whole file
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t signatureAt = 0;  // data position of "(signature)" (0: none)
};

// An archive after `prefix` junk bytes (a multiple of 512), with files, an
// optional "(signature)" that is then weak-signed, and an optional strong block.
Built MakeArchive(std::mt19937_64& rng, size_t prefix, bool weak, bool strong, const char* text,
                  TestSupport::Tqx::BuildOptions options = {}, uint32_t version = 0) {
  std::vector<BuildFile> files;
  files.push_back({"data\\one.bin", RandomText(rng, 150000)});
  files.push_back({"data\\two.txt", std::string(40000, 'x'), true});
  // Random bytes of the right size hold the place of the signature. They are added without the
  // compression flag, so they appear unchanged in the archive and can be found by a plain search,
  // with no need to parse its tables.
  const std::string marker = RandomText(rng, kSignatureFileSize);
  if (weak) files.push_back({"(signature)", marker});
  const std::string archive = TestSupport::Tqx::BuildArchive(files, options);
  Built b;
  b.bytes = RandomText(rng, prefix) + archive;
  b.start = prefix;
  b.end = prefix + archive.size();
  if (weak) {
    const size_t at = b.bytes.find(marker);
    EXPECT_NE(at, std::string::npos);
    b.signatureAt = at;
    Image image;
    image.bytes.assign(b.bytes.begin(), b.bytes.end());
    // The extent leaves out the prefix, so the signature covers the archive alone. With a prefix
    // of 1024 the hashed range starts at 1024.
    image.extent = {b.start, b.end};
    image.signature = {at, kSignatureFileSize, kSignatureFileSize};
    SignWeak(image, WeakKey(), version);
    b.bytes.assign(image.bytes.begin(), image.bytes.end());
  }
  // Strong signing has to come second. It covers the whole archive, "(signature)" included, so
  // filling in the weak signature afterwards would change bytes that were already hashed. `end`
  // stays as it was, since the block is appended outside the archive.
  if (strong) {
    Image image;
    image.bytes.assign(b.bytes.begin(), b.bytes.end());
    image.extent = {b.start, b.end};
    AppendStrong(image, StrongKey(), text);
    b.bytes.assign(image.bytes.begin(), image.bytes.end());
  }
  return b;
}

// Returns 0 when the open fails. The failure is recorded without stopping the test, so callers
// that depend on the handle assert that it is not 0.
uint32_t Open(const std::string& hostPath) {
  uint32_t h = 0;
  EXPECT_TRUE(GrFileOpenArchive(Platform::Paths::FromHostPath(hostPath).c_str(), 0, 0, &h))
      << hostPath << " error " << GrFileGetLastError();
  return h;
}

// Writes through a descriptor of its own while the archive stays open. The tests thus depend on
// each check reading the file anew instead of trusting bytes seen by an earlier one.
void PatchByte(const std::string& path, uint64_t at, uint8_t value) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
}

// Looks only at the head of the chain, where the latest record is. An empty chain or a record
// without a message gives false, not a crash in strcmp.
bool NewestRecordIs(const char* message) {
  const Corvane::ErrorRecord* r = Corvane::ErrorContext::GetChain();
  return r && r->message && std::strcmp(r->message, message) == 0 &&
         r->code == static_cast<int32_t>(GRFILE_ERROR_NOT_AUTHENTICATED) &&
         r->category == Corvane::kErrorCategoryArchive;
}

class SignedArchive : public ::testing::Test {
 protected:
  // Records left by an earlier test could satisfy NewestRecordIs or spoil the test that expects an
  // empty chain.
  void SetUp() override { Corvane::ErrorContext::SetChain(nullptr); }
  void TearDown() override {
    // Runs before the members are destroyed, so the handles are closed while the temporary
    // directory still exists.
    for (uint32_t h : open_) GrFileCloseArchive(h);
    Corvane::ErrorContext::SetChain(nullptr);
  }
  uint32_t Put(const Built& b, const std::string& name = "a.tqx") {
    // `path_` names the file of the latest Put only, so a test that patches bytes must do so
    // before it puts another archive.
    path_ = dir_.WriteFile(name, b.bytes);
    const uint32_t h = Open(path_);
    open_.push_back(h);
    return h;
  }
  TestSupport::TempDir dir_;
  std::string path_;
  // Handles that TearDown closes. A test that closes one itself must take it out of here, or it
  // would be closed twice.
  std::vector<uint32_t> open_;
  std::mt19937_64 rng_{99};
};

// --- weak ---

TEST_F(SignedArchive, WeakSignatureVerifies) {
  TestKeysSetting keys;
  const uint32_t h = Put(MakeArchive(rng_, 1024, true, false, nullptr));
  uint32_t result = 99;
  EXPECT_TRUE(GrFileAuthenticateArchiveCrypto(h, &result));
  EXPECT_EQ(result, kSignatureVerified);
  EXPECT_TRUE(GrFileAuthenticateArchiveCrypto(h, nullptr));
}

TEST_F(SignedArchive, WeakMissingVersionAndTampered) {
  TestKeysSetting keys;
  uint32_t result = 99;
  const uint32_t plain = Put(MakeArchive(rng_, 0, false, false, nullptr), "plain.tqx");
  // Cleared so that the 1244 found below must come from this call.
  GrFileSetLastError(0);
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(plain, &result));
  EXPECT_EQ(result, kSignatureMissing);
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_TRUE(NewestRecordIs("GrFileAuthenticateArchiveCrypto - GRFILE_ERROR_NOT_AUTHENTICATED"));

  // The last argument signs with version 1 in place of the default 0. The result is 3, which keeps
  // an unsupported version apart from a signature that does not match.
  const uint32_t v1 = Put(MakeArchive(rng_, 0, true, false, nullptr, {}, 1), "v1.tqx");
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(v1, &result));
  EXPECT_EQ(result, kSignatureBadVersion);

  const Built b = MakeArchive(rng_, 512, true, false, nullptr);
  const uint32_t h = Put(b, "t.tqx");
  ASSERT_TRUE(GrFileAuthenticateArchiveCrypto(h, &result));
  // The four places are a byte inside the archive, one inside the signature file past its first 8
  // bytes, the archive's last byte, and the first byte behind the signature file. The last one
  // shows that the part left out of the hash ends exactly after 72 bytes.
  for (uint64_t at : {b.start + 5000, b.signatureAt + 8, b.end - 1, b.signatureAt + kSignatureFileSize}) {
    const uint8_t old = static_cast<uint8_t>(b.bytes[at]);
    // XOR with a non-zero value changes the byte whatever it was.
    PatchByte(path_, at, old ^ 0x21);
    GrFileSetLastError(0);
    EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(h, &result)) << at;
    EXPECT_EQ(result, kSignatureInvalid) << at;
    EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_AUTHENTICATED);
    // Put back so that each position is judged alone and the final check can pass again.
    PatchByte(path_, at, old);
  }
  EXPECT_TRUE(GrFileAuthenticateArchiveCrypto(h, &result));
}

TEST_F(SignedArchive, WeakCheckUsesTheKeySettingAndItsBuiltInDefault) {
  // No TestKeysSetting here: the check has to fall back to the built-in key, which did not sign
  // this archive.
  const uint32_t h = Put(MakeArchive(rng_, 0, true, false, nullptr));
  uint32_t result = 99;
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(h, &result)) << "signed with the test key, not the built-in one";
  EXPECT_EQ(result, kSignatureInvalid);
  ArchiveSignatureKeys bad;
  // Three bytes cannot be an 84-byte key blob. The result is then 0, no verification made, and not
  // 2, which would blame the signature.
  bad.weakKeyBlob = {1, 2, 3};
  SetArchiveSignatureKeys(bad);
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(h, &result));
  EXPECT_EQ(result, kSignatureNotChecked) << "a key that cannot be imported";
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_AUTHENTICATED);
  // This test has no scope object to restore the setting, so it does so itself; otherwise the bad
  // blob would reach later tests.
  SetArchiveSignatureKeys({});
  EXPECT_EQ(GetArchiveSignatureKeys().weakKeyBlob, BuiltInArchiveSignatureKeys().weakKeyBlob);
  EXPECT_EQ(BuiltInArchiveSignatureKeys().weakKeyBlob.size(), 84u);
  EXPECT_EQ(BuiltInArchiveSignatureKeys().strongModulus.size(), 256u);
  EXPECT_EQ(BuiltInArchiveSignatureKeys().strongExponent.size(), 4u);
}

TEST_F(SignedArchive, WeakSignatureFileOfTheWrongShape) {
  TestKeysSetting keys;
  uint32_t result = 99;
  std::vector<BuildFile> shortFile = {{"a.bin", "abc"}, {"(signature)", "1234"}};
  // The offsets are left at 0 because Put uses only the bytes.
  const uint32_t a = Put({TestSupport::Tqx::BuildArchive(shortFile), 0, 0, 0}, "short.tqx");
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(a, &result));
  EXPECT_EQ(result, kSignatureNotChecked);
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_AUTHENTICATED);
  // Wrong in two ways: 5000 bytes instead of 72, and flagged for compression, while a signature
  // has to lie in the archive as plain bytes.
  std::vector<BuildFile> packed = {{"a.bin", "abc"}, {"(signature)", std::string(5000, '\0'), true}};
  const uint32_t b = Put({TestSupport::Tqx::BuildArchive(packed), 0, 0, 0}, "packed.tqx");
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(b, &result));
  EXPECT_EQ(result, kSignatureNotChecked) << "stored compressed";
}

TEST_F(SignedArchive, UnknownHandleAndPendingChanges) {
  TestKeysSetting keys;
  uint32_t result = 99;
  GrFileSetLastError(0);
  // A handle that no open returned. Both checks must still write the result, hence the reset to 99
  // between them.
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(0x7777, &result));
  EXPECT_EQ(result, kSignatureNotChecked);
  result = 99;
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(0x7777, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kSignatureNotChecked);

  const uint32_t h = Put(MakeArchive(rng_, 0, true, true, nullptr));
  ArchiveRecord* record = GetArchivePtr(h, false);
  ASSERT_NE(record, nullptr);
  // A non-null commit is what marks the archive as having pending changes, so a stub is enough to
  // enter that state without the writer. The weak check then reports 1 and the strong one 0.
  record->commit = [](ArchiveRecord*) { return true; };
  GrFileSetLastError(0);
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(h, &result));
  EXPECT_EQ(result, kSignatureMissing);
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kSignatureNotChecked);
  EXPECT_EQ(GrFileGetLastError(), 0u) << "pending changes set no error";
  // Ends the pending state; both checks succeed again on the same handle, since nothing in the
  // file was changed.
  record->commit = nullptr;
  EXPECT_TRUE(GrFileAuthenticateArchiveCrypto(h, &result));
  EXPECT_TRUE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
}

// A real change through the writer: pending changes block both checks, and
// the commit drops "(signature)" and cuts the file at the new archive end.
TEST_F(SignedArchive, ChangedArchiveIsNoLongerSigned) {
  TestKeysSetting keys;
  const Built b = MakeArchive(rng_, 0, true, true, nullptr);
  path_ = dir_.WriteFile("w.tqx", b.bytes);
  uint32_t h = 0;
  // Opened directly because Put opens without the read-write flag, which the deletion below needs.
  ASSERT_TRUE(GrFileOpenArchive(Platform::Paths::FromHostPath(path_).c_str(), 0, GRFILE_OPEN_READ_WRITE, &h));
  open_.push_back(h);
  uint32_t result = 99;
  ASSERT_TRUE(GrFileAuthenticateArchiveCrypto(h, &result));
  ASSERT_TRUE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  ASSERT_NE(GrFileDeleteFile(h, "data\\two.txt", 0), 0u);
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(h, &result));
  EXPECT_EQ(result, kSignatureMissing);
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kSignatureNotChecked);
  // The commit runs with the last release.
  ASSERT_TRUE(GrFileCloseArchive(h));
  // The handle is already closed, so TearDown must not see it.
  open_.clear();
  h = Open(path_);
  open_.push_back(h);
  // The result is 1 both before and after the commit, but for different reasons. Pending changes
  // leave the last error alone, while a missing signature file sets it to 1244.
  GrFileSetLastError(0);
  EXPECT_FALSE(GrFileAuthenticateArchiveCrypto(h, &result));
  EXPECT_EQ(result, kSignatureMissing) << "the commit deletes the weak signature";
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  // Only success is ruled out here, not a particular failure code.
  EXPECT_NE(result, kSignatureVerified);
}

// --- strong ---

TEST_F(SignedArchive, StrongSignatureVerifiesWithAndWithoutText) {
  TestKeysSetting keys;
  uint32_t result = 99;
  const uint32_t plain = Put(MakeArchive(rng_, 0, false, true, nullptr), "p.tqx");
  EXPECT_TRUE(GrFileAuthenticateArchiveEx(plain, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kSignatureVerified);
  const uint32_t texted = Put(MakeArchive(rng_, 1536, true, true, "serial 42"), "t.tqx");
  EXPECT_TRUE(GrFileAuthenticateArchiveEx(texted, &result, nullptr, 0, nullptr, 0, "serial 42"));
  EXPECT_EQ(result, kSignatureVerified);
  EXPECT_TRUE(GrFileAuthenticateArchiveCrypto(texted, &result)) << "both signatures on one archive";
  GrFileSetLastError(0);
  // The text is hashed after the archive, so one different character breaks the match. A strong
  // signature that does not match is reported as 1; code 2 belongs to the weak check.
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(texted, &result, nullptr, 0, nullptr, 0, "serial 43"));
  EXPECT_EQ(result, kSignatureMissing);
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_TRUE(NewestRecordIs("GrFileAuthenticateArchiveEx - GRFILE_ERROR_NOT_AUTHENTICATED"));
}

TEST_F(SignedArchive, StrongSingleByteChangesFail) {
  TestKeysSetting keys;
  const Built b = MakeArchive(rng_, 512, true, true, "x");
  const uint32_t h = Put(b);
  uint32_t result = 99;
  ASSERT_TRUE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, "x"));
  const uint64_t blockEnd = b.bytes.size();
  for (int i = 0; i < 100; ++i) {
    // The block is small next to the archive, so every fifth round, 20 of 100, aims at it on
    // purpose. The others fall anywhere from the archive's start to the end of the block. The 512
    // prefix bytes are left out, since they are not signed.
    const uint64_t at = i % 5 == 0 ? b.end + rng_() % (blockEnd - b.end) : b.start + rng_() % (blockEnd - b.start);
    const uint8_t old = static_cast<uint8_t>(b.bytes[at]);
    // The mask lies between 1 and 255, never 0, so the byte really changes.
    PatchByte(path_, at, static_cast<uint8_t>(old ^ (1 + rng_() % 255)));
    GrFileSetLastError(0);
    result = 99;
    EXPECT_FALSE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, "x")) << at;
    EXPECT_EQ(result, kSignatureMissing) << at;
    EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_AUTHENTICATED) << at;
    PatchByte(path_, at, old);
  }
  EXPECT_TRUE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, "x"));
}

TEST_F(SignedArchive, StrongWithoutBlockSetsNoError) {
  TestKeysSetting keys;
  const uint32_t h = Put(MakeArchive(rng_, 0, true, false, nullptr));
  // An arbitrary value that must survive: with nothing behind the archive's end, the strong check
  // returns result 0 and touches neither the last error nor the record chain.
  GrFileSetLastError(77);
  uint32_t result = 99;
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kSignatureNotChecked);
  EXPECT_EQ(GrFileGetLastError(), 77u);
  EXPECT_EQ(Corvane::ErrorContext::GetChain(), nullptr);
}

TEST_F(SignedArchive, StrongKeyChoice) {
  const TestKey& key = StrongKey();
  const uint32_t h = Put(MakeArchive(rng_, 0, false, true, nullptr));
  uint32_t result = 99;
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr)) << "built-in key";
  EXPECT_EQ(result, kSignatureMissing);
  EXPECT_TRUE(GrFileAuthenticateArchiveEx(h, &result, key.modulus.data(), 256, key.exponent.data(), 4, nullptr));
  EXPECT_EQ(result, kSignatureVerified);
  // One given half is enough to rule out the key setting. The next call adds a length of 4 to a
  // null exponent pointer, which still counts as not given.
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(h, &result, key.modulus.data(), 256, nullptr, 0, nullptr))
      << "a modulus without an exponent is used as given";
  EXPECT_EQ(result, kSignatureMissing);
  EXPECT_FALSE(GrFileAuthenticateArchiveEx(h, &result, key.modulus.data(), 256, nullptr, 4, nullptr));
  EXPECT_EQ(result, kSignatureMissing);
  // Created only now, because the first call above needs the built-in key to be in force.
  TestKeysSetting keys;
  // A valid pointer with length 0 counts as not given, so both halves are absent and the setting,
  // now the test key, is used.
  EXPECT_TRUE(GrFileAuthenticateArchiveEx(h, &result, key.modulus.data(), 0, nullptr, 0, nullptr))
      << "neither given: the key setting";
}

// The checks take the archive's extent from its tables in 64 bits: the
// header's 32-bit size field (truncated for archives of 4 GiB and more) has
// no say, and an archive lying beyond 4 GiB in its file is hashed there.
TEST_F(SignedArchive, ExtentIsSixtyFourBit) {
  TestKeysSetting keys;
  uint32_t result = 99;
  TestSupport::Tqx::BuildOptions misstated;
  // Applied while the archive is built, before signing, so the wrong size is itself covered by
  // both signatures. A check that trusted it would hash 1000 bytes of an archive that holds over
  // 150000.
  misstated.editHeader = [](TestSupport::Tqx::RawHeader& h) { h.archiveSize = 1000; };
  const uint32_t a = Put(MakeArchive(rng_, 0, true, true, nullptr, misstated), "size.tqx");
  EXPECT_TRUE(GrFileAuthenticateArchiveEx(a, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(GrFileAuthenticateArchiveCrypto(a, &result));

  // A sparse file: two user-data blocks hop from position 0 past 4 GiB.
  const uint64_t first = 0xF0000000u;
  // One 32-bit hop cannot reach this position, but two can: 0xF0000000 first, then 0x10001000,
  // which together make 0x100001000.
  const uint64_t start = (uint64_t{1} << 32) + 4096;
  // Signed as if it began at position 0 and later written at `start`. It still verifies there,
  // because the signatures cover the bytes and not their place in the file.
  Built inner = MakeArchive(rng_, 0, true, true, "far");
  const std::string path = dir_.Join("far.tqx");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string hop1 = TestSupport::Tqx::UserDataBlock(0, static_cast<uint32_t>(first));
  const std::string hop2 = TestSupport::Tqx::UserDataBlock(0, static_cast<uint32_t>(start - first));
  ASSERT_EQ(::pwrite(fd, hop1.data(), hop1.size(), 0), static_cast<ssize_t>(hop1.size()));
  ASSERT_EQ(::pwrite(fd, hop2.data(), hop2.size(), static_cast<off_t>(first)), static_cast<ssize_t>(hop2.size()));
  ASSERT_EQ(::pwrite(fd, inner.bytes.data(), inner.bytes.size(), static_cast<off_t>(start)),
            static_cast<ssize_t>(inner.bytes.size()));
  ::close(fd);
  const uint32_t far = Open(path);
  ASSERT_NE(far, 0u);
  open_.push_back(far);
  ArchiveRecord* record = GetArchivePtr(far, false);
  ASSERT_NE(record, nullptr);
  // Confirms that the open followed both hops; otherwise the checks below would not exercise
  // offsets past 4 GiB.
  EXPECT_EQ(record->headerPosition, start);
  EXPECT_TRUE(GrFileAuthenticateArchiveEx(far, &result, nullptr, 0, nullptr, 0, "far"));
  EXPECT_TRUE(GrFileAuthenticateArchiveCrypto(far, &result));
  EXPECT_EQ(result, kSignatureVerified);
}

}  // namespace
}  // namespace System_Tessel

namespace System_Tessel {
namespace {

// Checks of one archive from several threads at once: the strong ones
// serialise on the archive's lock, the weak ones read beside them.
TEST(SignatureThreads, ChecksOfOneArchiveRunTogether) {
  TestKeysSetting keys;
  std::mt19937_64 rng(5);
  TestSupport::TempDir dir;
  const Built b = MakeArchive(rng, 0, true, true, "t");
  const uint32_t h = Open(dir.WriteFile("a.tqx", b.bytes));
  ASSERT_NE(h, 0u);
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while threads start. The rest is captured by
    // reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        uint32_t result = 0;
        // Threads 1 and 3 run the weak check, 0 and 2 the strong one.
        const bool ok = t % 2 ? GrFileAuthenticateArchiveCrypto(h, &result)
                              : GrFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, "t");
        if (ok && result == kSignatureVerified) ++verified;
      }
    });
  }
  // The joins must precede both the reading of the count and the closing of the handle the threads
  // use.
  for (auto& th : threads) th.join();
  // Four threads with three rounds each make 12, so a single failed check shows.
  EXPECT_EQ(verified.load(), 12);
  GrFileCloseArchive(h);
}

}  // namespace
}  // namespace System_Tessel
