/*
 * Builds in memory a small game install at version 1, a patch that takes it to version 2 and the
 * contents to expect afterwards, then writes the first two for a test. The constructor runs Build,
 * which fills the maps of loose files, archives, patch files and expected contents from the same
 * pairs of texts, so input and expectation stay in step. Write only reads those maps: it packs the
 * archives, signs the two patch archives and sets the registry value. The two difference functions
 * supply Build with patch data, made here or by the bsdiff tool.
 */
#include "TestSupport/PatchScenario/PatchScenario.h"

#include <algorithm>
#include <stdexcept>

#include "Platform/Registry/Registry.h"
#include "TestSupport/Bsdiff/Bsdiff.h"
#include "TestSupport/Pe/PeBuilder.h"
#include "TestSupport/Signing/SignedArchives.h"
#include "TestSupport/Tools.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace TestSupport::PatchScenario {

namespace {

using TestSupport::Bsdiff::Bytes;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Text that changes in places from one version to the next, so a difference
// has copied, changed and added parts.
std::string Text(const std::string& seed, size_t lines, int version) {
  // With 120 lines, i = 3, 10, ... 115 change, 17 lines in all. Versions 1 and 2 are one digit
  // each, so those lines keep their length; the extra last line makes version 2 of "unit" 25 bytes
  // longer.
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    out += seed + " line " + std::to_string(i);
    if (i % 7 == 3) out += " changed in version " + std::to_string(version);
    out += "\r\n";
  }
  if (version > 1) out += seed + " added in version " + std::to_string(version) + "\r\n";
  return out;
}

// The parts go into the XML unescaped, so they must not hold markup characters.
std::string Description(const char* product, const char* name, const char* version) {
  return std::string("<root><component><product>") + product + "</product><name>" + name + "</name><version>" +
         version + "</version></component></root>";
}

std::string ToHostRelative(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Must stay the folder of kInstall without its drive: the install is written below this path,
// while the registry value and the default patch folder come from kInstall.
const std::string& InstallHost() {
  static const std::string host = "Games/Velmora II/";
  return host;
}

}  // namespace

std::string ProgramFile(uint16_t build, const char* toolsVersion) {
  using namespace TestSupport::Pe;
  VersionInfo info;
  info.file[0] = 1;
  info.file[3] = build;
  info.product[0] = 1;
  info.product[3] = build;
  info.strings = {{"FileDescription", "Velmora II"}, {"ProductName", "Velmora II"}};
  return Build({VersionResource(info), Resource{Key::Name("DAVEDADOVADADIZE"), Key::Name("DAVEDADOVADADIZE"), 0,
                                                Description("Tool", "Win", toolsVersion), 0}})
      .bytes;
}

// Uses a single control step: add the difference over the common length, then append the rest of
// the new text, with no seek. For the "unit" texts the difference covers all of version 1 and is 1
// at the 17 changed digits, and the extra part is the 25 added bytes. When the new text is
// shorter, the extra part is empty and the tail of the old one is unused.
std::string OwnDifference(const std::string& from, const std::string& to) {
  TestSupport::Bsdiff::Difference d;
  const size_t common = std::min(from.size(), to.size());
  d.control.push_back({static_cast<int64_t>(common), static_cast<int64_t>(to.size() - common), 0});
  d.difference.resize(common);
  // The subtraction wraps at 256, so going from 5 to 3 stores 254, and adding that back to 5 in a
  // byte gives 3 again.
  for (size_t i = 0; i < common; ++i)
    d.difference[i] = static_cast<uint8_t>(static_cast<uint8_t>(to[i]) - static_cast<uint8_t>(from[i]));
  d.extra.assign(to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
  d.targetSize = static_cast<int64_t>(to.size());
  Bytes container;
  if (!TestSupport::Bsdiff::WriteContainer(d, &container)) throw std::runtime_error("difference too large");
  return ToText(
      TestSupport::Bsdiff::WrapBsDiff(TestSupport::Bsdiff::Container::V2Bsd0, ToBytes(from), ToBytes(to), container));
}

// Needs files because bsdiff is a separate program; they live in a folder of their own for this
// call. The tool's output is then converted and wrapped in the same container kind as
// OwnDifference uses, so both sources of patch data are interchangeable. The conversion's error
// text is dropped: a caller sees just the empty result.
std::string BsdiffDifference(const std::string& from, const std::string& to) {
  if (!TestSupport::HasTool("bsdiff")) return "";
  TestSupport::TempDir dir;
  TestSupport::Bsdiff::WriteFileBytes(dir.Join("old"), ToBytes(from));
  TestSupport::Bsdiff::WriteFileBytes(dir.Join("new"), ToBytes(to));
  if (!TestSupport::Bsdiff::RunProcess({"bsdiff", dir.Join("old"), dir.Join("new"), dir.Join("diff")})) return "";
  Bytes container;
  std::string error;
  if (!TestSupport::Bsdiff::ConvertBsdiff(TestSupport::Bsdiff::ReadFileBytes(dir.Join("diff")), &container, &error))
    return "";
  return ToText(
      TestSupport::Bsdiff::WrapBsDiff(TestSupport::Bsdiff::Container::V2Bsd0, ToBytes(from), ToBytes(to), container));
}

std::string HostPath(const ScopedDataRoot& root, const std::string& windowsPath) {
  std::string relative = windowsPath;
  // Drops three characters, drive, colon and backslash. A path without a drive passes unchanged
  // and is taken as relative to the data root.
  if (relative.size() >= 3 && relative[1] == ':') relative = relative.substr(3);
  return root.Host(ToHostRelative(relative));
}

// Uses the same key and text as the signing in Write. Change them together, or the script would
// name a signature the archives don't carry.
std::string Scenario::SignatureValue() {
  return TestSupport::Signing::SignatureValue(TestSupport::Signing::OtherStrongKey(), kSignatureText);
}

// The options must be stored before Build runs, since it reads them for the names, the script
// lines and the kind of patch data. With kBsdiff, construction throws when the tool is missing or
// fails.
Scenario::Scenario(Options options) : options_(std::move(options)) { Build(); }

// Keys are stored with forward slashes, ready for Write. Archives don't pass through here; they
// wait in archives_ until Write packs them.
void Scenario::Disk(const std::string& path, const std::string& bytes) { version1_[ToHostRelative(path)] = bytes; }

// The path stays in Windows form because Build looks the archive up again by it for version 2. The
// spelling must match exactly there: a different one would add an empty archive to the map, which
// Write would then pack too. A second call with the same path replaces the contents.
void Scenario::Archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  archives_[path] = files;
}

// Shares its name with the enum. Before "::" the compiler looks for types and namespaces only, so
// PatchData::kBsdiff below still means the enum.
void Scenario::PatchData(const std::string& patchName, const std::string& from, const std::string& to) {
  std::string data;
  if (options_.data == PatchData::kBsdiff) {
    data = BsdiffDifference(from, to);
    // An empty result is how BsdiffDifference reports failure; stored as it is, it would leave a
    // patch file without data.
    if (data.empty()) throw std::runtime_error("bsdiff failed or is missing");
  } else {
    data = OwnDifference(from, to);
  }
  patch_[patchName] = data;
}

void Scenario::Build() {
  const std::string exe90 = ProgramFile(90), exe100 = ProgramFile(100);
  const std::string unit1 = Text("unit", 120, 1), unit2 = Text("unit", 120, 2);
  const std::string strings1 = Text("strings", 80, 1), strings2 = Text("strings", 80, 2);
  const std::string dll1 = Text("game.dll", 200, 1), dll2 = Text("game.dll", 200, 2);
  const std::string vm1 = Text("VM2.exe", 150, 1), vm2 = Text("VM2.exe", 150, 2);
  const std::string fresh = Text("fresh.dll", 30, 2), newArt = Text("new.dds", 40, 2);
  const std::string notes = "<html><body><p>Velmora II 1.0.0.100</p></body></html>";
  const std::string markup = "q\"uote&<lt>--dash";

  // Version 1.
  std::vector<std::pair<std::string, std::string>> baseData = {
      {"data\\unit.txt", unit1}, {"data\\gone.txt", "gone in version 2"}, {"data\\same.txt", "same"}};
  // These names carry quotes, an ampersand, angle brackets and a double dash through records,
  // archive entries and files. Each addition under this option needs its counterparts in the patch
  // lists, the patch data and the version 2 part below.
  if (options_.markupNames) {
    baseData.push_back({"data\\" + markup + ".txt", unit1});
    // A record of a subfolder holding a quote.
    baseData.push_back({"Mods\\Q\"x\\sub.txt", unit1});
  }
  Archive("Mods\\Core.VM2Mod\\Base.VM2Data", baseData);
  Archive("Mods\\Core.VM2Mod\\Base.VM2Assets", {{"art\\tree.dds", Text("tree.dds", 50, 1)}});
  Archive("Mods\\Core.VM2Mod\\enUS.VM2Data", {{"text\\strings.txt", strings1}});
  Archive("Versions\\Base90\\Patch.VM2Archive", {{"old\\carried.txt", "carried from build 90"}});
  // The first patch to build 100; this one is the second.
  Archive("Versions\\Base100\\patch.VM2Archive", {{"data\\earlier.txt", "from the first patch"}});
  // Bin\plain.dll is left out on purpose: it is on disk but in no archive here, so its patch can
  // take the old bytes from the hard drive alone.
  std::vector<std::pair<std::string, std::string>> backup = {
      {kProgram, exe90}, {"Bin\\game.dll", dll1}, {"Bin\\kept.dll", "kept"}};
  if (options_.markupNames) backup.push_back({"Bin\\" + markup + ".dll", dll1});
  Archive("Mods\\Core.VM2Mod\\Backup.TQX", backup);
  // Holds the untouched program of build 90, the text from which p\vm2.bsd starts.
  Archive("Mods\\Core.VM2Mod\\Base.TQX", {{"Versions\\Base90\\VM2.exe", vm1}});
  Disk(kProgram, exe90);
  Disk("Bin\\game.dll", dll1);
  Disk("Bin\\kept.dll", "kept");
  Disk("Bin\\plain.dll", dll1);
  if (options_.markupNames) {
    Disk("Bin\\" + markup + ".dll", dll1);
    Disk(markup + ".txt", "deleted");
  }
  Disk("Versions\\Base90\\VM2.exe", vm1);
  // These bytes differ from vm1, so the patch data for this file doesn't fit them and the old text
  // has to come from elsewhere.
  Disk("Versions\\Base100\\VM2.exe", "changed by the player");
  Disk("Old\\x.txt", "old");
  Disk("Old\\Deeper\\y.txt", "older");
  Disk("gone-disk.txt", "deleted by the patch");
  // Bin\game.dll exists, so this copy can go. Bin\half.dll doesn't, yet its .Temporary file is
  // expected to go as well.
  Disk("Bin\\game.dll.0badf00d.Trash", "left over by a killed install");
  Disk("Bin\\half.dll.Temporary", "left over by a killed install");
  // Its own name is missing: the only copy of the file.
  Disk("Maps\\lost.map.Trash", "only copy");

  // The patch.
  patch_["patch.cmd"] =
      "PatchIndex 2\r\nSourceBaseBuildNumber 90\r\nDestBaseBuildNumber 100\r\nTargetVersion 1.0.0.100\r\n"
      "PatchVersion " +
      options_.patchVersion +
      "\r\n"
      "FileVersionEqualTo \"Velmora II.exe\" 1.0.0.90 65535.65535.65535.65535\r\n"
      "SetLauncher \"Velmora II.exe\"\r\n";
  // Appended last, so it follows the version condition. PatchFiles() shows it like the rest of the
  // script.
  if (!options_.sourceVersion.empty()) patch_["patch.cmd"] += "SourceVersion " + options_.sourceVersion + "\r\n";
  // A record reads target, patch file and archive, separated by semicolons; one that starts with
  // D: deletes its target and has no patch file. Names are resolved against the patch files stored
  // below, except p\fresh.dll, which is in the partial archive.
  std::string patchList =
      "data\\unit.txt;p\\unit.bsd;base\r\n"
      "art\\new.dds;p\\new.dds;base\r\n"
      "D:data\\gone.txt;base\r\n"
      "text\\strings.txt;p\\enUS\\strings.bsd;enUS\r\n"
      "Velmora II.exe;p\\exe.bsd;base\r\n"
      "Bin\\game.dll;p\\game.bsd;base\r\n"
      "Bin\\fresh.dll;p\\fresh.dll;base\r\n"
      "Bin\\plain.dll;p\\plain.bsd;base\r\n"
      "Versions\\Base100\\VM2.exe;p\\vm2.bsd;base\r\n"
      "Campaigns\\arden.txt;p\\arden.txt;base\r\n";
  std::string hdfiles =
      "Velmora II.exe;base\r\nBin\\game.dll;base\r\nBin\\fresh.dll;base\r\nBin\\plain.dll;base\r\nVersions\\Base100\\VM2.exe;base\r\n";
  std::string deleteList = "F:Old\r\ngone-disk.txt\r\n";
  if (options_.markupNames) {
    patchList += "data\\" + markup + ".txt;p\\markup.bsd;base\r\n";
    // The subfolder is in the third field, after the archive name: sub.txt with base\Mods\Q"x is
    // expected as the entry Mods\Q"x\sub.txt.
    patchList += "sub.txt;p\\sub.bsd;base\\Mods\\Q\"x\r\n";
    patchList += "Bin\\" + markup + ".dll;p\\markup.dll.bsd;base\r\n";
    hdfiles += "Bin\\" + markup + ".dll;base\r\n";
    deleteList += markup + ".txt\r\n";
  }
  patch_["patch.lst"] = patchList;
  patch_["revert.lst"] = "Versions\\Base100\\VM2.exe;base\r\n";
  patch_["hdfiles.lst"] = hdfiles;
  patch_["optional.lst"] = "Bin\\fresh.dll\r\n";
  // F: marks a folder, which goes with all below it, here Old\x.txt and Old\Deeper\y.txt.
  patch_["delete.lst"] = deleteList;
  patch_["expansion1only.lst"] = "Campaigns\\arden.txt\r\n";
  patch_["Patch.html"] = notes;
  PatchData("p\\unit.bsd", unit1, unit2);
  PatchData("p\\enUS\\strings.bsd", strings1, strings2);
  PatchData("p\\exe.bsd", exe90, exe100);
  PatchData("p\\game.bsd", dll1, dll2);
  PatchData("p\\plain.bsd", dll1, dll2);
  PatchData("p\\vm2.bsd", vm1, vm2);
  if (options_.markupNames) {
    PatchData("p\\markup.bsd", unit1, unit2);
    PatchData("p\\sub.bsd", unit1, unit2);
    PatchData("p\\markup.dll.bsd", dll1, dll2);
  }
  // Data that is no patch is the new file itself.
  patch_["p\\new.dds"] = newArt;
  patch_["p\\arden.txt"] = "a campaign that is not installed";
  // The partial archive carries the rest of the patch data.
  partial_["p\\fresh.dll"] = fresh;

  // Version 2.
  Expected& e = expected_;
  // Both Versions folders keep their program: build 100 gets the patched one and build 90 its old
  // bytes.
  e.disk[kProgram] = exe100;
  e.disk["Bin\\game.dll"] = dll2;
  e.disk["Bin\\kept.dll"] = "kept";
  e.disk["Bin\\plain.dll"] = dll2;
  e.disk["Bin\\fresh.dll"] = fresh;
  e.disk["Versions\\Base100\\VM2.exe"] = vm2;
  e.disk["Versions\\Base90\\VM2.exe"] = vm1;
  e.disk["Patch.html"] = notes;
  e.disk["Maps\\lost.map.Trash"] = "only copy";
  e.diskGone = {"Old", "gone-disk.txt", "Bin\\game.dll.0badf00d.Trash", "Bin\\half.dll.Temporary"};
  // The number is 2 because patch.VM2Archive is already in the Base100 folder.
  const std::string newPatch = "Versions\\Base100\\patch-2.VM2Archive";
  e.entries[newPatch] = {{"data\\unit.txt", unit2}, {"art\\new.dds", newArt}};
  // The language's first patch archive of build 100 is missing: the script
  // warns and writes the second one.
  e.entries["Versions\\Base100\\patch-enUS-2.VM2Archive"] = {{"text\\strings.txt", strings2}};
  // The first was deleted by its D: record, the second belongs to the campaign that isn't
  // installed.
  e.entriesGone[newPatch] = {"data\\gone.txt", "Campaigns\\arden.txt"};
  // The backup follows the disk for the files it held and gains Bin\fresh.dll.
  e.entries["Mods\\Core.VM2Mod\\Backup.TQX"] = {
      {kProgram, exe100}, {"Bin\\game.dll", dll2}, {"Bin\\kept.dll", "kept"}, {"Bin\\fresh.dll", fresh}};
  // Installed archives stay as they were.
  for (const char* archive :
       {"Mods\\Core.VM2Mod\\Base.VM2Data", "Mods\\Core.VM2Mod\\enUS.VM2Data", "Mods\\Core.VM2Mod\\Base.TQX",
        "Versions\\Base90\\Patch.VM2Archive", "Versions\\Base100\\patch.VM2Archive"})
    for (const auto& [name, bytes] : archives_[archive]) e.entries[archive][name] = bytes;
  if (options_.markupNames) {
    e.disk["Bin\\" + markup + ".dll"] = dll2;
    e.diskGone.insert(markup + ".txt");
    e.entries[newPatch]["data\\" + markup + ".txt"] = unit2;
    e.entries[newPatch]["Mods\\Q\"x\\sub.txt"] = unit2;
    e.entries["Mods\\Core.VM2Mod\\Backup.TQX"]["Bin\\" + markup + ".dll"] = dll2;
  }
}

// patchFolder must end in a backslash, because the archive names are appended to it directly.
void Scenario::Write(const ScopedDataRoot& root, const std::string& patchFolder) const {
  auto build = [](const std::map<std::string, std::string>& files) {
    std::vector<TestSupport::Tqx::BuildFile> list;
    for (const auto& [name, bytes] : files) {
      TestSupport::Tqx::BuildFile f;
      f.name = name;
      f.data = bytes;
      list.push_back(f);
    }
    return TestSupport::Tqx::BuildArchive(list);
  };
  for (const auto& [path, bytes] : version1_) WriteHostFile(root.Host(InstallHost() + path), bytes);
  for (const auto& [path, files] : archives_) {
    // The map puts entries in name order and keeps the first of two with the same name.
    std::map<std::string, std::string> sorted(files.begin(), files.end());
    WriteHostFile(root.Host(InstallHost() + ToHostRelative(path)), build(sorted));
  }
  namespace Signing = TestSupport::Signing;
  // The signature is appended to the finished archive, so nothing may change the bytes after this
  // step.
  WriteHostFile(HostPath(root, patchFolder + kPatchArchive),
                Signing::AppendStrong(build(patch_), Signing::OtherStrongKey(), kSignatureText));
  WriteHostFile(HostPath(root, patchFolder + kPartialArchive),
                Signing::AppendStrong(build(partial_), Signing::OtherStrongKey(), kSignatureText));

  namespace Registry = Platform::Registry;
  std::string value;
  // Leaves out the trailing backslash and widens each character to UTF-16 by adding a zero byte,
  // which holds for ASCII alone. The 19 characters of C:\Games\Velmora II become 38 bytes.
  for (char c : std::string(kInstall, std::char_traits<char>::length(kInstall) - 1)) {
    value += c;
    value += '\0';
  }
  // The key is created first, and the value is set only if that succeeded.
  if (Registry::CreateKey(Registry::Hive::LocalMachine, kRegistrySettingsKey) != Registry::kSuccess ||
      Registry::SetValue(Registry::Hive::LocalMachine, kRegistrySettingsKey, "InstallPath", Registry::kTypeString,
                         value.data(), static_cast<uint32_t>(value.size())) != Registry::kSuccess)
    throw std::runtime_error("registry value of the install folder");
}

}  // namespace TestSupport::PatchScenario
