/*
 * Turns an XML install script into a list of file operations. Tags are looked up by element name
 * in one of two tables, for start and end tags, both built from a single vocabulary, and most
 * handlers create an operation through the factory registered for a class name. The handlers read
 * the attributes of the current element from a member that is set only while a tag is dispatched.
 * Skipped stretches create no operations, but `if`, `else` and `dataset` tags are still followed
 * there so that the nesting stays balanced. Deprecated elements are rewritten as a sequence of
 * current operations.
 */
#include "Engine/FileListParser.h"

#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Tessel/GrFile.h"

namespace {

using Handler = AttributeParser<FileListParser>::Setter;

// The attribute list of an end tag and of the parser's own operations.
const XML_Char** NoAttributes() {
  // Static, so that the pointer stays valid after the return. The list consists of the terminating
  // null alone.
  static const XML_Char* none[] = {nullptr};
  return none;
}

// An attribute list built by the parser itself: name, value, ..., null.
class Attributes {
 public:
  // The name is kept as a bare pointer and must outlive this object, which the string literals
  // passed in this code do. The value is owned.
  Attributes& Add(const char* name, std::string value) {
    names_.push_back(name);
    values_.push_back(std::move(value));
    return *this;
  }
  // Only when the value is not empty.
  Attributes& AddIfSet(const char* name, std::string value) { return value.empty() ? *this : Add(name, value); }
  const XML_Char** List() {
    // Rebuilt on each call, because adding to values_ may move the strings that earlier c_str()
    // pointers refer to. The returned list is therefore good only until the next Add or List call,
    // and no longer than this object lives. After Add("type", "file") it reads "type", "file",
    // null.
    list_.clear();
    for (size_t i = 0; i < names_.size(); ++i) {
      list_.push_back(names_[i]);
      list_.push_back(values_[i].c_str());
    }
    list_.push_back(nullptr);
    return list_.data();
  }

 private:
  std::vector<const char*> names_;
  std::vector<std::string> values_;
  std::vector<const XML_Char*> list_;
};

// Captures just the class name pointer, so the name must last as long as the tables do. The
// attributes are fetched when the tag is dispatched, not when the handler is made.
Handler Op(const char* className) {
  return [className](FileListParser& p, const char*) { return p.CreateOp(className, p.CurrentAttributes()); };
}
Handler EndOp(const char* className) {
  return [className](FileListParser& p, const char*) { return p.CreateOp(className, NoAttributes()); };
}
// Fills the side of an element that has no effect. The entry is still needed, since a name missing
// from a table is reported as an error.
InstallerStatus Nothing(FileListParser&, const char*) { return InstallerStatus::Success(); }

// Element name, what its start tag does, what its end tag does.
struct Element {
  const char* name;
  Handler start;
  Handler end;
};

const std::vector<Element>& Vocabulary() {
  // Both lookup tables are built from this list, so a new element needs one entry with a handler
  // for each tag. `install` opens its single pass by itself, while `multipass_install` leaves that
  // to the `pass` elements inside it. `then` does nothing on either side because its body already
  // runs under the level of the `if`. `else` has the same handler on both sides because flipping
  // twice restores the level.
  static const std::vector<Element>* elements = new std::vector<Element>{
      {"install", [](FileListParser& p, const char*) { return p.StartInstall(); },
       [](FileListParser& p, const char*) { return p.EndInstall(); }},
      {"multipass_install", Op("BeginInstall"), EndOp("FinishInstall")},
      {"pass", Op("OpenPass"), Nothing},
      {"source", Op("OpenSourcePath"), EndOp("CloseSourcePath")},
      {"target", Op("OpenTargetPath"), EndOp("CloseTargetPath")},
      {"base", Op("OpenBasePath"), EndOp("CloseBasePath")},
      {"nonfatal", Op("BeginNonfatal"), EndOp("EndNonfatal")},
      {"disc", Op("RequestCD"), EndOp("CloseCD")},
      {"archive", Op("OpenArchive"), EndOp("CloseArchive")},
      {"repack_into", Op("OpenRepackTarget"), EndOp("CloseRepackTarget")},
      {"repack", Op("Repack"), Nothing},
      {"delete", Op("DeleteFile"), Nothing},
      {"create_uninstall_data", Op("CreateUninstallData"), Nothing},
      {"update_uninstall_data", Op("UpdateUninstallData"), Nothing},
      {"create_shortcut", Op("CreateShortcut"), Nothing},
      {"registry_key", Op("CreateRegistryKey"), Nothing},
      {"remove_registry_key", Op("RemoveRegistryKey"), Nothing},
      {"install_directx", Op("InstallDirectX"), Nothing},
      {"add_remove_programs", Op("CreateAddRemoveProgramsEntry"), Nothing},
      {"update_add_remove_programs_version", Op("UpdateAddRemoveProgramsVersion"), Nothing},
      {"must_exist", Op("MustExist"), Nothing},
      {"create_folder", Op("CreateFolder"), Nothing},
      {"flunk", Op("Flunk"), Nothing},
      {"warn", Op("Warn"), Nothing},
      {"log", Op("Installer::Log"), Nothing},
      {"progress", Op("ProgressMessage"), Nothing},
      {"launch_on_shutdown", Op("LaunchOnShutdown"), Nothing},
      {"pad_install_size", Op("PadInstallSize"), Nothing},
      {"register_games_explorer", Op("RegisterInGamesExplorer"), Nothing},
      {"play_task", Op("GamesExplorerPlayTask"), Nothing},
      {"support_task", Op("GamesExplorerSupportTask"), Nothing},
      {"windows_firewall_add_app", Op("WindowsFirewallAddApp"), Nothing},
      {"register_file_association", Op("RegisterFileAssociation"), Nothing},
      {"replace", [](FileListParser& p, const char*) { return p.CreateSymbol(); }, Nothing},
      {"reuse_archive", [](FileListParser& p, const char*) { return p.ReuseArchive(); }, Nothing},
      {"copy", [](FileListParser& p, const char*) { return p.SynthesizeCopyOp(); }, Nothing},
      {"extract", [](FileListParser& p, const char*) { return p.SynthesizeCopyOp(); }, Nothing},
      {"move", [](FileListParser& p, const char*) { return p.SynthesizeMoveOp(); }, Nothing},
      {"if", [](FileListParser& p, const char*) { return p.BeginIf(p.CurrentAttributes()); },
       [](FileListParser& p, const char*) { return p.EndIf(); }},
      {"then", Nothing, Nothing},
      {"else", [](FileListParser& p, const char*) { return p.FlipElse(); },
       [](FileListParser& p, const char*) { return p.FlipElse(); }},
      {"dataset", [](FileListParser& p, const char*) { return p.BeginDataset(p.CurrentAttributes()); },
       [](FileListParser& p, const char*) { return p.EndDataset(); }},
  };
  return *elements;
}

const AttributeParser<FileListParser>& StartTable() {
  // Reuses the attribute parser as a map from element name to handler. The value handed to the
  // handlers is an empty text that they ignore.
  static const AttributeParser<FileListParser>* table = [] {
    std::vector<AttributeParser<FileListParser>::Pair> pairs;
    for (const Element& e : Vocabulary()) pairs.push_back({e.name, e.start});
    return new AttributeParser<FileListParser>(pairs);
  }();
  return *table;
}

const AttributeParser<FileListParser>& EndTable() {
  static const AttributeParser<FileListParser>* table = [] {
    std::vector<AttributeParser<FileListParser>::Pair> pairs;
    for (const Element& e : Vocabulary()) pairs.push_back({e.name, e.end});
    return new AttributeParser<FileListParser>(pairs);
  }();
  return *table;
}

// The attributes of `replace`, `reuse_archive`, `copy` and `move`, as read.
struct SymbolValues {
  std::string symbol;
  // Also receives the `path` of `reuse_archive`, which leaves the symbol empty.
  std::string with;
};

struct CopyValues {
  std::string from;
  std::string to;
  std::string size;
  std::string typeAndCreator;
  std::string conflict;
  std::string uninstall;
  // Kept as text because `move` both passes it on to DeleteFile and reads it as a number.
  std::string optional;
};

std::string Expanded(const char* value) { return Symbols::Instance().Expand(value ? value : ""); }

// Reads a deprecated element's attributes; the first unknown name is
// returned through `unknown`.
bool ReadCopyAttributes(const XML_Char** attributes, bool move, CopyValues& values, std::string& unknown) {
  // Names and values alternate, so the index moves by two and a null name ends the list. Only
  // `from` and `to` are common to both forms: `size` on a `move` or `optional` on a `copy` counts
  // as unknown. Values are expanded as they are read, and those read before an unknown name stay
  // filled in.
  for (size_t i = 0; attributes && attributes[i]; i += 2) {
    const std::string_view name = attributes[i];
    const char* value = attributes[i + 1];
    if (name == "from" || (!move && name == "input0"))
      values.from = Expanded(value);
    else if (name == "to")
      values.to = Expanded(value);
    else if (!move && name == "size")
      values.size = Expanded(value);
    else if (!move && name == "type_and_creator")
      values.typeAndCreator = Expanded(value);
    else if (!move && name == "conflict")
      values.conflict = Expanded(value);
    else if (!move && name == "uninstall")
      values.uninstall = Expanded(value);
    else if (move && name == "optional")
      values.optional = Expanded(value);
    else {
      unknown = std::string(name);
      return false;
    }
  }
  return true;
}

}  // namespace

// Only a reference is kept, so the list must outlive the parser.
FileListParser::FileListParser(OperationList& operations) : operations_(operations) {}
FileListParser::~FileListParser() = default;

InstallerStatus FileListParser::Begin() { return InstallerStatus::Success(); }
// Text between the tags is accepted and dropped, since a script carries its data in element names
// and attributes.
InstallerStatus FileListParser::CharacterData(const XML_Char*, int) { return InstallerStatus::Success(); }
InstallerStatus FileListParser::End() { return InstallerStatus::Success(); }

InstallerStatus FileListParser::StartElement(const XML_Char* name, const XML_Char** attributes) {
  // Expat's attribute list is valid only during the callback, so the member is cleared again once
  // the handler has run.
  attributes_ = attributes ? attributes : NoAttributes();
  InstallerStatus status = StartTable().Parse(*this, name, "");
  attributes_ = nullptr;
  return status;
}

InstallerStatus FileListParser::EndElement(const XML_Char* name) {
  // An end tag has no attributes, so a handler that asks for the current ones gets an empty list
  // instead of null.
  attributes_ = NoAttributes();
  InstallerStatus status = EndTable().Parse(*this, name, "");
  attributes_ = nullptr;
  return status;
}

InstallerStatus FileListParser::CreateOp(std::string_view className, const XML_Char** attributes) {
  // Checked before the class is looked up, so a class without a factory goes unreported inside a
  // skipped stretch.
  if (!IsCreating()) return InstallerStatus::Success();
  const OperationFactory factory = OperationFactories::Instance().Find(className);
  if (!factory)
    return InstallerStatus::Error(
        StringPrintf("There is no operation class \"%s\". (FileListParser::CreateOp)", className));
  FileOperation* operation = nullptr;
  InstallerStatus status = factory(operation, attributes ? attributes : NoAttributes());
  // The operation and the status are judged separately. An operation that arrives together with a
  // warning or an error is still appended, and that status is returned. If none arrives and the
  // status is below a warning, a general error with the line number takes its place, so that an
  // element cannot vanish without a report.
  if (operation) {
    operations_.Append(operation);
  } else if (status.GetSeverity() < InstallerStatus::kWarning) {
    status = LocalizedError("Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)",
                            GetCurrentLine());
  }
  return status;
}

InstallerStatus FileListParser::StartInstall() {
  InstallerStatus status;
  // Both operations receive the attributes of the `install` tag. The second is attempted even when
  // the first fails, and the two results are merged.
  status.Merge(CreateOp("BeginInstall", attributes_));
  status.Merge(CreateOp("OpenPass", attributes_));
  return status;
}

InstallerStatus FileListParser::EndInstall() {
  InstallerStatus status;
  // The uninstall step exists only under the Win32 condition, and FinishInstall follows in either
  // case. Operations are appended in call order, so the target path must be opened before the
  // Uninstall.xml operation and closed after it.
  if (Conditions::Instance().IsSet("Win32")) {
    Attributes uninstallFolder;
    uninstallFolder.Add("location", "uninstall");
    status.Merge(CreateOp("OpenTargetPath", uninstallFolder.List()));
    Attributes file;
    file.Add("path", "Uninstall.xml");
    // The choice between updating and creating is made here, while the script is read, and not
    // when the operation runs.
    const bool update = InstallerProductData::Instance().IsDefined("BaseUninstallRegistryKey");
    status.Merge(CreateOp(update ? "UpdateUninstallData" : "CreateUninstallData", file.List()));
    status.Merge(CreateOp("CloseTargetPath", NoAttributes()));
  }
  status.Merge(CreateOp("FinishInstall", NoAttributes()));
  return status;
}

InstallerStatus FileListParser::CreateSymbol() {
  if (!IsCreating()) return InstallerStatus::Success();
  static const AttributeParser<SymbolValues> table({
      {"symbol", [](SymbolValues& v, const char* text) { return v.symbol = text, InstallerStatus::Success(); }},
      {"with", [](SymbolValues& v, const char* text) { return v.with = text, InstallerStatus::Success(); }},
  });
  SymbolValues values;
  InstallerStatus status = table.ParseAttributes(values, attributes_);
  if (status.IsError()) return status;
  if (values.symbol.empty())
    return LocalizedError("A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)\n");
  // Takes effect while the script is still being read, so elements further down see the new symbol
  // and earlier ones do not. Both values are stored as written, without expansion at this point.
  Symbols::Instance().Set(values.symbol, values.with);
  return status;
}

InstallerStatus FileListParser::ReuseArchive() {
  if (!IsCreating()) return InstallerStatus::Success();
  static const AttributeParser<SymbolValues> table({
      {"path", [](SymbolValues& v, const char* text) { return v.with = text, InstallerStatus::Success(); }},
  });
  SymbolValues values;
  InstallerStatus status = table.ParseAttributes(values, attributes_);
  if (status.IsError()) return status;
  if (values.with.empty())
    return LocalizedError(
        "A reuse archive tag is missing its path. {ContactTechSupport} (FileListParser::ReuseArchive)\n");
  // Only the install path is expanded; the `path` attribute is appended as written. When the
  // archive opens, its handle goes to the installer state and is not closed here.
  const std::string path = EnsureTrailingChar(Symbols::Instance().Expand("{OriginalInstallPath}"), '\\') + values.with;
  InstallerState& state = InstallerState::Instance();
  const uint32_t priority = state.NextSequence() + 5;
  uint32_t archive = 0;
  // An archive that is not there is simply not reused.
  if (GrFileOpenArchive(path.c_str(), static_cast<int32_t>(priority), 0, &archive) && archive != 0)
    state.AddReusedArchive(archive);
  return status;
}

InstallerStatus FileListParser::SynthesizeCopyOp() {
  // Made first so that the deprecation is reported even for an element in a skipped stretch. The
  // results of the operations are merged into this warning.
  InstallerStatus result = LocalizedWarning(
      "The <copy> and <extract> tags are deprecated. (Used on line %d of the installer file list.) "
      "{ContactTechSupport} (FileListParser::SynthesizeCopyOp)",
      static_cast<int32_t>(GetCurrentLine()));
  if (!IsCreating()) return result;
  CopyValues values;
  std::string unknown;
  // Tested before the first operation is created, so an unknown attribute leaves the operation
  // list unchanged. The error then replaces the deprecation warning.
  if (!ReadCopyAttributes(attributes_, false, values, unknown))
    return LocalizedError("Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeCopyOp)",
                          unknown);
  // The attributes are split over two operations, and empty ones are left out. For example,
  // from='a' to='b' size='5' conflict='skip' becomes OpenRepackTarget with type=file and
  // conflict=skip, then Repack with input0=a, to=b and size=5, then CloseRepackTarget. A
  // `type_and_creator` value moves into `options` behind a fixed prefix.
  Attributes target;
  target.Add("type", "file")
      .AddIfSet("conflict", values.conflict)
      .AddIfSet("uninstall", values.uninstall)
      .AddIfSet("options", values.typeAndCreator.empty() ? std::string() : "type_and_creator/" + values.typeAndCreator);
  Attributes repack;
  repack.AddIfSet("input0", values.from).AddIfSet("to", values.to).AddIfSet("size", values.size);
  result.Merge(CreateOp("OpenRepackTarget", target.List()));
  result.Merge(CreateOp("Repack", repack.List()));
  result.Merge(CreateOp("CloseRepackTarget", NoAttributes()));
  return result;
}

InstallerStatus FileListParser::SynthesizeMoveOp() {
  InstallerStatus result = LocalizedWarning(
      "The <move> tag is deprecated. (Used on line %d of the installer file list.) {ContactTechSupport} "
      "(FileListParser::SynthesizeMoveOp)",
      static_cast<int32_t>(GetCurrentLine()));
  if (!IsCreating()) return result;
  CopyValues values;
  std::string unknown;
  if (!ReadCopyAttributes(attributes_, true, values, unknown))
    return LocalizedError("Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                          unknown);
  // Read by the same rule as other number attributes: "1" or "-1" turns it on, while "0", "abc" or
  // a missing attribute leaves it off.
  const bool optional = ParseAttributeNumber(values.optional) != 0;
  Attributes deletion;
  deletion.Add("type", "file")
      .AddIfSet("path", values.from)
      .AddIfSet("optional", values.optional)
      .Add("__use_source_path__", "1");
  Attributes target;
  target.Add("type", "file");
  Attributes repack;
  repack.AddIfSet("input0", values.from).AddIfSet("to", values.to).Add("size", "1?");
  // With optional='1' the sequence is DeleteFile, OpenRepackTarget, BeginNonfatal, Repack,
  // EndNonfatal, CloseRepackTarget. Without it the nonfatal pair is left out. The pair encloses
  // the Repack alone, so opening and closing the target stay outside it.
  result.Merge(CreateOp("DeleteFile", deletion.List()));
  result.Merge(CreateOp("OpenRepackTarget", target.List()));
  if (optional) result.Merge(CreateOp("BeginNonfatal", NoAttributes()));
  result.Merge(CreateOp("Repack", repack.List()));
  if (optional) result.Merge(CreateOp("EndNonfatal", NoAttributes()));
  result.Merge(CreateOp("CloseRepackTarget", NoAttributes()));
  return result;
}

namespace {

template <class Load>
InstallerStatus LoadScript(OperationList& operations, Load load) {
  // Symbols are restored before the first tag is read, because `replace` elements change the
  // shared table during parsing. The parser lives only for this one load. The operations stay in
  // the caller's list, which is not emptied here, neither beforehand nor when the load fails.
  Symbols::Instance().RestoreLoaded();
  FileListParser parser(operations);
  return load(parser);
}

}  // namespace

InstallerStatus LoadInstallScriptFromArchive(uint32_t archive, std::string_view name, OperationList& operations) {
  // The lambda is called before this function returns, so capturing the arguments by reference is
  // enough.
  return LoadScript(operations, [&](FileListParser& p) { return p.LoadXMLFromArchive(archive, name); });
}

InstallerStatus LoadInstallScriptFromFile(std::string_view path, OperationList& operations) {
  return LoadScript(operations, [&](FileListParser& p) { return p.LoadXMLFromFile(path); });
}

InstallerStatus LoadInstallScriptFromMemory(const void* bytes, size_t length, OperationList& operations) {
  return LoadScript(operations, [&](FileListParser& p) { return p.LoadXMLFromMemory(bytes, length); });
}
