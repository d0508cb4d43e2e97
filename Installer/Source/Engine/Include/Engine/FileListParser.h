#pragma once
// The install script reader: every operation element of
// "InstallerFileList.xml" becomes one FileOperation appended to the
// engine's operation list in document order; block elements create one
// operation at their start tag and usually one at their end tag. Nothing
// runs while parsing; the phases walk the list later.
//
//   InstallerStatus status = LoadInstallScriptFromFile(path, engine.GetOperationList());
//   if (status.IsError()) ...the install does not start...
//
// The operation classes come from OperationFactories by class name. `if`,
// `then`, `else` and `dataset` decide at parse time whether a stretch of the
// script creates anything. Every problem is a status and parsing goes on to
// the end, so the load reports the worst one (the last of equals).

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/OperationList.h"
#include "Engine/XMLParser.h"

// `if`, `then` and `else`: a stack of levels, each taken or not. Every level
// is kept, however deep the nesting.
class ComparisonParser {
 public:
  // Evaluates the condition attributes left to right from false and pushes
  // the level; on ERROR nothing is pushed.
  InstallerStatus BeginIf(const XML_Char** attributes);
  InstallerStatus EndIf();
  // Start and end of `else`: inverts the innermost level (at the outermost
  // level an `else` skips its own body).
  InstallerStatus FlipElse();
  // True while any enclosing level is not taken.
  bool IsSkipping() const { return notTaken_ > 0; }
  size_t GetDepth() const { return levels_.size(); }

 private:
  // Innermost last; true means not taken. Levels past the front read as
  // taken, like the high bits of an unbounded word.
  std::vector<bool> levels_;
  size_t notTaken_ = 0;
};

// `dataset`: the names of the open dataset elements. No named dataset is
// ever selected, so nothing inside one is created.
class DatasetParser {
 public:
  InstallerStatus BeginDataset(const XML_Char** attributes);
  // Removes only what the matching start added.
  InstallerStatus EndDataset();
  bool IsActive() const { return active_; }
  const std::vector<std::string>& GetNames() const { return names_; }

 private:
  // Whether the open datasets' content is wanted: never, for a named one.
  static bool IsSelected(const std::vector<std::string>& names) { return names.empty(); }

  std::vector<std::string> names_;
  // One entry per open dataset element: the names its start added.
  std::vector<size_t> added_;
  bool active_ = true;
};

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser {
 public:
  // Appends to the list, which it does not own.
  explicit FileListParser(OperationList& operations);
  ~FileListParser() override;

  InstallerStatus Begin() override;
  InstallerStatus StartElement(const XML_Char* name, const XML_Char** attributes) override;
  InstallerStatus CharacterData(const XML_Char* text, int length) override;
  InstallerStatus EndElement(const XML_Char* name) override;
  InstallerStatus End() override;

  // One operation of the named class with the attributes, unless the
  // conditions or datasets skip it.
  InstallerStatus CreateOp(std::string_view className, const XML_Char** attributes);

  // The handlers of the element tables; each reads the current element's
  // attributes.
  InstallerStatus StartInstall();
  InstallerStatus EndInstall();
  InstallerStatus CreateSymbol();
  InstallerStatus ReuseArchive();
  InstallerStatus SynthesizeCopyOp();
  InstallerStatus SynthesizeMoveOp();
  const XML_Char** CurrentAttributes() const { return attributes_; }

 private:
  bool IsCreating() const { return !IsSkipping() && IsActive(); }

  OperationList& operations_;
  const XML_Char** attributes_ = nullptr;
};

// Both drop the symbols an earlier script made (the Symbols table goes back
// to its loaded values) and parse into the list.
InstallerStatus LoadInstallScriptFromArchive(uint32_t archive, std::string_view name, OperationList& operations);
InstallerStatus LoadInstallScriptFromFile(std::string_view path, OperationList& operations);
InstallerStatus LoadInstallScriptFromMemory(const void* bytes, size_t length, OperationList& operations);
