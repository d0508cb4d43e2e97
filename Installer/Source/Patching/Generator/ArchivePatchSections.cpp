// The part of the generated script that rebuilds the product's patch
// archives: per plan code one repack target, filled with delete markers,
// files migrated from installed archives the patch replaces, copy patches
// and patches applied to files of installed archives. Every record written
// leaves the map, so no later section writes it again.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/TextUtil.h"
#include "Generator/GeneratorText.h"
#include "Patching/ProductLayout.h"
#include "Patching/ScriptGenerator.h"

using namespace GeneratorText;

namespace {

std::string Attr(std::string_view text) { return XmlEscape(text); }

// The question mark follows the number directly: 1200 becomes "1200?".
std::string Estimate(uint32_t size) { return std::to_string(size) + "?"; }

// The first four characters of the record's code equal the language.
bool IsOfLanguage(const PatchFileRecord& record, std::string_view language) { return record.code.View() == language; }

// Removes any run of slashes of either kind, so "Patch\/" becomes "Patch"; a text of slashes alone
// becomes empty.
std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  return text;
}

}  // namespace

// Works through the plan codes one at a time, and for each writes delete markers, migrated files,
// copy patches and applied patches in that order. Each step erases what it wrote, so the next sees
// only the rest. Records that stay on disk, belong to another code or have no archive name are
// left in the map for the caller.
InstallerStatus WriteArchivePatchSections(LineWriter& writer, std::string_view installPath,
                                          const InstalledCodes& planCodes, const PatchSettings& settings,
                                          PatchFileMap& map) {
  Lines out(writer);
  out("");
  out(kRule4);
  out("    <!-- Update patch.TQX archives -->");
  out(kRule4);
  for (size_t slot = 0; slot < kPlanSlots; ++slot) {
    if (map.empty()) break;
    const std::string language(planCodes.slots[slot].View());
    // The codes fill the slots from the front, so the first empty one ends the plan.
    if (language.empty()) break;
    // Skipping here avoids writing a repack element with nothing in it.
    if (!HasArchiveRecordForCode(map, language)) continue;
    const bool base = EqualsIgnoringCase(language, "base");
    const char* archiveName = GetPatchArchiveName(base, settings.patchIndex, language, settings.destBaseBuild);
    if (!archiveName || !*archiveName) continue;
    // Copied because the same function is called again below for the previous patch; the name then
    // does not depend on how long the returned pointer stays valid.
    const std::string archive = archiveName;

    out("");
    out("    <!-- ====================================== -->");
    out("    <!-- Write patches to " + CommentText(archive) + " -->");
    out("    <!-- ====================================== -->");
    out("    <repack_into type=\"tqx\" options=\"type_and_creator/D!tqDNM!\" conflict=\"replace\" container=\"" +
        Attr(archive) + "\">");

    // Patch index 0 has no predecessor to look for. For higher ones a missing previous archive
    // only adds a warning; the new archive is still written.
    if (settings.patchIndex > 0) {
      const char* previous = GetPatchArchiveName(base, settings.patchIndex - 1, language, settings.destBaseBuild);
      // Joined without a separator, so installPath must end in one.
      const std::string previousPath = std::string(installPath) + (previous ? previous : "");
      if (previous && !Corvane::File::IsFile(previousPath.c_str()))
        out("     <warn message=\"The patch file being installed, &quot;" + Attr(FileNamePart(archive)) +
            ",&quot; will be ignored by the game because &quot;" + Attr(FileNamePart(previous)) +
            "&quot; does not exist.\" />");
    }

    out("     <!-- write delete markers -->");
    // The loop header has no increment because erase already returns the next entry; advancing as
    // well would skip a record.
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.deleted && IsOfLanguage(it->second, language)) {
        out("     <repack type=\"deletemarker\" to=\"" + Attr(it->first) + "\" size=\"0\" />");
        it = map.erase(it);
      } else {
        ++it;
      }
    }

    out("     <!-- migrate previous files -->");
    std::string last = "<none>";
    bool migrated = false;
    {
      // One pass per source archive, in the order each one's first file comes.
      std::vector<std::pair<std::string_view, std::vector<PatchFileMap::iterator>>> passes;
      // Only iterators are collected here and nothing is erased yet. They remain valid while other
      // entries are erased later, which the map type has to guarantee, as std::map does.
      for (auto it = map.begin(); it != map.end(); ++it) {
        const PatchFileRecord& r = it->second;
        if (!r.carriedOver || !IsOfLanguage(r, language)) continue;
        // Records without a source archive share one pass under the empty name.
        const std::string_view name = r.sourceArchiveName ? r.sourceArchiveName : "";
        auto pass = std::find_if(passes.begin(), passes.end(), [&](const auto& p) { return p.first == name; });
        if (pass == passes.end()) pass = passes.insert(passes.end(), {name, {}});
        pass->second.push_back(it);
      }
      for (const auto& [name, records] : passes) {
        out("     <archive origin=\"target\" channel=\"0\" path=\"" + Attr(name) + "\">");
        for (PatchFileMap::iterator it : records) {
          std::string text;
          if (MakeProgressText(last, Extension(it->first), archive, text, true))
            out("     <progress message=\"" + text + "\" />");
          out("      <repack type=\"tqxcopy\" input0=\"" + Attr(it->first) + "\" size=\"" + Estimate(it->second.size) +
              "\" />");
          migrated = true;
          // Comes last because the lines above still read the key and size from this entry.
          map.erase(it);
        }
        out("     </archive>");
      }
    }
    // Output errors are checked once per block, not per line, and end the work before the next
    // block begins.
    if (migrated && out.Failed()) return out.Status();

    out("     <!-- ========== apply patches ========== -->");
    last = "<none>";
    PatchFileMap copyPatches;
    // Sorted by archive name, so each source archive is opened once and all its patches are
    // written inside that element.
    std::map<std::string, std::vector<PatchFileMap::iterator>> sources;
    for (auto it = map.begin(); it != map.end();) {
      const PatchFileRecord& r = it->second;
      // Files kept on disk do not go into an archive, so they stay in the map for later sections.
      if (!IsOfLanguage(r, language) || r.onDisk) {
        ++it;
        continue;
      }
      // Without a source archive there is nothing to patch against, so the record moves to the
      // copy patches and leaves the map at once.
      if (!r.sourceArchiveName) {
        copyPatches.insert(*it);
        it = map.erase(it);
      } else {
        sources[r.sourceArchiveName].push_back(it);
        ++it;
      }
    }

    out("     <!-- apply copypatches -->");
    bool wrote = false;
    for (auto& [path, record] : copyPatches) {
      std::string text;
      if (MakeProgressText(last, Extension(path), archive, text, false))
        out("     <progress message=\"" + text + "\" />");
      record.patchFileName = PrefixBundleFolder(record.patchFileName);
      out("     <repack type=\"copypatch\" input0_channel1=\"" + Attr(record.patchFileName) + "\" to=\"" + Attr(path) +
          "\" size=\"" + Estimate(record.size) + "\" />");
      wrote = true;
    }
    copyPatches.clear();
    if (wrote && out.Failed()) return out.Status();

    for (const auto& [source, records] : sources) {
      bool first = true;
      bool views = false;
      for (PatchFileMap::iterator it : records) {
        PatchFileRecord& r = it->second;
        if (first) {
          first = false;
          // The first record decides for the whole group, and its subfolder becomes the view of
          // all four extra archives. Patch index 0 never gets them.
          views = !r.subfolder.empty() && settings.patchIndex > 0;
          out("     <!-- apply patches to data from " + CommentText(source) + " -->");
          out("     <archive origin=\"target\" channel=\"0\" path=\"" + Attr(source) + "\">");
          if (views) {
            // The subfolder goes into an attribute: escaped like every other text.
            const std::string view = " view=\"" + Attr(r.subfolder) + "\"";
            const std::string patterns[4] = {"Versions\\Base$\\Patch.VM2Archive", "Versions\\Base$\\Patch-2.VM2Archive",
                                             "Versions\\Base$\\Patch-3.VM2Archive",
                                             "Versions\\Base$\\Patch-4.VM2Archive"};
            // These elements are opened inside one another and inside the source archive, so all
            // five enclose the patches that follow.
            for (const std::string& pattern : patterns)
              out("     <archive origin=\"target\" channel=\"0\" path=\"" +
                  Attr(TrimTrailingSlashes(ExpandArchivePattern(pattern, language, settings.destBaseBuild))) + "\"" +
                  view + " optional=\"1\">");
          }
        }
        std::string text;
        if (MakeProgressText(last, Extension(it->first), archive, text, false))
          out("      <progress message=\"" + text + "\" />");
        // Changes the record in the map itself. The record is erased at the end of this same
        // round, so the folder is not prefixed twice.
        r.patchFileName = PrefixBundleFolder(r.patchFileName);
        // A record found by its key reads its input under that key, others under targetName; the
        // output goes to the key in both cases. This is a reference into the entry, so it must be
        // used before the erase.
        const std::string& input = r.foundByKey ? it->first : r.targetName;
        out("      <repack type=\"patch\" input0=\"" + Attr(input) + "\" input1=\"" + Attr(r.patchFileName) +
            "\" to=\"" + Attr(it->first) + "\" size=\"" + Estimate(r.size) + "\" />");
        wrote = true;
        map.erase(it);
      }
      if (wrote && out.Failed()) return out.Status();
      if (!first) {
        out("     </archive>");
        // Closes the four extra archives after the one above, five in all. The count has to match
        // the number of patterns opened.
        if (views)
          for (int i = 0; i < 4; ++i) out("     </archive>");
      }
    }
    out("    </repack_into>");
  }
  return out.Status();
}
