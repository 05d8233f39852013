// Test-only data provider over a CSV file: the front end's CSV reader, class levels and design
// builder make the design rows, and a CfDataProvider table serves them with the response,
// trials, weight, frequency and offset variables, a two-level class response with its event
// level, and the subject and within-subject effects of a repeated-measures model (within-subject
// levels from the usable rows, then values seen only in other rows in order of first
// appearance, as the program orders them). Rows the fit cannot use (a
// missing variable, a response outside the family's range, a weight that is not positive, a
// frequency below 1) get a nonzero StatusWord.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/class_levels.h"
#include "cli/csv_reader.h"
#include "cli/design.h"
#include "cli/formula.h"
#include "include/clustfit/data_provider.h"
#include "include/clustfit/status.h"

namespace clustfit::estimation::testing {

// Serves the rows of a CSV table through a callback table, one observation at a time, so that a
// fit can run on file data. Constructing the provider installs the callbacks and runs load(),
// which resolves the columns, flags the usable rows, builds the design and fills model structs
// whose pointers lead into the provider's own members. A caller checks ok(), then takes provider()
// and fetches models and variables once as pointers. After that, rewinding, stepping with
// nextObservation and calling evaluateModel overwrite the same structs and row buffers in place.
// Values read through those pointers therefore belong to the current row only.
struct FixtureRequest {
  std::string path;
  std::string response;  // the events of an events/trials response
  std::string trials;
  // Consulted only for variables that occur in the effects; the subject, the within-subject
  // variable and a class response get their levels without being listed here.
  std::vector<std::string> classVariables;
  std::vector<std::string> effects;  // "a*b" is the interaction term of a and b
  bool intercept = true;
  // Codes 1, 4, 5 and 6 add a range check on the response in markUsable; other codes add none, and
  // a class response skips the check altogether.
  int32_t distribution = 0;
  bool classResponse = false;  // binary: the response is a two-level class variable
  std::string eventLevel;      // its modelled level
  std::string subject;
  // Takes effect only together with a subject, but a missing value in this column makes a row
  // unusable even without one.
  std::string within;  // within-subject effect (a class variable), none when empty
  std::string weight;
  std::string frequency;
  std::string offset;
};

class FixtureProvider {
 public:
  explicit FixtureProvider(const FixtureRequest& request) : request_(request) {
    // The callbacks are plain function pointers without captures, so self() recovers the object
    // from host.
    provider_.host = this;
    provider_.checkData = [](CfDataProvider*) -> int32_t { return 0; };
    provider_.getModel = &getModel;
    provider_.getVariable = &getVariable;
    provider_.getModelRow = &getModelRow;
    // Going back to -1 lets the next nextObservation land on row 0. Clearing the pushed subject
    // makes the repeated model follow the table rows again.
    provider_.rewindData = [](CfDataProvider* p) -> int32_t {
      self(p)->current_ = -1;
      self(p)->subjectPushed_ = false;
      return 0;
    };
    provider_.nextObservation = &nextObservation;
    provider_.evaluateModel = &evaluateModel;
    // evaluateModel already fills the design row, the raw row and the effect levels together, so
    // nothing is left to complete.
    provider_.completeModelRow = [](CfDataProvider*, CfModelObject*, int32_t, int32_t) {
      return int32_t{0};
    };
    provider_.classVariableObject = &classVariableObject;
    provider_.setVariableValue = &setVariableValue;
    // Failures end up in error_, so ok() has to be checked before the provider is used.
    load();
  }
  // The host pointer, the effect arrays and the names all point into this object; a copy would
  // still refer to the original's members.
  FixtureProvider(const FixtureProvider&) = delete;
  FixtureProvider& operator=(const FixtureProvider&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  CfDataProvider* provider() { return &provider_; }
  // Summing works as a count because markUsable leaves only 0 or 1 in each flag. The result is 0
  // when loading stopped before the flags were made.
  int64_t usableRows() const {
    int64_t count = 0;
    for (uint8_t u : usable_) count += u;
    return count;
  }
  int32_t designColumns() const { return design_.columnCount(); }

 private:
  static FixtureProvider* self(CfDataProvider* p) { return static_cast<FixtureProvider*>(p->host); }

  // Returns a pointer into table_, valid as long as the table's columns are not changed. A failed
  // lookup also sets error_, so after several failures the message names the last missing column.
  const cli::CsvColumn* column(const std::string& name) {
    const int32_t index = table_.findColumn(name);
    if (index < 0) {
      error_ = "no column " + name;
      return nullptr;
    }
    return &table_.columns[static_cast<size_t>(index)];
  }

  bool isClass(const std::string& name) const {
    for (const std::string& c : request_.classVariables) {
      if (c == name) return true;
    }
    return false;
  }

  // The terms of the request as the front end's formula holds them.
  cli::Formula formula() const {
    cli::Formula f;
    f.response = request_.response;
    f.trials = request_.trials;
    f.intercept = request_.intercept;
    for (const std::string& effect : request_.effects) {
      cli::FormulaTerm term;
      size_t start = 0;
      // Cuts the effect at each star. For "a*b" the first pass finds the star at 1 and takes "a",
      // then start becomes 2, no star is left and the rest, "b", ends the loop. A name without a
      // star gives a term of one variable.
      for (size_t star = effect.find('*');; star = effect.find('*', start)) {
        term.push_back(effect.substr(start, star == std::string::npos ? star : star - start));
        if (star == std::string::npos) break;
        start = star + 1;
      }
      f.terms.push_back(term);
    }
    return f;
  }

  // A null or text column reads as missing, so callers can pass the pointer of an optional column
  // without testing it first.
  double numberAt(const cli::CsvColumn* c, int64_t row) const {
    return c == nullptr || !c->isNumeric() ? missingValue() : c->numbers[static_cast<size_t>(row)];
  }

  // Which rows the fit can use.
  void markUsable(const cli::Formula& f) {
    std::vector<int32_t> needed;
    // Skips names left empty. An unknown column is skipped too, but column() has then set error_,
    // which load() checks once markUsable returns.
    auto need = [&](const std::string& name) {
      if (!name.empty() && column(name) != nullptr) needed.push_back(table_.findColumn(name));
    };
    need(request_.response);
    need(request_.trials);
    need(request_.subject);
    need(request_.within);
    need(request_.weight);
    need(request_.frequency);
    need(request_.offset);
    for (const std::string& name : f.termVariables()) need(name);
    // The loop below can only turn flags off; a row that is incomplete here stays unusable.
    usable_ = cli::completeRows(table_, needed);
    for (int64_t r = 0; r < table_.rowCount; ++r) {
      if (!usable_[static_cast<size_t>(r)]) continue;
      bool keep = true;
      if (!request_.classResponse) {
        const double y = numberAt(responseColumn_, r);
        const int32_t d = request_.distribution;
        // Codes 4 and 5 drop a response of 0, while 1 and 6 keep it. The conditions are negated
        // comparisons so that a NaN, for which every ordering test is false, also drops the row.
        if ((d == 4 || d == 5) && !(y > 0.0)) keep = false;
        if ((d == 1 || d == 6) && !(y >= 0.0)) keep = false;
        if (trialsColumn_ != nullptr) {
          const double n = numberAt(trialsColumn_, r);
          // Events must lie between 0 and the trials: 3 of 3 is kept, 5 of 3 is dropped. Including
          // the old value of keep preserves a rejection made above.
          keep = keep && y >= 0.0 && y <= n;
        }
      }
      if (weightColumn_ != nullptr && !(numberAt(weightColumn_, r) > 0.0)) keep = false;
      // The frequency is judged by its whole part: 1.9 counts as 1 and passes, 0.9 counts as 0 and
      // drops the row.
      if (frequencyColumn_ != nullptr && !(std::floor(numberAt(frequencyColumn_, r)) >= 1.0)) {
        keep = false;
      }
      usable_[static_cast<size_t>(r)] = keep ? 1 : 0;
    }
  }

  // The order matters: the column pointers must be set before markUsable reads them, and the
  // usable flags must be final before class levels and the design are built from them. Each stage
  // returns early on an error, leaving the later members at their defaults.
  void load() {
    const cli::InputStatus read = cli::readCsvFile(request_.path, cli::CsvOptions{}, &table_);
    if (!read.ok()) {
      error_ = read.message();
      return;
    }
    const cli::Formula f = formula();
    responseColumn_ = column(request_.response);
    if (!request_.trials.empty()) trialsColumn_ = column(request_.trials);
    if (!request_.weight.empty()) weightColumn_ = column(request_.weight);
    if (!request_.frequency.empty()) frequencyColumn_ = column(request_.frequency);
    if (!request_.offset.empty()) offsetColumn_ = column(request_.offset);
    if (!request_.subject.empty()) subjectColumn_ = column(request_.subject);
    if (!request_.within.empty()) withinColumn_ = column(request_.within);
    if (!ok()) return;
    markUsable(f);
    if (!ok()) return;

    std::vector<cli::DesignVariable> variables;
    // The loop adds at most one element per term variable, so this capacity rules out
    // reallocation. Without it a later push_back could move the levels whose reference was handed
    // to classVariable.
    levels_.reserve(f.termVariables().size() + 2);
    for (const std::string& name : f.termVariables()) {
      const cli::CsvColumn* c = column(name);
      if (c == nullptr) return;
      if (isClass(name)) {
        levels_.push_back(cli::buildClassLevels(*c, usable_));
        variables.push_back(cli::classVariable(name, levels_.back()));
      } else {
        variables.push_back(cli::continuousVariable(*c));
      }
    }
    const cli::InputStatus built = cli::ModelDesign::build(f, variables, &design_);
    if (!built.ok()) {
      error_ = built.message();
      return;
    }
    buildResponseModel();
    if (request_.classResponse) {
      responseLevels_ = cli::buildClassLevels(*responseColumn_, usable_);
      const int32_t event = responseLevels_.findLevel(request_.eventLevel);
      response_.isClass = 1;
      response_.levelCount = responseLevels_.levelCount();
      // Level index 0 modelled: y = 1 - index; level 1 modelled: y = index.
      response_.eventLevel = event == 0 ? 0 : 1;
    }
    if (subjectColumn_ != nullptr) {
      // Built without the usable flags, unlike the response and within-subject levels, because
      // evaluateModel looks up the subject of unusable rows as well.
      subjectLevels_ = cli::buildClassLevels(*subjectColumn_, {});
      subjectEffect_.classVariableCount = 1;
      // Points at a member holding 0, the one number for which classVariableObject returns the
      // subject.
      subjectEffect_.classVariables = &subjectVariableNumber_;
      subject_.isClass = 1;
      subject_.isNumeric = subjectLevels_.numeric ? 1 : 0;
      subject_.levelCount = subjectLevels_.levelCount();
      subjectEffect_.levelCount = subjectLevels_.levelCount();
      // This is a copy, so the fields of subjectEffect_ must be complete by now; evaluateModel
      // later updates the level in the array, not in subjectEffect_.
      repeatedEffects_[0] = subjectEffect_;
      repeated_.effectCount = 1;
      repeated_.effects = repeatedEffects_;
    }
    if (subjectColumn_ != nullptr && withinColumn_ != nullptr) buildWithinLevels();
    // Refers to the provider's own copy of the request, so the name outlives the caller's request
    // object.
    response_.name = request_.response.c_str();
    response_.nameLength = static_cast<int64_t>(request_.response.size());
  }

  // Extends the levels found in usable rows to the remaining rows. With two known levels, unknown
  // rows reading x, y, x get 2, 3 and 2, and the count ends at 4.
  void buildWithinLevels() {
    const cli::ClassLevels levels = cli::buildClassLevels(*withinColumn_, usable_);
    withinLevels_ = levels.rowLevels;
    int32_t count = levels.levelCount();
    std::map<std::string, int32_t> extra;
    for (int64_t r = 0; r < table_.rowCount; ++r) {
      int32_t& level = withinLevels_[static_cast<size_t>(r)];
      if (level != cli::kUnknownLevel) continue;
      // emplace keeps an existing entry, so a repeated text gets its first number back and only a
      // new text raises the count.
      const auto [at, added] = extra.emplace(withinColumn_->cellText(r), count);
      if (added) ++count;
      level = at->second;
    }
    repeatedEffects_[1] = CfEffectInfo{};
    repeatedEffects_[1].classVariableCount = 1;
    repeatedEffects_[1].levelCount = count;
    // load() has already pointed repeated_.effects at the array, so raising the count is enough to
    // expose the second effect.
    repeated_.effectCount = 2;
  }

  void buildResponseModel() {
    // All names are stored before any pointer to them is taken. Filling both lists in one loop
    // could reallocate effectNames_ and leave earlier c_str() pointers dangling.
    for (const cli::DesignEffect& effect : design_.effects()) {
      effectNames_.emplace_back(effect.name.begin(), effect.name.end());
    }
    for (size_t k = 0; k < design_.effects().size(); ++k) {
      const cli::DesignEffect& effect = design_.effects()[k];
      CfEffectInfo info{};
      info.name = effectNames_[k].c_str();
      info.nameLength = static_cast<int64_t>(effectNames_[k].size());
      info.otherVariableCount = static_cast<int32_t>(effect.continuousVariables.size());
      info.classVariableCount = static_cast<int32_t>(effect.classVariables.size());
      info.levelCount = effect.levelCount;
      info.firstColumn = effect.firstColumn;
      info.columnCount = effect.columnCount;
      // Borrowed from design_, which therefore must not be rebuilt while the effects are in use.
      info.classVariables = effect.classVariables.data();
      info.levelCombinations = effect.combinations.data();
      effects_.push_back(info);
    }
    model_.parameterCount = design_.columnCount();
    model_.designColumns = design_.columnCount();
    model_.rawColumns = static_cast<int32_t>(design_.continuousVariables().size());
    model_.effectCount = static_cast<int32_t>(effects_.size());
    // Taken after the last push_back, since growth of effects_ would move the array.
    model_.effects = effects_.data();
    // The spare element keeps data() non-null when there are no columns, as with a model that has
    // no continuous variables. getModelRow reports a null row as a failure.
    designRow_.assign(static_cast<size_t>(model_.designColumns) + 1, 0.0);
    rawRow_.assign(static_cast<size_t>(model_.rawColumns) + 1, 0.0);
  }

  // The name is compared by its given length, so it needs no terminator. The repeated model exists
  // only when a subject was requested; an unknown name gives null.
  static CfModelObject* getModel(CfDataProvider* p, const char16_t* name, int64_t length) {
    FixtureProvider* fixture = self(p);
    const std::u16string_view text(name, static_cast<size_t>(length));
    if (text == u"GEE Model") return &fixture->model_;
    if (text == u"REPEATED Model") {
      return fixture->subjectColumn_ != nullptr ? &fixture->repeated_ : nullptr;
    }
    return nullptr;
  }

  // A null result tells the caller that an optional variable was not requested. The response is
  // returned in every case.
  static CfVariableObject* getVariable(
      CfDataProvider* p, CfModelObject*, int32_t role, int64_t, int64_t) {
    FixtureProvider* fixture = self(p);
    switch (role) {
      case CLUSTFIT_ROLE_RESPONSE:
        return &fixture->response_;
      case CLUSTFIT_ROLE_TRIALS:
        return fixture->trialsColumn_ != nullptr ? &fixture->trials_ : nullptr;
      case CLUSTFIT_ROLE_OFFSET:
        return fixture->offsetColumn_ != nullptr ? &fixture->offset_ : nullptr;
      case CLUSTFIT_ROLE_WEIGHT:
        return fixture->weightColumn_ != nullptr ? &fixture->weight_ : nullptr;
      case CLUSTFIT_ROLE_FREQUENCY:
        return fixture->frequencyColumn_ != nullptr ? &fixture->frequency_ : nullptr;
      default:
        return nullptr;
    }
  }

  // Hands out the address of a buffer rather than a copy. The buffers keep their size after
  // load(), so the address stays the same while evaluateModel refreshes the contents. An
  // unsupported model or kind stores null and returns 1.
  static int32_t getModelRow(
      CfDataProvider* p, CfModelObject* model, int32_t kind, void* out, int64_t) {
    FixtureProvider* fixture = self(p);
    const double* row = nullptr;
    if (model == &fixture->model_ && kind == CLUSTFIT_ROW_DESIGN) row = fixture->designRow_.data();
    if (model == &fixture->model_ && kind == CLUSTFIT_ROW_RAW) row = fixture->rawRow_.data();
    *static_cast<const double**>(out) = row;
    return row != nullptr ? 0 : 1;
  }

  // The subject variable (the only class variable the engine asks for by number).
  static CfVariableObject* classVariableObject(
      CfDataProvider* p, CfModelObject*, int64_t, int64_t, int32_t number) {
    FixtureProvider* fixture = self(p);
    return number == 0 && fixture->subjectColumn_ != nullptr ? &fixture->subject_ : nullptr;
  }

  // Pair rows pushed by the host: a numeric subject value, or a text subject's level index.
  // The repeated model then evaluates to that subject until the data are read again.
  static int32_t setVariableValue(CfDataProvider* p, CfVariableObject* variable, const double* v) {
    FixtureProvider* fixture = self(p);
    if (variable != &fixture->subject_ || v == nullptr) return CLUSTFIT_HOST_INVALID;
    const cli::ClassLevels& levels = fixture->subjectLevels_;
    int32_t level = -1;
    for (size_t i = 0; i < levels.texts.size(); ++i) {
      // For a text subject the host sends the level index as a double, so 2.0 selects the third
      // level. A value that matches nothing leaves the level at -1.
      const double value = levels.numeric ? levels.values[i] : static_cast<double>(i);
      if (value == *v) level = static_cast<int32_t>(i);
    }
    fixture->subject_.value = *v;
    fixture->subject_.levelIndex = level;
    fixture->subjectPushed_ = true;
    // An unmatched subject still succeeds here; evaluateModel then reports it through the status
    // word.
    return 0;
  }

  // Starting from -1, a table of three rows returns 1 for rows 0, 1 and 2, then 0. Unusable rows
  // are served too, and evaluateModel marks them in the status word.
  static int32_t nextObservation(CfDataProvider* p) {
    FixtureProvider* fixture = self(p);
    if (++fixture->current_ >= fixture->table_.rowCount) return 0;
    const int64_t r = fixture->current_;
    fixture->response_.value = fixture->numberAt(fixture->responseColumn_, r);
    if (fixture->request_.classResponse) {
      // Needed besides the value, because a text class response reads as missing through numberAt.
      fixture->response_.levelIndex = fixture->responseLevels_.rowLevels[static_cast<size_t>(r)];
    }
    fixture->trials_.value = fixture->numberAt(fixture->trialsColumn_, r);
    fixture->offset_.value = fixture->numberAt(fixture->offsetColumn_, r);
    fixture->weight_.value = fixture->numberAt(fixture->weightColumn_, r);
    fixture->frequency_.value = fixture->numberAt(fixture->frequencyColumn_, r);
    return 1;
  }

  // Evaluates for the row at current_, so nextObservation must have returned 1 first. The
  // exception is the repeated model after a subject was pushed, which does not look at the row.
  static int32_t evaluateModel(CfDataProvider* p, CfModelObject* model) {
    FixtureProvider* fixture = self(p);
    const int64_t r = fixture->current_;
    if (model == &fixture->model_) {
      model->statusWord =
          fixture->usable_[static_cast<size_t>(r)] ? 0u : CLUSTFIT_STATUS_COVARIATE_MISSING;
      // The rows and effect levels are filled even when the status word is nonzero, so a caller
      // must look at the status before using them.
      fixture->design_.fillRow(r, fixture->designRow_.data());
      fixture->design_.fillCovariates(r, fixture->rawRow_.data());
      for (size_t k = 0; k < fixture->effects_.size(); ++k) {
        fixture->effects_[k].currentLevel =
            fixture->design_.effectLevel(static_cast<int32_t>(k), r);
      }
    } else if (model == &fixture->repeated_ && fixture->subjectPushed_) {
      // Only the subject level is set from the pushed value; the within-subject level keeps
      // whatever the last row evaluation left there.
      fixture->repeatedEffects_[0].currentLevel = fixture->subject_.levelIndex;
      model->statusWord = fixture->subject_.levelIndex < 0 ? CLUSTFIT_STATUS_COVARIATE_MISSING : 0u;
    } else if (model == &fixture->repeated_) {
      const int32_t level = fixture->subjectLevels_.rowLevels[static_cast<size_t>(r)];
      model->statusWord = level < 0 ? CLUSTFIT_STATUS_COVARIATE_MISSING : 0u;
      fixture->repeatedEffects_[0].currentLevel = level;
      // A count above 1 means buildWithinLevels has run, so withinLevels_ has an entry for this
      // row.
      if (model->effectCount > 1) {
        const int32_t within = fixture->withinLevels_[static_cast<size_t>(r)];
        // Combined with |= so that a flag already set for the subject survives.
        if (within < 0) model->statusWord |= CLUSTFIT_STATUS_COVARIATE_MISSING;
        fixture->repeatedEffects_[1].currentLevel = within;
      }
    }
    return 0;
  }

  FixtureRequest request_;
  std::string error_;
  cli::CsvTable table_;
  std::vector<uint8_t> usable_;
  std::vector<cli::ClassLevels> levels_;
  cli::ClassLevels responseLevels_;
  cli::ClassLevels subjectLevels_;
  cli::ModelDesign design_;
  // These pointers lead into table_.columns. For the optional variables null also means not
  // requested, and the callbacks test that to decide whether to offer the variable.
  const cli::CsvColumn* responseColumn_ = nullptr;
  const cli::CsvColumn* trialsColumn_ = nullptr;
  const cli::CsvColumn* weightColumn_ = nullptr;
  const cli::CsvColumn* frequencyColumn_ = nullptr;
  const cli::CsvColumn* offsetColumn_ = nullptr;
  const cli::CsvColumn* subjectColumn_ = nullptr;
  const cli::CsvColumn* withinColumn_ = nullptr;
  std::vector<int32_t> withinLevels_;
  CfEffectInfo repeatedEffects_[2]{};
  std::vector<std::u16string> effectNames_;
  std::vector<CfEffectInfo> effects_;
  // Only a staging copy for repeatedEffects_[0]; its current level is not updated per row.
  CfEffectInfo subjectEffect_{};
  int32_t subjectVariableNumber_ = 0;
  CfVariableObject subject_{};
  // While set, the repeated model answers for the pushed subject instead of the current row; only
  // rewindData clears it.
  bool subjectPushed_ = false;
  CfModelObject model_{};
  CfModelObject repeated_{};
  CfVariableObject response_{};
  CfVariableObject trials_{};
  CfVariableObject offset_{};
  CfVariableObject weight_{};
  CfVariableObject frequency_{};
  std::vector<double> designRow_;
  std::vector<double> rawRow_;
  CfDataProvider provider_{};
  // Row index into table_; -1 before the first row, and at least rowCount once the data are
  // exhausted.
  int64_t current_ = -1;
};

}  // namespace clustfit::estimation::testing
