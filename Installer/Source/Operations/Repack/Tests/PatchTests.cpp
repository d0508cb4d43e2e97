// Patch application: the transform types, the texts of failed checks, sizes
// that cannot be held, and patch repacks through the engine against bspatch.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Repack/InstallerJobs.h"
#include "Repack/JobChains.h"
#include "Repack/PatchApply.h"
#include "Repack/RepackTarget.h"
#include "Repack/Tests/RepackFixture.h"
#include "TestSupport/Audio/Audio.h"
#include "TestSupport/Bsdiff/Bsdiff.h"
#include "Util/Patch/Patch.h"

namespace {

using namespace RepackTest;
using TestSupport::Bsdiff::Bytes;
using TestSupport::Bsdiff::Container;

// Builds patches in memory and checks what applying them yields, first by direct calls on a buffer
// and then through install scripts that write loose files and archives. Copy patches are assembled
// from a payload; difference patches come from running bsdiff on two files in a temporary folder,
// converting its output and wrapping it together with values taken from both versions. The
// expected bytes come from the edited target, from bspatch or from oggdec, so the engine is not
// compared with itself. Tests that need one of these tools skip when it is not installed.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

Corvane::Md5Digest Md5Of(const Bytes& b) {
  Corvane::Md5Digest d;
  Corvane::Md5Compute(&d, b.data(), b.size());
  return d;
}

// The target size goes into the header independently of the payload length, so a test can promise
// more or fewer bytes than the patch carries.
Bytes CopyPatch(const Bytes& payload, uint32_t targetSize) {
  return TestSupport::Bsdiff::V2Patch(Corvane::Patch::kTransformCopy, 0, targetSize, {}, {}, payload);
}

// An edited copy: a few bytes changed, a block inserted, the tail cut.
Bytes Edit(const Bytes& source, uint32_t seed) {
  // The generator is seeded by the caller, so the same source and seed give the same edit on each
  // run and a failing pair can be rebuilt.
  std::mt19937 rng(seed);
  Bytes out = source;
  // The empty check keeps the modulo from dividing by zero. XOR with a nonzero value changes the
  // byte it hits, though a position drawn twice gets its old value back.
  for (int i = 0; i < 20 && !out.empty(); ++i) out[rng() % out.size()] ^= 0x5A;
  // The inserted block is 200 to 699 bytes of noise, which a difference cannot take from the old
  // file.
  Bytes block(200 + rng() % 500);
  for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
  out.insert(out.begin() + static_cast<long>(out.size() / 3), block.begin(), block.end());
  // The cut is a twentieth of the size after the insertion: a 30000 byte source with a 500 byte
  // block grows to 30500 and loses 1525, leaving 28975. Source and target therefore normally
  // differ in length as well as in content.
  out.erase(out.end() - static_cast<long>(out.size() / 20), out.end());
  return out;
}

// bsdiff's difference of the pair in the uncompressed container layout.
Bytes Difference(const TestSupport::TempDir& dir, const std::string& n, const Bytes& from, const Bytes& to) {
  // The suffix keeps the pairs of one folder apart. The old and diff files stay there after the
  // call, and the bspatch comparison reads them again under the same names.
  TestSupport::Bsdiff::WriteFileBytes(dir.Join("old" + n), from);
  TestSupport::Bsdiff::WriteFileBytes(dir.Join("new" + n), to);
  // An empty result stands for a failed tool run or a failed conversion; the error text is
  // dropped.
  if (!TestSupport::Bsdiff::RunProcess({"bsdiff", dir.Join("old" + n), dir.Join("new" + n), dir.Join("diff" + n)}))
    return {};
  Bytes container;
  std::string error;
  if (!TestSupport::Bsdiff::ConvertBsdiff(TestSupport::Bsdiff::ReadFileBytes(dir.Join("diff" + n)), &container, &error))
    return {};
  return container;
}

// --- PTCApply ---------------------------------------------------------------------

class PatchApply : public RepackScript {
 protected:
  // Applies the patch into a fresh buffer and copies whatever the buffer holds into the string, on
  // failure too, so a test can also check what an error leaves behind. The fixed file name is the
  // one the expected messages quote.
  InstallerStatus Apply(const Bytes& patch, const Bytes& source, std::string& out) {
    Corvane::Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer);
    InstallerStatus status = PTCApply("Data\\f.dat", patch.data(), static_cast<uint32_t>(patch.size()), *buffer,
                                      source.data(), static_cast<uint32_t>(source.size()));
    out.assign(reinterpret_cast<const char*>(buffer->Data()), buffer->Size());
    return status;
  }
};

TEST_F(PatchApply, CopyTakesTheTargetSizeAndRefusesAShortPayload) {
  const Bytes payload = ToBytes("0123456789");
  std::string out;
  EXPECT_EQ(Apply(CopyPatch(payload, 10), {}, out), InstallerStatus::Success());
  EXPECT_EQ(out, "0123456789");
  // A target of 4 bytes cuts the 10 byte payload to its first four. The size in the header decides
  // the length of the output, not the payload.
  EXPECT_EQ(Apply(CopyPatch(payload, 4), {}, out), InstallerStatus::Success());
  EXPECT_EQ(out, "0123");
  // One byte more than the payload holds is an error; the missing byte is not padded.
  const InstallerStatus shortCopy = Apply(CopyPatch(payload, 11), {}, out);
  EXPECT_EQ(shortCopy.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(shortCopy.GetMessage(),
            "Error applying patch to Data\\f.dat. (Copy data of 10 bytes is shorter than the target of 11 bytes.) "
            "(support) (REDuvoru::PTCApply)");
  // A copy patch carries its whole result, so the old file need not be read. The temporary vector
  // lives until the end of the full expression, which keeps the pointer valid during the call.
  EXPECT_FALSE(PatchNeedsSource(CopyPatch(payload, 10).data(), 40));
}

TEST_F(PatchApply, BytesThatAreNoPatchAreTheNewFile) {
  const Bytes data = ToBytes("not a patch at all, just the new content");
  std::string out;
  // The old content is passed along and must not show up in the result.
  EXPECT_EQ(Apply(data, ToBytes("old"), out), InstallerStatus::Success());
  EXPECT_EQ(out, ToString(data));
  EXPECT_FALSE(PatchNeedsSource(data.data(), static_cast<uint32_t>(data.size())));
  // A patch of no bytes follows the same rule: the new file is empty, and the old one is not kept.
  EXPECT_EQ(Apply({}, ToBytes("old"), out), InstallerStatus::Success());
  EXPECT_EQ(out, "");
}

TEST_F(PatchApply, UnknownTypesArePrintedSigned) {
  // Setting the top four bits makes the value negative as a signed 32 bit number, which is what
  // tells signed printing from unsigned printing in the message.
  const uint32_t type = 0xF0000000u | Corvane::Patch::FourCC("XYZ\x01");
  const Bytes patch = TestSupport::Bsdiff::V2Patch(type, 0, 3, {}, {}, ToBytes("abc"));
  std::string out;
  const InstallerStatus status = Apply(patch, {}, out);
  EXPECT_EQ(status.GetMessage(), "Error applying patch to Data\\f.dat. (Unknown patch type: " +
                                     std::to_string(static_cast<int32_t>(type)) + ".) (support) (REDuvoru::PTCApply)");
  EXPECT_LT(static_cast<int32_t>(type), 0);
  // A type the code does not know counts as needing the source; only the apply step then refuses
  // it.
  EXPECT_TRUE(PatchNeedsSource(patch.data(), static_cast<uint32_t>(patch.size())));
}

TEST_F(PatchApply, AnEmptyTargetIsEmptyWhateverTheType) {
  // The last type is one that would be refused with a nonzero target. With a target size of 0 it
  // succeeds like the others, and the three payload bytes are ignored.
  for (uint32_t type : {Corvane::Patch::kTransformCopy, Corvane::Patch::kTransformBsd0, 0x12345678u}) {
    const Bytes patch = TestSupport::Bsdiff::V2Patch(type, 0, 0, {}, {}, ToBytes("xyz"));
    std::string out = "stale";
    EXPECT_EQ(Apply(patch, {}, out), InstallerStatus::Success()) << type;
    EXPECT_EQ(out, "");
  }
}

TEST_F(PatchApply, MismatchTextsNameBothDigests) {
  if (!TestSupport::HasTool("bsdiff")) GTEST_SKIP() << "bsdiff is not installed";
  std::mt19937 rng(3);
  const Bytes source = ToBytes(RepackTest::Bytes(rng, 30000, false)), target = Edit(source, 1);
  TestSupport::TempDir dir;
  const Bytes diff = Difference(dir, "0", source, target);
  ASSERT_FALSE(diff.empty());
  Bytes wrong = source;
  // One flipped bit leaves the length alone, so only a digest of the content can tell the wrong
  // source from the right one.
  wrong[100] ^= 1;
  std::string out;
  const InstallerStatus v2 =
      Apply(TestSupport::Bsdiff::WrapBsDiff(Container::V2Bsd0, source, target, diff), wrong, out);
  // An MD5 takes 32 hex digits, plus one char for the terminator.
  char expected[33], actual[33];
  Corvane::Patch::Md5ToHexString(Md5Of(source), expected);
  Corvane::Patch::Md5ToHexString(Md5Of(wrong), actual);
  // The specific reason comes first and the step that failed follows it in its own parentheses.
  EXPECT_EQ(v2.GetMessage(), std::string("Error applying patch to Data\\f.dat. (MD5 mismatch: expected 0x") + expected +
                                 ", actual 0x" + actual + ".)(PTCApply_BSDiff failed.) (support) (REDuvoru::PTCApply)");
  // The legacy container is checked by CRC32 where the V2 one uses MD5, hence the different reason
  // for the same wrong source.
  const InstallerStatus legacy =
      Apply(TestSupport::Bsdiff::WrapBsDiff(Container::LegacyBsd0, source, target, diff), wrong, out);
  char crcs[80];
  std::snprintf(crcs, sizeof crcs, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                Corvane::Crc32(source.data(), source.size(), 0), Corvane::Crc32(wrong.data(), wrong.size(), 0));
  EXPECT_EQ(legacy.GetMessage(), std::string("Error applying patch to Data\\f.dat. ") + crcs +
                                     "(PTCApply_BSDiff failed.) (support) (REDuvoru::PTCApply)");
  // With the right source both apply.
  for (Container c : {Container::V2Bsd0, Container::LegacyBsd0, Container::V2Bsdp}) {
    EXPECT_EQ(Apply(TestSupport::Bsdiff::WrapBsDiff(c, source, target, diff), source, out), InstallerStatus::Success());
    EXPECT_TRUE(out == ToString(target));
  }
}

TEST_F(PatchApply, TargetsThatCannotBeHeldAreErrorsNotAllocations) {
  // The size is 16 bytes short of 4 GiB while the payload has only 4 bytes. The copy would also be
  // too short, so the text checked below shows that the size is refused before the lengths are
  // compared.
  const Bytes patch =
      TestSupport::Bsdiff::V2Patch(Corvane::Patch::kTransformCopy, 0, 0xFFFFFFF0u, {}, {}, ToBytes("tiny"));
  std::string out;
  const InstallerStatus status = Apply(patch, {}, out);
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError) << status.GetMessage();
  EXPECT_NE(status.GetMessage().find("cannot be held"), std::string::npos) << status.GetMessage();
  EXPECT_EQ(out, "");
}

TEST_F(PatchApply, OggPayloadsBecomeTheirWaveImage) {
  if (!TestSupport::HasTool("oggenc") || !TestSupport::HasTool("oggdec")) GTEST_SKIP() << "vorbis-tools missing";
  TestSupport::TempDir dir;
  const std::string ogg = TestSupport::Audio::OggEncode(dir, "tone", TestSupport::Audio::ToneWav(2, 22050, 30000));
  ASSERT_FALSE(ogg.empty());
  // The target size of 1 is far below the length of the decoded wave, so success here shows that
  // it does not limit this type. It is not 0, because an empty target gives an empty file whatever
  // the type.
  const Bytes patch = TestSupport::Bsdiff::V2Patch(Corvane::Patch::kTransformCpog, 0, 1, {}, {}, ToBytes(ogg));
  EXPECT_FALSE(PatchNeedsSource(patch.data(), static_cast<uint32_t>(patch.size())));
  std::string out;
  ASSERT_EQ(Apply(patch, {}, out), InstallerStatus::Success());
  // A plain wave file has a 44 byte header before its samples. This must be an assertion, since
  // taking the substring from 44 would throw on a shorter string.
  ASSERT_GT(out.size(), 44u);
  EXPECT_EQ(out.substr(0, 4), "RIFF");
  // The reference samples are decoded from the same tone in the same folder, so the folder has to
  // outlive this call.
  const std::vector<uint8_t> samples = TestSupport::Audio::OggDecodeSamples(dir, "tone");
  EXPECT_TRUE(out.substr(44) == std::string(samples.begin(), samples.end()));
}

// --- patch repacks -----------------------------------------------------------------

class PatchRepack : public RepackScript {};

TEST_F(PatchRepack, TwentyBsdiffPairsMatchBspatch) {
  if (!TestSupport::HasTool("bsdiff") || !TestSupport::HasTool("bspatch")) GTEST_SKIP() << "bsdiff is not installed";
  std::mt19937 rng(21);
  TestSupport::TempDir dir;
  std::vector<TestSupport::Tqx::BuildFile> olds, patches;
  std::string body;
  std::vector<std::string> expected;
  // Even pairs are text-like and odd ones random, while the flags of the two archives change with
  // periods of three and two, so the pairs meet different mixes of content and storage.
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    // Sizes run from 2000 to 201999 bytes.
    const size_t size = 2000 + (rng() % 200000);
    const Bytes source = ToBytes(RepackTest::Bytes(rng, size, i % 2 == 0));
    const Bytes target = Edit(source, static_cast<uint32_t>(i + 1));
    const Bytes diff = Difference(dir, n, source, target);
    ASSERT_FALSE(diff.empty()) << n;
    ASSERT_TRUE(
        TestSupport::Bsdiff::RunProcess({"bspatch", dir.Join("old" + n), dir.Join("out" + n), dir.Join("diff" + n)}));
    // The expectation is what bspatch produced and not the target itself, which makes this a
    // comparison of two implementations.
    expected.push_back(ToString(TestSupport::Bsdiff::ReadFileBytes(dir.Join("out" + n))));
    olds.push_back({"f" + n + ".dat", ToString(source), i % 3 == 0});
    patches.push_back({"f" + n + ".dat",
                       ToString(TestSupport::Bsdiff::WrapBsDiff(Container::V2Bsd0, source, target, diff)), i % 2 == 1});
    // Both inputs have the same name but are different files: the old version lies in the archive
    // on channel 0 and the patch in the one on channel 1.
    body += "<repack type=\"patch\" input0=\"f" + n + ".dat\" input1=\"f" + n + ".dat\" size=\"" +
            std::to_string(size) + "\"/>";
  }
  PutArchive("old.tqx", olds);
  PutArchive("patches.tqx", patches);
  // The same twenty repacks run twice in one install, once into loose files and once into an
  // archive, so both kinds of target are checked against the same bytes.
  const RunResult run =
      Run("<install><archive origin=\"installer\" path=\"old.tqx\" channel=\"0\">"
          "<archive origin=\"installer\" path=\"patches.tqx\" channel=\"1\"><target location=\"user\">"
          "<repack_into type=\"file\">" +
          body +
          "</repack_into>"
          "<repack_into type=\"tqx\" container=\"patched.tqx\">" +
          body +
          "</repack_into>"
          "</target></archive></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  const uint32_t archive = OpenInstalledArchive("patched.tqx");
  ASSERT_NE(archive, 0u);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    EXPECT_TRUE(Installed(name) == expected[i]) << name;
    EXPECT_TRUE(ReadArchived(archive, name).content == expected[i]) << name;
  }
  GrFileCloseArchive(archive);
}

TEST_F(PatchRepack, PatchesApplyInInputOrder) {
  if (!TestSupport::HasTool("bsdiff")) GTEST_SKIP() << "bsdiff is not installed";
  std::mt19937 rng(5);
  TestSupport::TempDir dir;
  const Bytes first = ToBytes(RepackTest::Bytes(rng, 40000, true));
  // The third version is an edit of the second, so the second patch fits only the output of the
  // first. Applied in the other order, the MD5 check of the source would refuse it.
  const Bytes second = Edit(first, 2), third = Edit(second, 3);
  const Bytes a =
      TestSupport::Bsdiff::WrapBsDiff(Container::V2Bsd0, first, second, Difference(dir, "a", first, second));
  const Bytes b =
      TestSupport::Bsdiff::WrapBsDiff(Container::V2Bsd0, second, third, Difference(dir, "b", second, third));
  PutArchive("old.tqx", {{"f.dat", ToString(first)}});
  // The last entry is named by no repack and is no valid patch.
  PutArchive("patches.tqx", {{"a.ptch", ToString(a)}, {"b.ptch", ToString(b)}, {"skip.ptch", "never read"}});
  // The recorder has to exist before the run, because it sees only orders assigned while it lives.
  OrderRecorder orders;
  const RunResult run = Run(
      "<install><archive origin=\"installer\" path=\"old.tqx\" channel=\"0\">"
      "<archive origin=\"installer\" path=\"patches.tqx\" channel=\"1\"><target location=\"user\">"
      "<repack_into type=\"file\"><repack type=\"patch\" input0=\"f.dat\" input1=\"a.ptch\" input3_channel1=\"b.ptch\" "
      "size=\"40000\"/></repack_into></target></archive></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_TRUE(Installed("f.dat") == ToString(third));
  // The first order reads the first patch and hands it to the set-up job. That job then assigns
  // the real chain: read the source, patch, read the second patch, patch, write. Input 2 is left
  // out of the script, and input 3 still follows input 1.
  EXPECT_EQ(orders.Orders(), (std::vector<std::string>{"read psup", "read ptch read ptch writ"}));
}

// A file the pass replaces is read as it was before the pass, however far
// the pass has got with its new version: the file on disk is patched in
// place, and the same patch of it goes into an archive afterwards.
TEST_F(PatchRepack, AFileThePassReplacesIsPatchedFromItsOldVersion) {
  if (!TestSupport::HasTool("bsdiff")) GTEST_SKIP() << "bsdiff is not installed";
  std::mt19937 rng(9);
  TestSupport::TempDir dir;
  const Bytes first = ToBytes(RepackTest::Bytes(rng, 30000, true));
  const Bytes second = Edit(first, 4);
  const Bytes a =
      TestSupport::Bsdiff::WrapBsDiff(Container::V2Bsd0, first, second, Difference(dir, "a", first, second));
  PutArchive("patches.tqx", {{"a.ptch", ToString(a)}});
  // The old version lies on disk at the very path the first repack writes to.
  WriteFile("C:\\Games\\Velmora\\f.dat", ToString(first));
  // The patch carries the MD5 of the first version. If the second repack read the file after its
  // replacement, the digest would not match and the install would fail instead of writing a wrong
  // archive.
  const RunResult run =
      Run("<install><archive origin=\"installer\" path=\"patches.tqx\" channel=\"1\"><target location=\"user\">"
          "<repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"C:\\Games\\Velmora\\f.dat\" "
          "input1=\"a.ptch\" to=\"f.dat\" size=\"30000?\"/></repack_into>"
          "<repack_into type=\"tqx\" container=\"copy.tqx\"><repack type=\"patch\" "
          "input0=\"C:\\Games\\Velmora\\f.dat\" input1=\"a.ptch\" to=\"f.dat\" size=\"30000?\"/></repack_into>"
          "</target></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_TRUE(Installed("f.dat") == ToString(second));
  const uint32_t archive = OpenInstalledArchive("copy.tqx");
  ASSERT_NE(archive, 0u);
  EXPECT_TRUE(ReadArchived(archive, "f.dat").content == ToString(second));
  GrFileCloseArchive(archive);
}

TEST_F(PatchRepack, CopyPatchesReadNoSourceAndShortOnesFailTheInstall) {
  // The first payload is exactly 14 bytes long; the second has 5 bytes for a target of 9.
  PutArchive("patches.tqx", {{"c.ptch", ToString(CopyPatch(ToBytes("whole new file"), 14))},
                             {"short.ptch", ToString(CopyPatch(ToBytes("short"), 9))}});
  WriteFile("C:\\Games\\Velmora\\keep.dat", "untouched");
  // Taken before both runs, so that the comparison at the end covers what the failed one leaves
  // behind.
  const auto before = Snapshot(Host(kInstallLocation));
  OrderRecorder orders;
  // The archive on channel 0 does not hold the source the script names, so the run can succeed
  // only if that source is never opened.
  PutArchive("old.tqx", {{"other.dat", "x"}});
  RunResult run =
      Run("<install><archive origin=\"installer\" path=\"old.tqx\" channel=\"0\">"
          "<archive origin=\"installer\" path=\"patches.tqx\" channel=\"1\"><target location=\"user\">"
          "<repack_into type=\"file\"><repack type=\"patch\" input0=\"missing.dat\" input1=\"c.ptch\" to=\"c.dat\" "
          "size=\"14\"/></repack_into></target></archive></archive></install>",
          RunOptions::WithoutPreload());  // Preload would look for the source it does not need
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(Installed("c.dat"), "whole new file");
  // The second order has no read at all: the patch was already loaded for the set-up job, and no
  // source is wanted.
  EXPECT_EQ(orders.Orders(), (std::vector<std::string>{"read psup", "ptch writ"}));

  run =
      Run("<install><archive origin=\"installer\" path=\"old.tqx\" channel=\"0\">"
          "<archive origin=\"installer\" path=\"patches.tqx\" channel=\"1\"><target location=\"user\">"
          "<repack_into type=\"file\"><repack type=\"patch\" input0=\"keep.dat\" input1=\"short.ptch\" "
          "size=\"14\"/></repack_into></target></archive></archive></install>",
          RunOptions::WithoutPreload());
  EXPECT_FALSE(run.Succeeded());
  EXPECT_TRUE(run.Recorded(InstallerStatus::kError,
                           "Error applying patch to short.ptch. (Copy data of 5 bytes is shorter than the target of 9 "
                           "bytes.) (support) (REDuvoru::PTCApply)"))
      << run;
  auto after = Snapshot(Host(kInstallLocation));
  // The first run's output is the one expected difference. With it removed, the folder must equal
  // the earlier snapshot, so the failed run neither changed the existing file nor left a partial
  // one.
  after.erase("c.dat");
  EXPECT_EQ(after, before);
}

TEST_F(PatchRepack, WithoutPatchInputsNothingIsAssigned) {
  OrderRecorder orders;
  RepackInputs inputs;
  inputs.names[0] = "a.dat";
  FileTarget target(ConflictResolution(), UninstallInfo::Normal());
  const RepackOutput output{&target, "a.dat", ""};
  uint32_t found = 0;
  // Called directly with only a source name, the builder reports success and assigns no order, so
  // a caller cannot take success as a sign that a job is under way.
  EXPECT_EQ(BuildPatchChain(found, 1, InstallerState::Instance().GetJobController(), inputs, output, {}),
            InstallerStatus::Success());
  EXPECT_TRUE(orders.Orders().empty());
  // From a script input 1 counts: without it the converter is refused.
  const RunResult run = Run(
      "<install><target location=\"user\"><repack_into type=\"file\">"
      "<repack type=\"patch\" input0=\"a.dat\" input2_channel1=\"x\" size=\"1\"/></repack_into></target></install>");
  EXPECT_EQ(run.failedPhase, "validate") << run;
  EXPECT_TRUE(
      run.Recorded(InstallerStatus::kError, "Converter for \"a.dat\" cannot take 1 input(s). (Repack::Validate)"))
      << run;
}

}  // namespace
