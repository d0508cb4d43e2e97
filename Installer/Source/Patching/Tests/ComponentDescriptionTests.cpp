// One table for the description parser and every reader: each row makes its
// text or its files under a test data root, runs the parser or a locator of
// the row's kind, and compares the answer and the records.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "MachOBuilder.h"
#include "Patching/ComponentDescription.h"
#include "TestSupport/Pe/PeBuilder.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

// Nothing is escaped, so markup passed as an argument reaches the parser raw. Rows rely on this to
// put an XML comment or an entity in the middle of the version text.
std::string Component(const char* product, const char* name, const char* version) {
  return std::string("<component><product>") + product + "</product><name>" + name + "</name><version>" + version +
         "</version></component>";
}

std::string Document(const std::string& body) { return "<?xml version=\"1.0\"?>\n<root>\n" + body + "\n</root>\n"; }

const std::string kOne = Document(Component("Y2", "enUS", "1.0.0.90"));
// The padding alone is 1 << 20 = 1048576 bytes, so the markup around it pushes the text past 1
// MiB. The document is well formed and its component comes before the padding, so an empty record
// list in a row shows that the text was refused before any component was read.
const std::string kOver1MiB = Document(Component("Y2", "enUS", "1") + "<pad>" + std::string(1u << 20, 'x') + "</pad>");

struct Outcome {
  bool result = false;
  std::vector<std::string> records;  // "product/component/version@location"
};

// Holds a reference, so it must not outlive the data root that the test body creates for its row.
struct Env {
  TestSupport::ScopedDataRoot& root;
  // A host file below the data root; returns its Windows path.
  std::string Write(const std::string& relative, const std::string& bytes) const {
    TestSupport::WriteHostFile(root.Host(relative), bytes);
    std::string path = "C:\\" + relative;
    // Records are compared as text and carry the path given to the locator, so the slashes are
    // turned here: "Support/Linkhall.dll" becomes "C:\Support\Linkhall.dll".
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
};

struct Row {
  // Becomes the last part of the gtest name, so it must be unique in the table and made of
  // letters, digits and underscores.
  std::string name;
  // Called inside the test body, not while the table is built, so the files are made under that
  // test's own data root.
  std::function<Outcome(const Env&)> run;
  bool result;
  std::vector<std::string> records;  // "@" alone stands for the row's location
};

// gtest looks for this overload in the type's namespace; without it a failing row would be printed
// as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Flattens each record to one string so that a row can state what it expects as plain text. Unset
// fields leave their separators in place: a component with a name but no product or version comes
// out as "/base/@L". Records are kept when the result is false, since a rejected text may still
// have produced some.
Outcome Collect(bool result, const std::vector<ComponentRecord>& records) {
  Outcome o{result, {}};
  for (const ComponentRecord& r : records) {
    o.records.push_back(r.product.ToText() + "/" + r.component.ToText() + "/" + r.version + "@" + r.location);
  }
  return o;
}

// The parser on a text, with location "L".
std::function<Outcome(const Env&)> Text(std::string text) {
  // The text is captured by value because the row runs long after the argument is gone. Data and
  // size are passed separately, so an empty string reaches the parser as size 0.
  return [text](const Env&) {
    std::vector<ComponentRecord> records;
    const bool ok = ParseComponentDescription("L", text.data(), text.size(), &records);
    return Collect(ok, records);
  };
}

// A locator of the kind on the path the setup returns.
std::function<Outcome(const Env&)> Locate(int32_t kind, std::function<std::string(const Env&)> setup) {
  // Setup has to run before the locator is built: it writes the files and returns the path that
  // the locator takes.
  return [kind, setup](const Env& env) {
    const std::string path = setup(env);
    // Because the list starts with a stale entry, rows that fail and expect no records check the
    // emptying too: a locator that returned early without it would hand back one record instead of
    // none.
    std::vector<ComponentRecord> records{ComponentRecord{}};  // Locate empties the list first
    const bool ok = Version::AbsolutePathLocator(path, kind).Locate(&records);
    return Collect(ok, records);
  };
}

std::string Pe(std::vector<TestSupport::Pe::Resource> resources) { return TestSupport::Pe::Build(resources).bytes; }

// The same key fills the first two levels of the resource tree, type and name; the language is the
// third. Entries that differ in language let a row test which one the reader picks.
TestSupport::Pe::Resource Described(const std::string& text, uint16_t language = 0) {
  const auto key = TestSupport::Pe::Key::Name("DAVEDADOVADADIZE");
  return TestSupport::Pe::Resource{key, key, language, text, 0};
}

std::string Tqx(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<TestSupport::Tqx::BuildFile> build;
  for (const auto& [name, data] : files) {
    TestSupport::Tqx::BuildFile f;
    f.name = name;
    f.data = data;
    // Covers both storage forms: kOne is 126 bytes long and is compressed, while a one-byte "x" is
    // not.
    f.compress = data.size() > 64;
    build.push_back(f);
  }
  return TestSupport::Tqx::BuildArchive(build);
}

// The section name is exactly 16 characters, the full width of a Mach-O section name field, so the
// file has no terminating zero after it for a reader to rely on.
std::string MachO(const std::string& sectionData) {
  MachOBuilder::Image image;
  image.segments = {MachOBuilder::Segment{"__TEXT", {MachOBuilder::Section{"DAVEDADOVADADIZE", "", sectionData}}}};
  return MachOBuilder::Build(image).bytes;
}

// Writes the offset as four little-endian bytes, so 9 becomes 09 00 00 00. The offset counts from
// the start of the file, header included: 4 header bytes and the 5 of "skip!" put the text that
// follows at 9. The value is not checked against the length of rest, which lets a row point far
// past the end with 0xFFFFFF00.
std::string WithOffset(uint32_t offset, const std::string& rest) {
  std::string head(4, '\0');
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(offset >> (8 * i));
  return head + rest;
}

// Returns the bundle folder instead of the file just written, because the bundle locators take the
// folder and find the description below it. The name goes into the path unchanged, so pass a
// single folder name without slashes.
std::string Bundle(const Env& env, const std::string& name, const std::string& text) {
  env.Write(name + "/Contents/Resources/DavedadOvadadize.xml", text);
  return "C:\\" + name;
}

// Serves both as a disk path and as the folder after '#'. It has forward slashes while the
// matching entry name in the test archive has backslashes, so a match depends on the reader
// treating the two alike.
constexpr char kArden[] = "Campaigns/Arden.VM2Campaign/Base.VM2Data";

// The parser rows show that a record is added when its component closes: text that breaks off
// inside a second component still yields the first. A later piece of version text replaces the
// earlier one, so "1.0" and ".5" with a comment between them leave ".5". In the locator rows the
// record's location is the path as the locator received it, not the path of the description inside
// it.
std::vector<Row> Rows() {
  using namespace Version;
  const std::string two = Document(Component("Y2", "Win", "1.0.0.90") + "\n" + Component("Vosk", "base", "2"));
  return {
      // The parser.
      {"TwoComponentsInDocumentOrder", Text(two), true, {"Y2/Win/1.0.0.90@L", "Vosk/base/2@L"}},
      {"Vm2IsReadAsY2", Text(Document(Component("VM2", "1Plr", "3"))), true, {"Y2/1Plr/3@L"}},
      {"SplitVersionKeepsTheLastPiece",
       Text(Document(Component("Y2", "Win", "1.0<!-- x -->.5"))),
       true,
       {"Y2/Win/.5@L"}},
      {"EntitySplitsTheVersionToo", Text(Document(Component("Y2", "Win", "1&amp;2"))), true, {"Y2/Win/2@L"}},
      {"CodesTakeFourCharacters", Text(Document(Component("Y2BEXTRA", "enUSx", "v"))), true, {"Y2BE/enUS/v@L"}},
      {"ComponentStartClearsTheRecord",
       Text(Document("<component><product>Y2</product><name>Win</name><version>9</version></component>"
                     "<component><name>base</name></component>")),
       true,
       {"Y2/Win/9@L", "/base/@L"}},
      {"AttributesAndOtherElementsAreFree",
       Text("<a x='1'><b><component y='2'><product>Tool</product><note>n</note><name>Win</name></component></b></a>"),
       true,
       {"Tool/Win/@L"}},
      {"RejectedTextKeepsEarlierRecords",
       Text("<root>" + Component("Y2", "enUS", "1") + "<component><product>Y2</product><name>"),
       false,
       {"Y2/enUS/1@L"}},
      {"MismatchedTagsAreRejected", Text("<root>" + Component("Y2", "enUS", "1") + "</wrong>"), false, {"Y2/enUS/1@L"}},
      {"EmptyTextIsRejected", Text(""), false, {}},
      {"TextOver1MiBIsRefused", Text(kOver1MiB), false, {}},

      // Kinds 2 and 7: the program's or library's resource.
      {"ProgramResource",
       Locate(kLocatorProgramResource, [](const Env& e) { return e.Write("Velmora II.exe", Pe({Described(kOne)})); }),
       true,
       {"Y2/enUS/1.0.0.90@C:\\Velmora II.exe"}},
      {"LibraryResourceNeutralFirst",
       Locate(kLocatorLibraryResource,
              [](const Env& e) {
                // Language 0 is passed second, so simply taking the first or the last entry passed
                // would give "de" or "us" instead of "neutral".
                return e.Write("Support/Linkhall.dll",
                               Pe({Described(Document(Component("Vosk", "Win", "de")), 0x407),
                                   Described(Document(Component("Vosk", "Win", "neutral")), 0),
                                   Described(Document(Component("Vosk", "Win", "us")), 0x409)}));
              }),
       true,
       {"Vosk/Win/neutral@C:\\Support\\Linkhall.dll"}},
      {"LibraryResourceElseTheFirstLanguage",
       Locate(kLocatorLibraryResource,
              [](const Env& e) {
                // 0x409 is passed first, yet the 0x407 text is expected: a PE resource directory
                // lists its ids in ascending order, which makes 0x407 the first language in the
                // file.
                return e.Write("Linkhall.dll", Pe({Described(Document(Component("Vosk", "Win", "us")), 0x409),
                                                   Described(Document(Component("Vosk", "Win", "de")), 0x407)}));
              }),
       true,
       {"Vosk/Win/de@C:\\Linkhall.dll"}},
      {"ProgramWithoutTheResource",
       Locate(kLocatorProgramResource, [](const Env& e) { return e.Write("DNM.exe", Pe({})); }),
       false,
       {}},
      {"ResourceOver1MiB",
       Locate(kLocatorProgramResource, [](const Env& e) { return e.Write("DNM.exe", Pe({Described(kOver1MiB)})); }),
       false,
       {}},
      {"ModuleThatIsNoProgram",
       Locate(kLocatorProgramResource, [](const Env& e) { return e.Write("DNM.exe", kOne); }),
       false,
       {}},

      // Kind 6: archives, with and without a folder after '#'.
      {"ArchiveRootWithoutHash",
       Locate(kLocatorArchive,
              [](const Env& e) {
                // Without a '#' the whole path is the archive and the description is looked up at
                // its root.
                return e.Write(kArden, Tqx({{"DavedadOvadadize.xml", kOne}, {"other.txt", "x"}}));
              }),
       true,
       {"Y2/enUS/1.0.0.90@C:\\Campaigns\\Arden.VM2Campaign\\Base.VM2Data"}},
      {"ArchiveFolderAfterHash",
       Locate(kLocatorArchive,
              [](const Env& e) {
                // The root and the inner folder both hold a description, with different versions,
                // so "arden" in the answer shows that the part after '#' chose the folder.
                e.Write("Versions/Base100/patch.VM2Archive",
                        Tqx({{"DavedadOvadadize.xml", Document(Component("Y2", "1Plr", "root"))},
                             {"Campaigns\\Arden.VM2Campaign\\Base.VM2Data\\DavedadOvadadize.xml",
                              Document(Component("Y2", "1Plr", "arden"))}}));
                // The path mixes both kinds of slash, and the expected location repeats it
                // unchanged, '#' part included.
                return std::string("C:\\Versions\\Base100/patch.VM2Archive#") + kArden;
              }),
       true,
       {std::string("Y2/1Plr/arden@C:\\Versions\\Base100/patch.VM2Archive#") + kArden}},
      {"ArchiveTextEndsAtItsFirstZeroByte",
       Locate(kLocatorArchive,
              [](const Env& e) {
                // The unclosed tag after the zero byte would make the document malformed, so a
                // true result means that the text was cut at the zero before parsing.
                return e.Write("a.TQX", Tqx({{"DavedadOvadadize.xml", kOne + std::string(1, '\0') + "<junk"}}));
              }),
       true,
       {"Y2/enUS/1.0.0.90@C:\\a.TQX"}},
      {"ArchiveWithoutTheFile",
       Locate(kLocatorArchive,
              [](const Env& e) {
                // A '#' with nothing after it names the root folder. The archive is there and
                // holds a good description under another name, which must not be picked up.
                return e.Write("a.TQX", Tqx({{"x.xml", kOne}})) + "#";
              }),
       false,
       {}},
      {"ArchiveFileOver1MiB",
       Locate(kLocatorArchive,
              [](const Env& e) {
                // The entry is marked for compression and its long run of one letter packs far
                // below 1 MiB, so the refusal has to go by the unpacked size.
                return e.Write("a.TQX", Tqx({{"DavedadOvadadize.xml", kOver1MiB}}));
              }),
       false,
       {}},
      {"ArchiveMissing",
       Locate(kLocatorArchive, [](const Env&) { return std::string("C:\\missing.TQX#x"); }),
       false,
       {}},
      {"ArchivePathEmpty", Locate(kLocatorArchive, [](const Env&) { return std::string(); }), false, {}},

      // Kinds 4 and 8: bundles.
      {"Bundle",
       Locate(kLocatorProgramBundle, [](const Env& e) { return Bundle(e, "Velmora II.app", kOne); }),
       true,
       {"Y2/enUS/1.0.0.90@C:\\Velmora II.app"}},
      {"BundleDescriptionReadOnly",
       Locate(kLocatorLibraryBundle,
              [](const Env& e) {
                const std::string path = Bundle(e, "Linkhall.bundle", kOne);
                // Mode 0444 takes away write permission, so a reader that opened the description
                // for writing as well would fail here for an ordinary user.
                chmod(e.root.Host("Linkhall.bundle/Contents/Resources/DavedadOvadadize.xml").c_str(), 0444);
                return path;
              }),
       true,
       {"Y2/enUS/1.0.0.90@C:\\Linkhall.bundle"}},
      {"BundleDescriptionIsAFolder",
       Locate(kLocatorProgramBundle,
              [](const Env& e) {
                // Writing a file below the description's name turns that name into a folder, so
                // the path exists but cannot be read as a file.
                e.Write("B.app/Contents/Resources/DavedadOvadadize.xml/inner", kOne);
                return std::string("C:\\B.app");
              }),
       false,
       {}},
      {"BundleDescriptionMissing",
       Locate(kLocatorProgramBundle,
              [](const Env& e) {
                // Another file creates the Resources folder, so the description is the one thing
                // missing from the bundle's path.
                e.Write("B.app/Contents/Resources/Other.xml", kOne);
                return std::string("C:\\B.app");
              }),
       false,
       {}},
      {"BundleDescriptionOver1MiB",
       Locate(kLocatorProgramBundle, [](const Env& e) { return Bundle(e, "B.app", kOver1MiB); }),
       false,
       {}},

      // Kind 9: the Mach-O section.
      {"ExecutableSectionTrailingZerosDropped",
       Locate(kLocatorExecutableSection,
              [](const Env& e) {
                // Seven zero bytes follow the text, like padding in a section. A zero byte is not
                // legal in XML, so the row passes if they are cut off before parsing.
                return e.Write("Velmora II.app/Contents/MacOS/Velmora II", MachO(kOne + std::string(7, '\0')));
              }),
       true,
       {"Y2/enUS/1.0.0.90@C:\\Velmora II.app\\Contents\\MacOS\\Velmora II"}},
      {"ExecutableWithoutTheSection",
       Locate(kLocatorExecutableSection, [](const Env& e) { return e.Write("x", Pe({Described(kOne)})); }),
       false,
       {}},
      {"ExecutableSectionOver1MiB",
       Locate(kLocatorExecutableSection, [](const Env& e) { return e.Write("x", MachO(kOver1MiB)); }),
       false,
       {}},

      // Kind 10: the text at the offset in the first four bytes.
      {"OffsetTextRunsToTheFirstZero",
       Locate(kLocatorOffsetText,
              [](const Env& e) { return e.Write("o", WithOffset(9, "skip!" + kOne + '\0' + "<x")); }),
       true,
       {"Y2/enUS/1.0.0.90@C:\\o"}},
      {"OffsetTextRunsToTheEnd",
       Locate(kLocatorOffsetText, [](const Env& e) { return e.Write("o", WithOffset(4, kOne)); }),
       true,
       {"Y2/enUS/1.0.0.90@C:\\o"}},
      {"OffsetPastTheEnd",
       Locate(kLocatorOffsetText, [](const Env& e) { return e.Write("o", WithOffset(0xFFFFFF00u, kOne)); }),
       false,
       {}},
      {"OffsetTextOver1MiB",
       Locate(kLocatorOffsetText, [](const Env& e) { return e.Write("o", WithOffset(4, kOver1MiB)); }),
       false,
       {}},
      {"OffsetFileShorterThanItsHeader",
       Locate(kLocatorOffsetText, [](const Env& e) { return e.Write("o", "ab"); }),
       false,
       {}},

      // Kinds that read nothing.
      {"KindNothing",
       Locate(kLocatorNothing,
              [](const Env& e) {
                // The archive is the same kind of file that an archive locator reads with success,
                // so the false answer comes from the locator's kind alone. The two rows below work
                // the same way.
                return e.Write("a.TQX", Tqx({{"DavedadOvadadize.xml", kOne}}));
              }),
       false,
       {}},
      {"KindCleared",
       Locate(kLocatorCleared,
              [](const Env& e) {
                return e.Write("a.TQX", Tqx({{"DavedadOvadadize.xml", kOne}}));
              }),
       false,
       {}},
      {"KindUnknown",
       Locate(11,
              [](const Env& e) {
                // 11 is one past the highest kind with rows above, and such a number has to be
                // answered with false and an empty list.
                return e.Write("a.TQX", Tqx({{"DavedadOvadadize.xml", kOne}}));
              }),
       false,
       {}},
  };
}

class DescriptionTable : public ::testing::TestWithParam<Row> {};

// Each row gets a new data root, so rows may reuse file names such as "a.TQX" or "B.app". The root
// is declared before the Env that refers to it and is therefore destroyed after it. Record lists
// must agree in length, order and text.
TEST_P(DescriptionTable, AnswerAndRecords) {
  TestSupport::ScopedDataRoot root;
  const Env env{root};
  const Outcome got = GetParam().run(env);
  EXPECT_EQ(got.result, GetParam().result);
  EXPECT_EQ(got.records, GetParam().records);
}

// Takes the test name from the row, so one row can be run by itself with a filter such as
// "Rows/DescriptionTable.AnswerAndRecords/Bundle".
INSTANTIATE_TEST_SUITE_P(Rows, DescriptionTable, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

// Passes three locators, one disabled, one for an archive and one null, and expects the archive
// one to be left.
TEST(ComponentLocator, DisabledKindIsNotKeptByABlueprint) {
  Version::ComponentBlueprint blueprint(ComponentCode::FromText("Y2"), ComponentCode::FromText("Win"),
                                        std::make_unique<Version::AbsolutePathLocator>("a", Version::kLocatorDisabled),
                                        std::make_unique<Version::AbsolutePathLocator>("b", Version::kLocatorArchive),
                                        nullptr);
  // Asserted, not just expected, because the next line indexes the list and would read past its
  // end if it were empty.
  ASSERT_EQ(blueprint.Locators().size(), 1u);
  EXPECT_EQ(blueprint.Locators()[0]->Kind(), Version::kLocatorArchive);
  EXPECT_FALSE(Version::AbsolutePathLocator("a", Version::kLocatorDisabled).IsUsable());
  // Usable means that the locator is worth keeping, not that it finds something: the kind that
  // reads nothing counts as usable although its Locate returns false.
  EXPECT_TRUE(Version::AbsolutePathLocator("a", Version::kLocatorNothing).IsUsable());
  // The base class resolves no path.
  std::vector<ComponentRecord> records;
  EXPECT_FALSE(Version::ComponentLocator(Version::kLocatorArchive).Locate(&records));
}

}  // namespace
