/*
 * Keeps track of which stretches of a script are skipped because of nested `if`, `else` and
 * `dataset` elements. An `if` applies its attributes in list order to one running boolean and
 * pushes the outcome as a level. An `else` flips the top level at its start tag and again at its
 * end tag, which restores it. Datasets keep a stack of names with a count per open element, and
 * the selection is worked out again after each change.
 */
#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"

namespace {

// The running value of one `if`.
struct Evaluation {
  // Starts false, so and-steps with no or-step before them leave the `if` not taken.
  bool value = false;
};

enum class Step { kOrSet, kOrClear, kAndSet, kAndClear };

InstallerStatus Apply(Evaluation& e, Step step, const char* condition) {
  // An or-step cannot change a true value, an and-step a false one: the
  // name is not looked up then.
  switch (step) {
    case Step::kOrSet:
      if (!e.value) e.value = Conditions::Instance().IsSet(condition);
      break;
    case Step::kOrClear:
      if (!e.value) e.value = !Conditions::Instance().IsSet(condition);
      break;
    case Step::kAndSet:
      if (e.value) e.value = Conditions::Instance().IsSet(condition);
      break;
    case Step::kAndClear:
      if (e.value) e.value = !Conditions::Instance().IsSet(condition);
      break;
  }
  return InstallerStatus::Success();
}

template <Step S>
InstallerStatus ApplyStep(Evaluation& e, const char* condition) {
  return Apply(e, S, condition);
}

const AttributeParser<Evaluation>& ConditionAttributes() {
  static const AttributeParser<Evaluation>* parser = [] {
    std::vector<AttributeParser<Evaluation>::Pair> pairs = {
        {"true_condition", &ApplyStep<Step::kOrSet>},      {"or_true_condition", &ApplyStep<Step::kOrSet>},
        {"false_condition", &ApplyStep<Step::kOrClear>},   {"or_false_condition", &ApplyStep<Step::kOrClear>},
        {"and_true_condition", &ApplyStep<Step::kAndSet>}, {"and_false_condition", &ApplyStep<Step::kAndClear>},
    };
    // The numbered names exist because an element cannot carry the same
    // attribute twice.
    static std::vector<std::string> numbered;
    // The pairs hold pointers into these strings, and a reallocation would move short strings and
    // leave earlier pointers dangling. The reservation covers the 4 stems times 9 digits, 36
    // names, exactly.
    numbered.reserve(36);
    const struct {
      const char* stem;
      AttributeParser<Evaluation>::Setter setter;
    } stems[] = {{"or_true_condition", &ApplyStep<Step::kOrSet>},
                 {"or_false_condition", &ApplyStep<Step::kOrClear>},
                 {"and_true_condition", &ApplyStep<Step::kAndSet>},
                 {"and_false_condition", &ApplyStep<Step::kAndClear>}};
    for (const auto& stem : stems) {
      for (int digit = 1; digit <= 9; ++digit) {
        numbered.push_back(std::string(stem.stem) + static_cast<char>('0' + digit));
        pairs.push_back({numbered.back().c_str(), stem.setter});
      }
    }
    return new AttributeParser<Evaluation>(pairs);
  }();
  return *parser;
}

}  // namespace

InstallerStatus ComparisonParser::BeginIf(const XML_Char** attributes) {
  Evaluation evaluation;
  InstallerStatus status = ConditionAttributes().ParseAttributes(evaluation, attributes);
  if (status.IsError()) return status;
  // True marks a level that is not taken, and notTaken_ counts the true entries. The two must
  // change together: a taken `if` inside a skipped one then leaves the count above zero.
  levels_.push_back(!evaluation.value);
  if (!evaluation.value) ++notTaken_;
  return status;
}

InstallerStatus ComparisonParser::EndIf() {
  if (!levels_.empty()) {
    if (levels_.back()) --notTaken_;
    levels_.pop_back();
  }
  return InstallerStatus::Success();
}

InstallerStatus ComparisonParser::FlipElse() {
  // An `else` outside an `if` gets a taken level to flip, so its own body is skipped until its end
  // tag.
  if (levels_.empty()) levels_.push_back(false);
  const bool notTaken = !levels_.back();
  levels_.back() = notTaken;
  if (notTaken)
    ++notTaken_;
  else
    --notTaken_;
  return InstallerStatus::Success();
}

InstallerStatus DatasetParser::BeginDataset(const XML_Char** attributes) {
  static const AttributeParser<DatasetParser> parser({
      {"name",
       [](DatasetParser& d, const char* value) {
         d.names_.emplace_back(value);
         ++d.added_.back();
         return InstallerStatus::Success();
       }},
  });
  // Pushed before parsing because the name setter increments the last count. An unnamed dataset
  // keeps 0 here and so removes no name when it ends.
  added_.push_back(0);
  InstallerStatus status = parser.ParseAttributes(*this, attributes);
  if (!status.IsError()) active_ = IsSelected(names_);
  return status;
}

InstallerStatus DatasetParser::EndDataset() {
  if (!added_.empty()) {
    for (size_t i = 0; i < added_.back() && !names_.empty(); ++i) names_.pop_back();
    added_.pop_back();
  }
  active_ = IsSelected(names_);
  return InstallerStatus::Success();
}
