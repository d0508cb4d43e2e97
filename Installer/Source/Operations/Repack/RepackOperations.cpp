/*
 * Carries out the repack blocks of the install script. The opening operation makes a target and
 * stores it in the installer state, the repack operations after it fetch it from there, and the
 * closing operation releases it. This is repeated with a new target in each phase from the disk
 * space calculation to postflight, so nothing kept in a target lasts into the next phase.
 * Attributes are parsed into fields first, Validate fills in the defaults, and Execute hands
 * inputs, output and context to the converter.
 */
#include "Repack/RepackOperations.h"

#include <cctype>
#include <unordered_map>

#include "Engine/AttributeParser.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"
#include "Repack/RepackTarget.h"

namespace {

// Null both when no target is current and when the state holds an object of another type, so
// callers have to test the result.
RepackTarget* CurrentTarget() { return dynamic_cast<RepackTarget*>(InstallerState::Instance().GetRepackTarget()); }

// Which `repack_into` blocks of the engine's list open inside another one:
// worked out once per list walk, for every block at once.
bool IsNestedInEngineList(const OpenRepackTarget* block) {
  static const OperationList* cachedList = nullptr;
  static size_t cachedSize = 0;
  static std::unordered_map<const FileOperation*, bool> nested;
  const OperationList& list = InstallerEngine::Instance().GetOperationList();
  auto found = nested.find(block);
  // The walk is repeated when the list has another address or size, or when the block is not in
  // the map; otherwise the stored answer is used.
  if (cachedList != &list || cachedSize != list.Size() || found == nested.end()) {
    nested.clear();
    cachedList = &list;
    cachedSize = list.Size();
    int32_t depth = 0;
    for (size_t i = 0; i < list.Size(); ++i) {
      const FileOperation* op = list.At(i);
      if (dynamic_cast<const OpenRepackTarget*>(op)) {
        // Depth is read before it is raised. For open A, open B, close, close, open C it is 0, 1
        // and 0 at the three opens, so only B is nested. A close without an open is skipped, which
        // keeps depth from going negative.
        nested[op] = depth > 0;
        ++depth;
      } else if (dynamic_cast<const CloseRepackTarget*>(op) && depth > 0) {
        --depth;
      }
    }
    found = nested.find(block);
  }
  // A block that is not in the engine's list counts as not nested; for such a block only the
  // nested_ flag can say otherwise.
  return found != nested.end() && found->second;
}

// Skips leading white space and stops at the first character that is no digit, so "1500?" gives
// 1500 and a text without digits gives 0.
uint32_t ParseUnsignedDecimal(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  uint32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = value * 10 + static_cast<uint32_t>(text[at] - '0');
  return value;
}

// Returns -1 for a character that is no hex digit, which no real digit value can equal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// --- OpenRepackTarget --------------------------------------------------------------

InstallerStatus OpenRepackTarget::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<OpenRepackTarget> kParser({
      {"type", &OpenRepackTarget::SetRepackType},
      {"container", [](OpenRepackTarget& op, const char* v) { return SetTextAttribute(op.container_, v); }},
      {"conflict",
       [](OpenRepackTarget& op, const char* v) { return op.conflict_.Parse(Symbols::Instance().Expand(v)); }},
      {"uninstall", [](OpenRepackTarget& op,
                       const char* v) { return op.uninstall_.SetUninstallType(Symbols::Instance().Expand(v)); }},
      {"options", [](OpenRepackTarget& op, const char* v) { return SetTextAttribute(op.options_, v); }},
  });
  auto* operation = new OpenRepackTarget;
  // Stored before parsing, so the caller holds the operation even when an attribute is rejected.
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus OpenRepackTarget::SetRepackType(const char* value) {
  static const KeywordTable kTypes{{"tqx", kArchive}, {"file", kFiles}, {"fork", kForks}};
  return SetKeywordAttribute(
      type_, value, kTypes,
      LocalizedError("Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)", value));
}

InstallerStatus OpenRepackTarget::Validate() {
  // An inner block would replace the outer target without releasing it, and
  // the outer archive would be put into place unfinished.
  if (nested_ || IsNestedInEngineList(this))
    return LocalizedError("Repack target blocks may not be nested. {ContactTechSupport} (OpenRepackTarget::Validate)");
  if (type_ == kNone)
    return LocalizedError("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)");
  return uninstall_.ValidateForFile();
}

InstallerStatus OpenRepackTarget::CalculateDiskSpaceAndInstallDuration() {
  // The block costs nothing itself; the repack operations inside it carry the weight and the
  // bytes. It still needs a current target, because they multiply their sizes by its factors.
  SetWeight(0);
  SetDiskBytes(0);
  // This phase walks without target paths: the target only lends its factors.
  return InternalExecute(false);
}

InstallerStatus OpenRepackTarget::ConflictCheck() {
  InstallerStatus status = InternalExecute();
  if (status.IsError()) return status;
  // Fetched again because InternalExecute has just replaced it. This checks the target as a whole;
  // the single outputs are checked by Repack::ConflictCheck.
  RepackTarget* target = CurrentTarget();
  return target ? target->ConflictCheck() : status;
}

InstallerStatus OpenRepackTarget::InternalExecute(bool withPaths) {
  InstallerState& state = InstallerState::Instance();
  InstallerStatus status;
  // A target left current (never in a well-formed script) is finished first,
  // not leaked.
  if (state.GetRepackTarget()) status.Merge(state.ReleaseRepackTarget());
  RepackTarget* target = nullptr;
  switch (type_) {
    case kArchive: {
      if (!withPaths) {
        target = new TQXTarget("", conflict_, uninstall_);
        break;
      }
      std::string path;
      // Done before a target is allocated, so the error return has nothing to free.
      InstallerStatus confined = ConflictManager::Confine(state.GetTargetPath(), container_, path);
      if (confined.IsError()) return confined;
      target = new TQXTarget(path, conflict_, uninstall_);
      std::string staged;
      ConflictManager::Instance().GetPath(state.GetPassNumber(), "", path, staged);
      // The undo finds the backup by this name, which is the staged path of this pass with a
      // suffix: "data.tqx" becomes "data.tqx.writeCacheBackup". CloseRepackTarget::Close clears it
      // after a good finish.
      state.SetRepackTargetFilePath(staged + ".writeCacheBackup");
      break;
    }
    case kFiles:
      target = new FileTarget(conflict_, uninstall_);
      break;
    case kForks:
      target = new ForkTarget(conflict_, uninstall_);
      break;
    default:
      // A type left at kNone ends here with no target and becomes the error below.
      break;
  }
  if (!target)
    return LocalizedError("Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)");
  // From here the state holds the target until ReleaseRepackTarget. The status returned may still
  // carry the result of finishing a leftover target.
  state.SetRepackTarget(target);
  return status;
}

// --- CloseRepackTarget --------------------------------------------------------------

InstallerStatus CloseRepackTarget::Create(FileOperation*& out, const XML_Char**) {
  out = new CloseRepackTarget;
  return InstallerStatus::Success();
}

InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration() {
  SetWeight(0);
  SetDiskBytes(0);
  // The target made for the factors has to be released in this phase too, or the next opening
  // block would find it still current.
  return Close();
}

InstallerStatus CloseRepackTarget::Close() {
  InstallerState& state = InstallerState::Instance();
  // The release comes first because its status decides whether the backup name may be cleared.
  InstallerStatus status = state.ReleaseRepackTarget();
  // An archive that was discarded (a stop, a failed job) leaves its
  // write-cache backup beside the staged file: the undo that follows still
  // needs its name to delete it.
  if (!status.IsError() && !InstallerEngine::Instance().IsStopRequested() && !state.GetRepackTargetFilePath().empty())
    state.SetRepackTargetFilePath("");
  return status;
}

// --- Repack -------------------------------------------------------------------------

InstallerStatus Repack::Create(FileOperation*& out, const XML_Char** attributes) {
  // Built once, on the first repack element, and shared by all later ones. The setters therefore
  // take the operation as an argument and capture only indexes or names.
  static const AttributeParser<Repack> kParser = [] {
    std::vector<AttributeParser<Repack>::Pair> pairs;
    pairs.push_back(
        {"type", [](Repack& op, const char* v) {
           static const AttributeParser<Repack> kConverters = [] {
             std::vector<AttributeParser<Repack>::Pair> c;
             for (const char* name : {"raw", "emptyfile", "tqxcopy", "deletemarker", "ogg", "patch", "copypatch"})
               c.push_back(
                   {name, [name](Repack& r, const char*) { return r.SetConverterTo(Converter::Create(name)); }});
             return AttributeParser<Repack>(c);
           }();
           // The attribute value is passed as both key and value: it selects the entry, whose
           // setter then creates the converter from its own captured name.
           return kConverters.Parse(op, v, v);
         }});
    // Makes a setter bound to one input slot and channel. "from" and "input0" both fill slot 0
    // from channel 0, while plain "input1" takes slot 1 from channel 1.
    auto input = [](uint32_t index, uint32_t channel) {
      return [index, channel](Repack& op, const char* v) {
        op.SetPathAndChannelForInput(index, channel, v);
        return InstallerStatus::Success();
      };
    };
    pairs.push_back({"from", input(0, 0)});
    pairs.push_back({"input0", input(0, 0)});
    pairs.push_back({"input1", input(1, 1)});
    static std::vector<std::string> names;
    // The pairs are given c_str() pointers into these strings, so the vector must not reallocate
    // while it grows: short strings keep their text inside the object and would move with it. 64
    // input names and 8 digest names make 72, within the 73 reserved. Adding names means raising
    // this number.
    names.reserve(64 + 9);
    for (uint32_t n = 0; n < 8; ++n)
      for (uint32_t m = 0; m < 8; ++m) {
        names.push_back(StringPrintf("input%u_channel%u", n, m));
        pairs.push_back({names.back().c_str(), input(n, m)});
      }
    auto md5 = [](uint32_t index) {
      return [index](Repack& op, const char* v) {
        op.SetMD5ForInput(index, v);
        return InstallerStatus::Success();
      };
    };
    pairs.push_back({"md5", md5(0)});
    for (uint32_t n = 0; n < 8; ++n) {
      names.push_back(StringPrintf("md5_input%u", n));
      pairs.push_back({names.back().c_str(), md5(n)});
    }
    pairs.push_back({"to", [](Repack& op, const char* v) { return SetTextAttribute(op.to_, v); }});
    pairs.push_back({"size", &Repack::SetSize});
    pairs.push_back({"options", [](Repack& op, const char* v) { return SetTextAttribute(op.options_, v); }});
    return AttributeParser<Repack>(pairs);
  }();
  auto* operation = new Repack;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus Repack::SetConverterTo(std::unique_ptr<Converter> converter) {
  // Only one converter may be set. An empty pointer passes and leaves converter_ unset, in which
  // case Validate supplies the passthrough one.
  if (converter_)
    return InstallerStatus::Error(
        "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
  converter_ = std::move(converter);
  return InstallerStatus::Success();
}

void Repack::SetPathAndChannelForInput(uint32_t index, uint32_t channel, const char* value) {
  // An index or channel out of range is dropped without an error. A later attribute for the same
  // slot replaces both its name and its channel.
  if (index >= RepackInputs::kCount || channel >= InstallerState::kChannelCount) return;
  inputs_.channels[index] = channel;
  inputs_.names[index] = Symbols::Instance().Expand(value ? value : "");
}

void Repack::SetMD5ForInput(uint32_t index, const char* value) {
  const std::string_view text = value ? value : "";
  if (index >= RepackInputs::kCount || text.size() != 32) return;
  // Filled locally and stored only once all 16 bytes are read, so a bad digit halfway leaves no
  // partial digest. Each pair of digits makes one byte: "1f" gives 1 * 16 + 15 = 31.
  FileVariantSelector selector{};
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    // Not a digest: the default selector stays.
    if (high < 0 || low < 0) return;
    selector.bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  inputs_.views[index] = selector;
}

InstallerStatus Repack::SetSize(const char* value) {
  // Symbols are expanded first, so the "?" that marks an estimate may come from a symbol. "1500?"
  // gives size 1500 with estimate_ set; an empty value gives size 0, which differs from the
  // 0xFFFFFFFF of a missing attribute.
  const std::string text = Symbols::Instance().Expand(value ? value : "");
  // An empty value has no last character to be "?".
  estimate_ = !text.empty() && text.back() == '?';
  size_ = ParseUnsignedDecimal(text);
  return InstallerStatus::Success();
}

InstallerStatus Repack::NoTarget(const char* method) {
  return InstallerStatus::Error(std::string("Repack target was unspecified. (Repack::") + method + ")");
}

InstallerStatus Repack::Validate() {
  // The later phases pass to_ to the target, so this default has to be set before they run.
  if (to_.empty()) to_ = inputs_.names[0];
  if (!converter_) converter_ = std::make_unique<PassthroughConverter>();
  // Only the first two slots are counted: names in slots 0 and 5 give a count of 1.
  const uint32_t count = (inputs_.names[0].empty() ? 0 : 1) + (inputs_.names[1].empty() ? 0 : 1);
  if (!converter_->AcceptsInputCount(count))
    return InstallerStatus::Error(StringPrintf("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                               ToNativePath(inputs_.names[0]), static_cast<int32_t>(count)));
  // A missing size is only a warning, since the disk space phase has placeholder values for it.
  if (size_ != 0xFFFFFFFF) return InstallerStatus::Success();
  return InstallerStatus::Warning(
      StringPrintf("No size was given for \"%s\". (Repack::Validate)", ToNativePath(inputs_.names[0])));
}

InstallerStatus Repack::CalculateDiskSpaceAndInstallDuration() {
  RepackTarget* target = CurrentTarget();
  if (!target) return NoTarget("CalculateDiskSpaceAndInstallDuration");
  // Without a size the operation counts as one byte with weight 1, so it still has a share in the
  // totals.
  if (size_ == 0xFFFFFFFF || !converter_) {
    SetWeight(1.0f);
    SetDiskBytes(1);
    return InstallerStatus::Success();
  }
  const double size = static_cast<double>(size_);
  // Worked out in double because a float cannot hold every 32-bit size exactly. A size of 1000
  // with factors 1.5 and 2 gives 3000 bytes.
  const double disk = static_cast<double>(target->GetDiskSpaceFactor()) *
                      (static_cast<double>(converter_->GetDiskSpaceFactor()) * size);
  const double weight =
      static_cast<double>(target->GetDurationFactor()) * (static_cast<double>(converter_->GetDurationFactor()) * size);
  SetDiskBytes(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(disk))));
  SetWeight(static_cast<float>(weight));
  return InstallerStatus::Success();
}

InstallerStatus Repack::ConflictCheck() {
  RepackTarget* target = CurrentTarget();
  if (!target) return NoTarget("ConflictCheck");
  return target->ConflictCheckFile(to_);
}

InstallerStatus Repack::Preflight() {
  RepackTarget* target = CurrentTarget();
  if (!target) return NoTarget("Preflight");
  return target->PreflightFile(to_);
}

InstallerStatus Repack::Preload() {
  InstallerStatus result;
  // Only inputs on channel 0 are preloaded, so one search list serves the whole loop. Results are
  // merged, so a failure on one input does not keep the others from being tried. No target is
  // needed here.
  const InputSearch search = InputSearch::OfChannel(0);
  for (uint32_t i = 0; i < RepackInputs::kCount; ++i)
    if (!inputs_.names[i].empty() && inputs_.channels[i] == 0)
      result.Merge(Converter::Preload(inputs_.names[i], inputs_.views[i], search));
  return result;
}

InstallerStatus Repack::Execute() {
  RepackTarget* target = CurrentTarget();
  if (!target) return NoTarget("Execute");
  if (!converter_) converter_ = std::make_unique<PassthroughConverter>();
  // The output refers to the target by plain pointer; the installer state keeps holding it until
  // the block closes.
  RepackOutput output{target, to_, options_};
  // The weight is the one set in the disk space phase, which therefore has to run before Execute.
  RepackContext context{size_, estimate_, 0, GetWeight()};
  return converter_->Repack(inputs_, output, context);
}

InstallerStatus Repack::Postflight() {
  RepackTarget* target = CurrentTarget();
  if (!target) return NoTarget("Postflight");
  return target->PostflightFile(to_);
}

// With a converter set, its kind serves as the flags; before that, the operation asks to wait.
uint32_t Repack::GetFlags() { return converter_ ? converter_->GetKind() : FileOperation::kWaitBeforeExecute; }
