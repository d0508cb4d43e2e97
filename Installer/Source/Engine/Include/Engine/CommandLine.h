#pragma once
// The installer's command line: long options only, each with one text value,
// parsed once per process with popt. `patchlist` may repeat; every value is
// collected in order and the last also counts as the option's value.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CommandLine {
 public:
  // The options in the order of the option table (row 0 is the table's
  // callback row).
  enum Option : uint32_t {
    kPath = 1,
    kTomes,
    kConditions,
    kErrors,
    kNondestructive,
    kForceIncremental,
    kExternalPatchCmd,
    kExternalLocalizationXml,
    kExternalProductDataXml,
    kExternalProductVariantXml,
    kLocale,
    kWeakSignatureCheck,
    kDestination,
    kSkipPostLaunch,
    kNoPatchNotes,
    kHiddenProcessing,
    kHiddenPort,
    kToolsPatching,
    kPatchList,
    kNoVerify,
    kPassthroughParams,
    kOptOut,
    kXml,
  };
  static constexpr uint32_t kRowCount = kXml + 1;
  static constexpr uint16_t kDefaultHiddenPort = 9112;

  // The long name of a row ("" for row 0).
  static const char* OptionName(uint32_t row);

  // The process-wide command line.
  static CommandLine& Instance();

  CommandLine() = default;
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // argv[0] is the program; the arguments are UTF-8 and taken whole. Only
  // the first call parses. Where popt stops (an unknown option, a missing
  // value) the later options stay unset, and one line on standard error and
  // in the core log names the argument and the reason.
  void Parse(int argc, const char* const* argv);
  bool IsParsed() const { return parsed_; }

  // "" when the option was not given.
  const std::string& GetOption(Option option) const;
  // By long name, exactly as written in the table; "" for an unknown name.
  const std::string& GetOption(std::string_view name) const;
  bool IsGiven(Option option) const { return option < kRowCount && given_[option]; }
  std::vector<std::string> GetPatchList() const { return patchList_; }
  // passthroughparams without its double quotes.
  std::string GetPassthroughParams() const;
  // The leading decimal number of the value (0 without one).
  int32_t GetNumber(Option option) const;
  bool IsHiddenProcessing() const { return GetNumber(kHiddenProcessing) != 0; }
  // hiddenPort modulo 65536, 9112 when not given.
  uint16_t GetHiddenPort() const;

  // The line Parse reports when popt stopped early ("" when it did not).
  const std::string& GetParseError() const { return parseError_; }

  // Called by popt for every option of the table.
  void OnOption(uint32_t row, const char* name, const char* value);

 private:
  bool parsed_ = false;
  std::array<std::string, kRowCount> values_;
  std::array<bool, kRowCount> given_{};
  std::vector<std::string> patchList_;
  std::string parseError_;
};

// The process-wide command line's operations.
void ParseCommandLine(int argc, const char* const* argv);
const std::string& GetOption(CommandLine::Option option);
const std::string& GetOption(std::string_view name);
std::vector<std::string> GetPatchList();
std::string GetPassthroughParams();
// The arguments as a vector of whole UTF-8 texts (no length limit).
std::vector<std::string> BuildUtf8Argv(int argc, const char* const* argv);
