// The uninstall data against the file work it stands on: BM_WriteRecords
// (the records of N installed files written through WriteUninstallRecords
// and a LineWriter into a file) against BM_WriteSameBytes (the same bytes
// written by one LineWriter call), and BM_RewriteFile (UninstallXMLUpdater
// reading an N-record file and writing it anew) against BM_ParseOnly (Expat
// reading that file with no callbacks). The ratios are what formatting,
// escaping and the rewrite's bookkeeping cost on top of writing and parsing.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "Corvane/Sys/File.h"
#include "Engine/InstallerFile.h"
#include "Engine/LineTools.h"
#include "Operations/ConflictManager.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"
#include "Uninstall/UninstallData.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "Uninstall records written and rewritten against writing and parsing the same bytes");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_WriteRecords", "BM_WriteSameBytes"},
                                             {"BM_RewriteFile", "BM_ParseOnly"}};

constexpr const char* kOutput = "C:\\out.xml";

ConflictManager::ChangeMap Files(int n) {
  ConflictManager::ChangeMap files;
  for (int i = 0; i < n; ++i)
    files["C:\\Games\\Velmora\\Data\\file" + std::to_string(i) + " & more.dat"] = &UninstallInfo::Normal();
  return files;
}

void Fresh() {
  Corvane::File::Delete(kOutput);
  InstallerFile file;
  file.Create(kOutput);
  file.Close();
}

std::string Written(int n) {
  Fresh();
  LineWriter writer;
  writer.OpenForAppend(kOutput);
  WriteUninstallRecords(writer, Files(n), {});
  writer.Close();
  std::vector<uint8_t> bytes;
  ReadDiskFile(kOutput, bytes);
  return std::string(bytes.begin(), bytes.end());
}

void BM_WriteRecords(benchmark::State& state) {
  TestSupport::ScopedDataRoot root;
  const ConflictManager::ChangeMap files = Files(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Fresh();
    LineWriter writer;
    writer.OpenForAppend(kOutput);
    if (WriteUninstallRecords(writer, files, {}).IsError()) state.SkipWithError("write");
    writer.Close();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WriteSameBytes(benchmark::State& state) {
  TestSupport::ScopedDataRoot root;
  const std::string bytes = Written(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Fresh();
    LineWriter writer;
    writer.OpenForAppend(kOutput);
    if (writer.Write(bytes).IsError()) state.SkipWithError("write");
    writer.Close();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

std::string OldFile(int n) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"Velmora II\">\r\n" + Written(n) +
         "</uninstall>\r\n";
}

void BM_RewriteFile(benchmark::State& state) {
  TestSupport::ScopedDataRoot root;
  const std::string old = OldFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    UninstallXMLUpdater updater;
    InstallerStatus status = updater.LoadXMLFromMemory(old.data(), old.size());
    Fresh();
    status.Merge(updater.OpenForAppend(kOutput));
    updater.Close(status);
    if (status.IsError()) state.SkipWithError("rewrite");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ParseOnly(benchmark::State& state) {
  TestSupport::ScopedDataRoot root;
  const std::string old = OldFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (XML_Parse(parser, old.data(), static_cast<int>(old.size()), 1) != XML_STATUS_OK) state.SkipWithError("parse");
    XML_ParserFree(parser);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_WriteRecords)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_WriteSameBytes)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_RewriteFile)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_ParseOnly)->Arg(100)->Arg(10000)->UseRealTime();

}  // namespace
