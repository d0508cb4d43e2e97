// The repack elements one by one: attributes, Validate, weights and disk
// bytes, the targets' flags, options and consumed bytes, and the blocks'
// rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Repack/RepackOperations.h"
#include "Repack/RepackTarget.h"
#include "Repack/Tests/RepackFixture.h"

namespace {

using namespace RepackTest;

// Expat's attribute list from "name", "value", ... pairs.
class Attributes {
 public:
  // Every string is copied into texts_ before the first c_str() is taken, so no later growth of
  // the vector can move the characters that list_ points to. The closing nullptr marks the end of
  // the list, since the array carries no length.
  Attributes(std::initializer_list<const char*> pairs) : texts_(pairs.begin(), pairs.end()) {
    for (const std::string& t : texts_) list_.push_back(t.c_str());
    list_.push_back(nullptr);
  }
  // The pointers lead into texts_, so the list is good only while this object lives.
  const XML_Char** List() { return list_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> list_;
};

// The caller gets the operation even when Create reports an error, which lets a test look at what
// was set before the failing attribute. The attribute list dies on return, so names read from the
// operation later must be its own copies. Without a status pointer the result of Create is
// dropped.
std::unique_ptr<Repack> MakeRepack(std::initializer_list<const char*> pairs, InstallerStatus* status = nullptr) {
  Attributes attributes(pairs);
  FileOperation* op = nullptr;
  InstallerStatus s = Repack::Create(op, attributes.List());
  if (status) *status = s;
  return std::unique_ptr<Repack>(static_cast<Repack*>(op));
}

class RepackOperation : public RepackScript {
 protected:
  // Some tests register a target that is a local of the test body and is gone by now. The state's
  // pointer is cleared first so that the base class does not tear down with a dangling one.
  void TearDown() override {
    InstallerState::Instance().SetRepackTarget(nullptr);
    RepackScript::TearDown();
  }
};

// --- attributes and Validate --------------------------------------------------------

TEST_F(RepackOperation, InputsChannelsAndSelectors) {
  // The two selector attributes differ in length: md5_input1 has 32 hex digits, two for each of 16
  // bytes, while md5_input5 is one digit short. Inputs 2 to 4 are left out, so the numbering may
  // have gaps.
  std::unique_ptr<Repack> op =
      MakeRepack({"input0", "a.dat", "input1", "p.dat", "input5_channel3", "e.dat", "md5_input1",
                  "00112233445566778899aabbccddeeFF", "md5_input5", "0011223344556677889900112233445"});
  // This reference points into the operation, which is replaced further down, so the last checks
  // fetch the inputs again instead of using it.
  const RepackInputs& in = op->GetInputs();
  EXPECT_EQ(in.names[0], "a.dat");
  EXPECT_EQ(in.channels[0], 0u);
  EXPECT_EQ(in.names[1], "p.dat");
  EXPECT_EQ(in.channels[1], 1u) << "input1 names the patch on channel 1";
  EXPECT_EQ(in.names[5], "e.dat");
  // The channel comes from the suffix: input5_channel3 is input 5 on channel 3. Without a suffix,
  // input0 lands on channel 0 and input1 on channel 1.
  EXPECT_EQ(in.channels[5], 3u);
  EXPECT_EQ(in.views[1].bytes[0], 0x00);
  EXPECT_EQ(in.views[1].bytes[1], 0x11);
  // The last digit pair is written in capitals and the pairs before it in lower case, so both
  // spellings of a hex digit must be read.
  EXPECT_EQ(in.views[1].bytes[15], 0xFF);
  EXPECT_TRUE(in.views[5] == FileVariantSelector{}) << "31 digits leave the default selector";
  // A later attribute for the same input replaces the earlier one.
  op = MakeRepack({"from", "x", "input0_channel2", "y"});
  // "from" is another name for input 0: it first sets "x", then input0_channel2 overwrites the
  // name with "y" and moves the channel to 2.
  EXPECT_EQ(op->GetInputs().names[0], "y");
  EXPECT_EQ(op->GetInputs().channels[0], 2u);
}

TEST_F(RepackOperation, ConverterAttribute) {
  InstallerStatus status;
  // The second type attribute fails, but the operation still comes back holding the converter of
  // the first one.
  std::unique_ptr<Repack> op = MakeRepack({"type", "raw", "type", "ogg"}, &status);
  EXPECT_EQ(status, InstallerStatus::Error(
                        "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)"));
  EXPECT_NE(dynamic_cast<const PassthroughConverter*>(op->GetConverter()), nullptr) << "the first stays";
  op = MakeRepack({"type", "zip"}, &status);
  EXPECT_EQ(status, InstallerStatus::Error("Unrecognized attribute \"zip\". (AttributeParser::Parse)"));
  op = MakeRepack({"type", "RAW"}, &status);
  EXPECT_TRUE(status.IsError()) << "converter names keep their case";
}

// One row for Validate: severity and message are compared exactly, and "to" is the destination
// expected once Validate has run, whether it was given or derived.
struct ValidateCase {
  const char* name;
  std::vector<const char*> attributes;
  int32_t severity;
  const char* message;
  const char* to;
};
// Makes a failed case print its name instead of the raw bytes of the struct.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class RepackValidate : public RepackOperation, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(RepackValidate, Answers) {
  const ValidateCase& c = GetParam();
  // Builds the same null-terminated list as Attributes does, which takes an initializer list and
  // so cannot be fed from the vector of a table row.
  std::vector<std::string> texts(c.attributes.begin(), c.attributes.end());
  std::vector<const char*> list;
  for (const std::string& t : texts) list.push_back(t.c_str());
  list.push_back(nullptr);
  FileOperation* raw = nullptr;
  // Creation must succeed for each row, so that an error seen below comes from Validate and not
  // from reading the attributes.
  ASSERT_FALSE(Repack::Create(raw, list.data()).IsError());
  std::unique_ptr<Repack> op(static_cast<Repack*>(raw));
  const InstallerStatus status = op->Validate();
  EXPECT_EQ(status.GetSeverity(), c.severity);
  EXPECT_EQ(status.GetMessage(), c.message);
  // Without a "to" attribute the destination is the name of input 0. It keeps its forward slash
  // ("Data/a.dat"), although the warning shows the same path with a backslash.
  EXPECT_EQ(op->GetTo(), c.to);
  // Some rows give no type, yet a converter must be there after Validate. The row with two inputs
  // and no type shows that this default refuses a second input.
  EXPECT_NE(op->GetConverter(), nullptr);
}

// A missing size is a warning, while a wrong number of inputs is an error. The rows about input
// counts give a size, so the missing-size warning cannot mix with the result they look for. The
// lambda turns the row name into the test name, which must therefore be unique and made of
// characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Repack, RepackValidate,
    ::testing::Values(
        ValidateCase{"OnlyInputWarnsWithoutSize",
                     {"input0", "Data/a.dat"},
                     InstallerStatus::kWarning,
                     "No size was given for \"Data\\a.dat\". (Repack::Validate)",
                     "Data/a.dat"},
        ValidateCase{
            "SizeGiven", {"from", "a.dat", "to", "b.dat", "size", "10"}, InstallerStatus::kSuccess, "", "b.dat"},
        ValidateCase{"EmptySizeCountsAsGiven", {"from", "a.dat", "size", ""}, InstallerStatus::kSuccess, "", "a.dat"},
        ValidateCase{"PatchNeedsTwo",
                     {"type", "patch", "input0", "a.dat", "size", "1"},
                     InstallerStatus::kError,
                     "Converter for \"a.dat\" cannot take 1 input(s). (Repack::Validate)",
                     "a.dat"},
        ValidateCase{"PatchTakesTwo",
                     {"type", "patch", "input0", "a.dat", "input1", "p", "size", "1"},
                     InstallerStatus::kSuccess,
                     "",
                     "a.dat"},
        ValidateCase{"EmptyFileTakesNone",
                     {"type", "emptyfile", "input0", "a.dat", "size", "1"},
                     InstallerStatus::kError,
                     "Converter for \"a.dat\" cannot take 1 input(s). (Repack::Validate)",
                     "a.dat"},
        ValidateCase{"EmptyFileWithoutInputs",
                     {"type", "emptyfile", "to", "e.dat", "size", "0"},
                     InstallerStatus::kSuccess,
                     "",
                     "e.dat"},
        ValidateCase{"RawWithTwoInputs",
                     {"input0", "a", "input1", "b", "size", "1"},
                     InstallerStatus::kError,
                     "Converter for \"a\" cannot take 2 input(s). (Repack::Validate)",
                     "a"}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.name); });

// --- weights and disk bytes ----------------------------------------------------------

struct WeightCase {
  const char* name;
  const char* target;  // "tqx" or "file"
  const char* type;
  // A null pointer and an empty string are different cases: null leaves the attribute out, while
  // "" passes it with no digits and reads as size 0.
  const char* size;  // null: no size attribute
  uint32_t disk;
  float weight;
  uint32_t sizeRead;
  // Set by a question mark after the digits: "1000?" reads as 1000 and counts as an estimate.
  bool estimate;
};
void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.name; }

class RepackWeights : public RepackOperation, public ::testing::WithParamInterface<WeightCase> {};

TEST_P(RepackWeights, FromSizeAndFactors) {
  const WeightCase& c = GetParam();
  std::unique_ptr<RepackTarget> target;
  // The same size gives different results for the two kinds of target, so each row names the one
  // it is computed for.
  if (std::string(c.target) == "tqx")
    target = std::make_unique<TQXTarget>("C:\\x.tqx", ConflictResolution(), UninstallInfo::Normal());
  else
    target = std::make_unique<FileTarget>(ConflictResolution(), UninstallInfo::Normal());
  // The target has to be registered before the calculation, which fails without one. The state
  // gets a plain pointer and the test keeps ownership.
  InstallerState::Instance().SetRepackTarget(target.get());
  std::unique_ptr<Repack> op = c.size ? MakeRepack({"type", c.type, "from", "a.dat", "size", c.size})
                                      : MakeRepack({"type", c.type, "from", "a.dat"});
  // The answer is ignored on purpose: the row without a size draws a warning, and the patch row
  // has one input where two are needed. The calculation must still give numbers for both.
  op->Validate();
  ASSERT_EQ(op->CalculateDiskSpaceAndInstallDuration(), InstallerStatus::Success());
  EXPECT_EQ(op->GetDiskBytes(), c.disk);
  // The comparison is exact, which works because the expected weights are whole numbers that a
  // float holds without rounding.
  EXPECT_EQ(op->GetWeight(), c.weight);
  EXPECT_EQ(op->GetSize(), c.sizeRead);
  EXPECT_EQ(op->IsSizeEstimate(), c.estimate);
}

// Raw data of 1000 bytes takes 1000 disk bytes and weight 1000 as a plain file, but 500 disk bytes
// and weight 6000 in an archive. A copy between archives also counts 500 bytes but weighs just
// 1200. "  42abc" reads as 42: leading spaces are skipped and reading stops at the first
// non-digit. Without a size attribute the size reads 0xFFFFFFFF, yet disk bytes and weight are 1
// each.
INSTANTIATE_TEST_SUITE_P(
    Repack, RepackWeights,
    ::testing::Values(WeightCase{"RawIntoArchive", "tqx", "raw", "1000", 500, 6000.0f, 1000, false},
                      WeightCase{"OggIntoFiles", "file", "ogg", "1000", 1899, 18000.0f, 1000, false},
                      WeightCase{"CopyBetweenArchives", "tqx", "tqxcopy", "1000", 500, 1200.0f, 1000, false},
                      WeightCase{"PatchIntoFiles", "file", "patch", "1000", 1000, 1500.0f, 1000, false},
                      WeightCase{"EstimatedSize", "file", "raw", "1000?", 1000, 1000.0f, 1000, true},
                      WeightCase{"LeadingSpaces", "file", "raw", "  42abc", 42, 42.0f, 42, false},
                      WeightCase{"NoDigits", "file", "raw", "x", 0, 0.0f, 0, false},
                      WeightCase{"EmptySize", "file", "raw", "", 0, 0.0f, 0, false},
                      WeightCase{"NoSize", "tqx", "raw", nullptr, 1, 1.0f, 0xFFFFFFFF, false}),
    [](const ::testing::TestParamInfo<WeightCase>& info) { return std::string(info.param.name); });

// The operation itself is valid, so the missing target is the one reason for the errors. Each
// message ends with the phase that raised it, which tells a reader of the log where the block was
// missing.
TEST_F(RepackOperation, EveryPhaseNamesItselfWithoutATarget) {
  std::unique_ptr<Repack> op = MakeRepack({"from", "a.dat", "size", "1"});
  op->Validate();
  EXPECT_EQ(op->CalculateDiskSpaceAndInstallDuration(),
            InstallerStatus::Error("Repack target was unspecified. (Repack::CalculateDiskSpaceAndInstallDuration)"));
  EXPECT_EQ(op->ConflictCheck(), InstallerStatus::Error("Repack target was unspecified. (Repack::ConflictCheck)"));
  EXPECT_EQ(op->Preflight(), InstallerStatus::Error("Repack target was unspecified. (Repack::Preflight)"));
  EXPECT_EQ(op->Execute(), InstallerStatus::Error("Repack target was unspecified. (Repack::Execute)"));
  EXPECT_EQ(op->Postflight(), InstallerStatus::Error("Repack target was unspecified. (Repack::Postflight)"));
  EXPECT_EQ(op->Preload(), InstallerStatus::Success()) << "Preload needs no target";
  // Data converters keep the pipeline full; the others wait for it.
  EXPECT_EQ(op->GetFlags(), Converter::kProducesData);
  EXPECT_EQ(MakeRepack({"type", "emptyfile"})->GetFlags(), FileOperation::kWaitBeforeExecute);
  EXPECT_EQ(MakeRepack({"type", "deletemarker"})->GetFlags(), FileOperation::kWaitBeforeExecute);
}

// --- targets ---------------------------------------------------------------------------------

TEST_F(RepackOperation, ArchiveTargetsStoreMediaAndArchivesAsTheyAre) {
  // No archive is opened here; the flags are worked out from the name alone.
  TQXTarget target("C:\\x.tqx", ConflictResolution(), UninstallInfo::Normal());
  const std::pair<const char*, uint32_t> cases[] = {
      {"Movie.BIK", 1}, {"Data.TQX", 1},      {"readme.txt", 0x201}, {"song.Mp3", 1},
      {"clip.avi", 1},  {"pack.zip", 1},      {"intro.smk", 1},      {"noextension", 0x201},
      {"tqx", 0x201},   {"a.bik.txt", 0x201}, {"Sub\\x.zip", 1},     {"dir.bik\\file", 0x201}};
  // The flags passed in are 1. For names that are not media or archives the target adds 0x200,
  // giving 0x201. What counts is the extension after the last dot of the file name, in either
  // case: "a.bik.txt" is a text file, the dot in "dir.bik\file" belongs to the folder, and a file
  // called just "tqx" has no extension.
  for (const auto& [name, flags] : cases) EXPECT_EQ(target.GetFileFlags(name, 1), flags) << name;
  FileTarget files(ConflictResolution(), UninstallInfo::Normal());
  // A file target hands the flags back unchanged, even for a name to which the archive target adds
  // a bit.
  EXPECT_EQ(files.GetFileFlags("readme.txt", 1), 1u);
  EXPECT_TRUE(target.CanCompress());
  EXPECT_FALSE(files.CanCompress());
}

TEST_F(RepackOperation, OptionsWalkStopsAtTheFirstEmptyPart) {
  // Keys and values alternate between slashes. In "a/1//2/c/3" the pair a=1 is reported, then the
  // next key is empty and the walk ends, so c=3 is never seen. A key without a value, as b in
  // "a/1/b", is dropped as well.
  const std::pair<const char*, const char*> cases[] = {
      {"delete_marker/Old.dat", "delete_marker=Old.dat;"},
      {"a/1/b/2", "a=1;b=2;"},
      {"a/1/b", "a=1;"},
      {"a/1//2/c/3", "a=1;"},
      {"a//b/2", ""},
      {"delete_marker", ""},
      {"delete_marker/", ""},
      {"", ""},
      {"type_and_creator/D!tqDNM!", "type_and_creator=D!tqDNM!;"},
  };
  for (const auto& [options, expected] : cases) {
    std::string seen;
    RepackTarget::WalkOptions(options, [&](std::string_view key, std::string_view value) {
      seen += std::string(key) + "=" + std::string(value) + ";";
    });
    EXPECT_EQ(seen, expected) << options;
  }
}

TEST_F(RepackOperation, TheArchiveCarriesItsWriteFlagAndSums) {
  ConflictResolution conflict;
  const UninstallInfo& uninstall = UninstallInfo::Normal();
  // The empty string leaves the option off and "1" turns it on, so the loop covers both write
  // flags.
  for (const char* nondestructive : {"", "1"}) {
    SCOPED_TRACE(nondestructive);
    // The command line is a singleton, so the value outlives the round. It is set before the
    // target is made and put back to empty after the loop, so that later tests do not inherit it.
    CommandLine::Instance().OnOption(CommandLine::kNondestructive, "nondestructive", nondestructive);
    InstallerState& state = InstallerState::Instance();
    state.SetPassNumber(1);
    // An empty file lies at the path before the target is made, so the archive starts without
    // entries.
    WriteFile("C:\\Games\\Velmora\\w.tqx", "");
    auto* target = new TQXTarget("C:\\Games\\Velmora\\w.tqx", conflict, uninstall);
    uint32_t archive = 0;
    ASSERT_EQ(target->GetTQXArchive(archive), InstallerStatus::Success());
    uint32_t flag = 0;
    ASSERT_TRUE(GrFileGetArchiveWriteFlag(archive, &flag));
    // Dereferencing the string looks at its first character, which is zero for the empty one:
    // write flag 5 is expected with the option off and 1 with it on.
    EXPECT_EQ(flag, *nondestructive ? 1u : 5u);
    GrFileHandle file = nullptr;
    ASSERT_FALSE(target->Open("a.txt", "", 5, "", 0, file).IsError());
    ASSERT_FALSE(target->Write(file, "hello", 5).IsError());
    ASSERT_FALSE(target->Close(file).IsError());
    // This is the last call on the target. The archive is opened for reading only afterwards, when
    // writing has ended.
    ASSERT_EQ(target->ReleaseTarget(), InstallerStatus::Success());
    const uint32_t reopened = OpenInstalledArchive("w.tqx");
    const ArchivedFile got = ReadArchived(reopened, "a.txt");
    EXPECT_EQ(got.content, "hello");
    EXPECT_EQ(got.crc, Crc("hello"));
    // The sum must match with the option off and must not match with it on, so the result of the
    // comparison is itself compared with the expected answer.
    EXPECT_EQ(got.md5 == Md5("hello"), !*nondestructive) << "MD5 sums only with write flag 5";
    GrFileCloseArchive(reopened);
    std::filesystem::remove(Host("C:\\Games\\Velmora\\w.tqx"));
  }
  CommandLine::Instance().OnOption(CommandLine::kNondestructive, "nondestructive", "");
}

TEST_F(RepackOperation, AStagedArchiveWithContentIsAddedTo) {
  InstallerState& state = InstallerState::Instance();
  state.SetPassNumber(1);
  WriteFile("C:\\Games\\Velmora\\w.tqx", TestSupport::Tqx::BuildArchive({{"old.txt", "old"}}));
  // The size before writing is the base line: just the growth of the file may count as consumed,
  // not the bytes that were there already.
  const std::string before = TestSupport::ReadHostFile(Host("C:\\Games\\Velmora\\w.tqx"));
  auto* target = new TQXTarget("C:\\Games\\Velmora\\w.tqx", ConflictResolution(), UninstallInfo::Normal());
  GrFileHandle file = nullptr;
  ASSERT_FALSE(target->Open("new.txt", "", 3, "", 0, file).IsError());
  ASSERT_FALSE(target->Write(file, "new", 3).IsError());
  ASSERT_FALSE(target->Close(file).IsError());
  // Taken after Close, so the difference below is what ReleaseTarget alone adds.
  const uint64_t consumed = state.GetConsumedBytes();
  ASSERT_EQ(target->ReleaseTarget(), InstallerStatus::Success());
  const std::string after = TestSupport::ReadHostFile(Host("C:\\Games\\Velmora\\w.tqx"));
  // The sizes are unsigned, so a file that shrank would wrap around to a huge number. In that case
  // nothing may be counted, hence the 0.
  EXPECT_EQ(state.GetConsumedBytes() - consumed, after.size() > before.size() ? after.size() - before.size() : 0);
  const uint32_t reopened = OpenInstalledArchive("w.tqx");
  EXPECT_EQ(ReadArchived(reopened, "old.txt").content, "old");
  EXPECT_EQ(ReadArchived(reopened, "new.txt").content, "new");
  GrFileCloseArchive(reopened);
}

TEST_F(RepackOperation, FileTargetsCountWholeClusters) {
  InstallerState& state = InstallerState::Instance();
  state.SetPassNumber(1);
  state.SetTargetPath(kInstallLocation);
  FileTarget target(ConflictResolution(), UninstallInfo::Normal());
  // Consumed bytes are rounded up to clusters of 4096: 1 byte costs a whole cluster, 4096 fits
  // exactly, 4097 needs two and makes 8192, and an empty file costs nothing.
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}};
  for (const auto& [bytes, consumed] : cases) {
    WriteFile("C:\\Games\\Velmora\\c.dat", "");
    // Taken before Open, so it does not matter which of Open, Write and Close does the counting.
    const uint64_t start = state.GetConsumedBytes();
    GrFileHandle file = nullptr;
    ASSERT_FALSE(target.Open("c.dat", "", bytes, "", 0, file).IsError());
    const std::string data(bytes, 'c');
    // The empty file is opened and closed without a write, which must work too.
    if (bytes) {
      ASSERT_FALSE(target.Write(file, data.data(), bytes).IsError());
    }
    ASSERT_FALSE(target.Close(file).IsError());
    EXPECT_EQ(state.GetConsumedBytes() - start, consumed) << bytes;
  }
  // Starts at a value other than 0 to show that the failing call clears it, so a caller cannot go
  // on with a stale handle.
  uint32_t archive = 7;
  EXPECT_EQ(target.GetTQXArchive(archive),
            InstallerStatus::Error("Current target is not an TQX archive. (RepackTarget::GetTQXArchive)"));
  EXPECT_EQ(archive, 0u);
  GrFileHandle none = nullptr;
  EXPECT_EQ(target.OpenCompressor(1, 0, none),
            InstallerStatus::Error("Current target is not an TQX archive. (RepackTarget::OpenCompressor)"));
  EXPECT_EQ(target.DoTQXCopy(nullptr, "x"),
            InstallerStatus::Error("Current target is not an TQX archive. (RepackTarget::DoTQXCopy)"));
}

TEST_F(RepackOperation, FileTargetAbortLeavesAnEmptyStagedFile) {
  InstallerState& state = InstallerState::Instance();
  state.SetPassNumber(1);
  state.SetTargetPath(kInstallLocation);
  WriteFile("C:\\Games\\Velmora\\c.dat", "");
  FileTarget target(ConflictResolution(), UninstallInfo::Normal());
  GrFileHandle file = nullptr;
  ASSERT_FALSE(target.Open("c.dat", "", 10, "", 0, file).IsError());
  // 4 of the 10 announced bytes are written, so there is partial content for Abort to throw away.
  // The file itself stays, with length 0.
  ASSERT_FALSE(target.Write(file, "half", 4).IsError());
  ASSERT_EQ(target.Abort(file), InstallerStatus::Success());
  EXPECT_EQ(Installed("c.dat"), "");
}

// --- repack_into ------------------------------------------------------------------------------

TEST_F(RepackOperation, RepackIntoRules) {
  // Each script must fail in the named phase. A null message means that the phase alone is
  // checked. In the fourth row the block is already closed when its sibling repack comes, so that
  // repack has no target. The last container climbs out of the target folder and is refused at the
  // conflict check, before anything is written.
  struct Case {
    const char* script;
    const char* phase;
    const char* recorded;
  } cases[] = {
      {"<repack_into/>", "validate", "Repack type left unspecified. (support) (OpenRepackTarget::Validate)"},
      {"<repack_into type=\"file\" uninstall=\"recursive\"/>", "validate", nullptr},
      {"<repack_into type=\"tqx\" container=\"a.tqx\"><repack_into type=\"file\"/></repack_into>", "validate",
       "Repack target blocks may not be nested. (support) (OpenRepackTarget::Validate)"},
      {"<repack_into type=\"file\"/><repack from=\"a.dat\" size=\"1\"/>", "calculate",
       "Repack target was unspecified. (Repack::CalculateDiskSpaceAndInstallDuration)"},
      {"<repack_into type=\"tqx\" container=\"..\\..\\out.tqx\"/>", "conflict check", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const RunResult run = Run(std::string("<install><target location=\"user\">") + c.script + "</target></install>");
    EXPECT_EQ(run.failedPhase, c.phase) << run;
    if (c.recorded) {
      EXPECT_TRUE(run.Recorded(InstallerStatus::kError, c.recorded)) << run;
    }
  }
  // An unknown type is refused while the script is being read, so no phase ever runs; that is why
  // this case checks the load status and stands outside the table.
  const RunResult unknown = Run("<install><target location=\"user\"><repack_into type=\"zip\"/></target></install>");
  EXPECT_EQ(unknown.load,
            InstallerStatus::Error("Unrecognized repack type \"zip\". (support) (OpenRepackTarget::SetRepackType)"));
}

TEST_F(RepackOperation, ArchiveBlocksNameTheWriteCacheBackupOfTheStagedArchive) {
  // The run stops after Preflight: by then the archive is registered and has its staged path, but
  // the block has not been executed. The opening and closing operations can then be executed by
  // hand below, with the state looked at in between.
  const RunResult run =
      Run("<install><target location=\"user\"><repack_into type=\"tqx\" container=\"Data\\base.tqx\">"
          "<repack type=\"emptyfile\" to=\"e\"/></repack_into></target></install>",
          RunOptions::StopAfter(Phase::kPreflight));
  ASSERT_TRUE(run.load == InstallerStatus::Success()) << run;
  // Inside the block the state names the backup; after it, nothing.
  InstallerState& state = InstallerState::Instance();
  // Pass number and target path are set by hand because the operations below run outside the
  // engine.
  state.SetPassNumber(1);
  state.SetTargetPath(kInstallLocation);
  FileOperation* raw = nullptr;
  Attributes attributes({"type", "tqx", "container", "Data\\base.tqx"});
  ASSERT_FALSE(OpenRepackTarget::Create(raw, attributes.List()).IsError());
  std::unique_ptr<FileOperation> open(raw);
  ASSERT_EQ(open->Execute(), InstallerStatus::Success());
  std::string staged;
  // Asks for the path this archive has in pass 1, which is the staged one and the base of the
  // backup name.
  ConflictManager::Instance().GetPath(1, kInstallLocation, "Data\\base.tqx", staged);
  EXPECT_NE(staged, "C:\\Games\\Velmora\\Data\\base.tqx") << "registered and staged by the run";
  EXPECT_EQ(state.GetRepackTargetFilePath(), staged + ".writeCacheBackup");
  FileOperation* rawClose = nullptr;
  // Closing a block takes no attributes, so null stands in for the list.
  CloseRepackTarget::Create(rawClose, nullptr);
  std::unique_ptr<FileOperation> close(rawClose);
  // Closing must clear both the backup path and the target; otherwise a later operation would
  // still find the target of a finished block.
  EXPECT_EQ(close->Execute(), InstallerStatus::Success());
  EXPECT_EQ(state.GetRepackTargetFilePath(), "");
  EXPECT_EQ(state.GetRepackTarget(), nullptr);
}

}  // namespace
