/*
 * Gives each test its own temporary drive root and a small table of English texts, so that
 * expected errors can be compared word for word. SetUp empties the shared localization table and
 * fills it, and TearDown empties it again. The helpers reach the same files from the host side,
 * past the wrappers under test, with paths relative to the drive root.
 */
#pragma once
// Shared set-up of the wrapper tests: a fresh drive C: and readable
// localized texts for every failure the wrappers report.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Engine/SymbolTable.h"
#include "TestSupport/TempDir.h"

class WrapperTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallerLocalization& table = InstallerLocalization::Instance();
    table.Clear();
    // Each pair is a lookup key and its text. The placeholders must fit the arguments a wrapper
    // passes, in number, type and order; ErrorWriting%s, for one, takes a path and then a volume
    // root.
    const char* const texts[][2] = {
        {"ContactTechSupport", "Call support."},
        {"CouldntOpenFile", "No file is open."},
        {"CouldntOpenFile%s", "Could not open %s."},
        {"File%sAlreadyOpenedAs%s", "%s: already open as %s."},
        {"CouldntCreateFile%s", "Could not create %s."},
        {"Error%dCreating%sWith%dBytes", "Error %d sizing %s to %d bytes."},
        {"Error%dGettingSizeOf%s", "Error %d getting the size of %s."},
        {"File%sIsOver4GB", "%s is 4 GB or more."},
        {"MediaError%dReading%sonDisk%s", "Media error %d reading %s on %s."},
        {"MediaError%dReading%sin%sonDisk%s", "Media error %d reading %s in %s on %s."},
        {"ErrorWriting%s", "Error writing %s on %s."},
        {"Error%dClosing%s", "Error %d closing %s."},
        {"Error%dOpening%s", "Error %d opening %s."},
        {"Error%dOpening%sInArchive%s", "Error %d opening %s in %s."},
        {"ErrorReading%s", "Error reading %s."},
        {"Error%dReading%s", "Error %d reading %s."},
    };
    for (const auto& t : texts) table.SetLoaded(t[0], t[1]);
  }
  // The table is a process-wide instance, so texts left here would leak into tests that do not use
  // this fixture.
  void TearDown() override { InstallerLocalization::Instance().Clear(); }

  // Writes a host file under C:\ and returns its path in Windows form.
  std::string Write(const std::string& relative, const std::string& contents) {
    TestSupport::WriteHostFile(root_.Host(relative), contents);
    return "C:\\" + relative;
  }
  std::string Host(const std::string& relative) const { return root_.Host(relative); }
  std::string ReadBack(const std::string& relative) const { return TestSupport::ReadHostFile(root_.Host(relative)); }
  void MakeReadOnly(const std::string& relative) { ASSERT_EQ(chmod(root_.Host(relative).c_str(), 0444), 0); }

  TestSupport::ScopedDataRoot root_;
};
