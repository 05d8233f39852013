// The data provider over the CSV columns. Levels and the design are laid out once at creation;
// moving to an observation updates the variable objects, and evaluating a model fills its rows,
// status word and effect levels from the current row. Every C operation is a thin guard around
// the member it forwards to.
#include "cli/data_provider.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "cli/text_format.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {

// Everything the engine sees of one column. `object` holds raw pointers into this struct's own
// name and vectors, so a Variable must stay at one address and `bind` must run again after a
// change to the levels or frequencies. The provider keeps each one behind a unique_ptr for that
// reason.
struct DataProvider::Variable {
  const CsvColumn* column = nullptr;
  std::string name;
  ClassLevels levels;  // class variables; the response's in its modelled order
  // One count per level, in the same order as `levels`. It has to be filled before `bind`, which
  // takes its data pointer.
  std::vector<int32_t> frequencies;
  std::vector<int32_t> order;
  // Points into the strings of `levels.texts`; replacing those strings leaves these pointers stale
  // until the next `bind`.
  std::vector<const char*> texts;
  std::vector<int32_t> textLengths;
  CfVariableObject object{};

  // Points the object at the name and level arrays (after they are final).
  void bind(bool isClass) {
    object.name = name.c_str();
    object.nameLength = static_cast<int64_t>(name.size());
    object.isClass = isClass ? 1 : 0;
    object.isNumeric = column->isNumeric() ? 1 : 0;
    // Value and level start as missing and stay so until `update` or `setValue` gives them
    // something, so nothing stale is visible before the first observation.
    object.value = missingValue();
    object.levelIndex = kMissingLevel;
    // For a variable that is no class variable the level fields keep the nulls and zeros of their
    // value initialization.
    if (!isClass) return;
    const int32_t count = levels.levelCount();
    order.resize(static_cast<size_t>(count));
    texts.resize(static_cast<size_t>(count));
    textLengths.resize(static_cast<size_t>(count));
    int64_t width = 0;
    for (int32_t i = 0; i < count; ++i) {
      const std::string& text = levels.texts[static_cast<size_t>(i)];
      // The level order is the identity because the levels already stand in their final order: a
      // response that needs another order has gone through `reorderLevels` before it is bound.
      order[static_cast<size_t>(i)] = i;
      texts[static_cast<size_t>(i)] = text.data();
      textLengths[static_cast<size_t>(i)] = static_cast<int32_t>(text.size());
      // The width is the widest level as displayed, while the text length stored above counts
      // bytes, so the two can differ for non-ASCII texts.
      width = std::max(width, displayWidth(text));
    }
    object.levelCount = count;
    object.levelFrequencies = frequencies.data();
    object.levelOrder = order.data();
    object.levelTexts = texts.data();
    object.levelTextLengths = textLengths.data();
    // Levels without numeric values give a null pointer here, not the data pointer of an empty
    // vector.
    object.levelValues = levels.values.empty() ? nullptr : levels.values.data();
    object.formattedWidth = static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX));
  }

  // Needs a row inside the table, which `next` checks before calling. A text column has no number
  // to give, so its value stays missing and only the level index tells rows apart.
  void update(int64_t row) {
    const auto r = static_cast<size_t>(row);
    object.value = column->isNumeric() ? column->values()[r] : missingValue();
    // `rowLevels` is indexed by table row, unusable rows included, so it must have an entry for
    // each row of the table.
    if (object.isClass) object.levelIndex = levels.rowLevels[r];
  }
};

// One model as the engine sees it, with the buffers its pointers lead to. `effects`, `names`,
// `classNumbers` and `combinations` run in parallel: entry e of each describes the same effect, so
// they must grow together.
struct DataProvider::Model {
  CfModelObject object{};
  std::vector<CfEffectInfo> effects;
  std::vector<std::u16string> names;
  // For each effect, the positions of its class variables in the provider's `classVariables_`,
  // which are the numbers the engine passes back to `classVariableObject`.
  std::vector<std::vector<int32_t>> classNumbers;
  std::vector<std::vector<int32_t>> combinations;
  // Evaluation refills this buffer in place, so a pointer handed out by `modelRow` stays valid
  // from row to row while its contents change.
  std::vector<double> designRow;
  std::vector<double> rawRow;
  std::vector<int32_t> effectLevels;  // of the current row, as fillRow gives them
  int32_t classCount = 0;

  // Points the object at the effect records (after the vectors are final).
  void bind() {
    // Pointers are taken only now because adding an effect can reallocate the vectors and move
    // short strings held inside them. No effect may be added after this.
    for (size_t e = 0; e < effects.size(); ++e) {
      effects[e].name = names[e].c_str();
      effects[e].nameLength = static_cast<int64_t>(names[e].size());
      effects[e].classVariables = classNumbers[e].empty() ? nullptr : classNumbers[e].data();
      effects[e].levelCombinations = combinations[e].empty() ? nullptr : combinations[e].data();
      // No effect has a current level until the model is evaluated.
      effects[e].currentLevel = -1;
    }
    object.effectCount = static_cast<int32_t>(effects.size());
    object.effects = effects.empty() ? nullptr : effects.data();
  }
};

namespace {

// What the engine reads of a design effect.
CfEffectInfo effectInfo(const DesignEffect& effect) {
  // The name, class number and combination pointers stay null here; `Model::bind` sets them once
  // their owners are final.
  CfEffectInfo info{};
  info.otherVariableCount = static_cast<int32_t>(effect.continuousVariables.size());
  info.classVariableCount = static_cast<int32_t>(effect.classVariables.size());
  info.levelCount = effect.levelCount;
  info.firstColumn = effect.firstColumn;
  info.columnCount = effect.columnCount;
  return info;
}

// `host` is set at the end of `build` to the provider's own address, so a provider must not be
// moved while the engine holds its `CfDataProvider`.
DataProvider* self(CfDataProvider* provider) { return static_cast<DataProvider*>(provider->host); }

// Runs `body`, giving `failure` if it throws: nothing may unwind into the engine.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) {
  try {
    return body();
  } catch (...) {
    // The exception's kind is dropped: whatever was thrown, the engine sees the one failure value
    // its entry chose, for most entries the out-of-memory code and for lookups a null pointer.
    return failure;
  }
}

int32_t checkDataEntry(CfDataProvider* p) {
  return guarded(CLUSTFIT_HOST_NO_MEMORY, [&] { return self(p)->checkData(); });
}
CfModelObject* getModelEntry(CfDataProvider* p, const char16_t* name, int64_t length) {
  return guarded<CfModelObject*>(nullptr, [&] {
    if (name == nullptr) return static_cast<CfModelObject*>(nullptr);
    return self(p)->model(kernel::textView(name, length));
  });
}
CfVariableObject* getVariableEntry(
    CfDataProvider* p, CfModelObject* model, int32_t role, int64_t, int64_t) {
  return guarded<CfVariableObject*>(nullptr, [&] { return self(p)->variable(model, role); });
}
int32_t getModelRowEntry(
    CfDataProvider* p, CfModelObject* model, int32_t kind, void* out, int64_t) {
  return guarded(CLUSTFIT_HOST_NO_MEMORY, [&] { return self(p)->modelRow(model, kind, out); });
}
int32_t rewindEntry(CfDataProvider* p) {
  return guarded(CLUSTFIT_HOST_NO_MEMORY, [&] { return self(p)->rewind(); });
}
int32_t nextEntry(CfDataProvider* p) {
  // The failure value 0 is also what `next` returns at the end of the data, so an exception here
  // ends the pass.
  return guarded(0, [&] { return self(p)->next(); });
}
int32_t evaluateEntry(CfDataProvider* p, CfModelObject* model) {
  return guarded(CLUSTFIT_HOST_NO_MEMORY, [&] { return self(p)->evaluate(model); });
}
int32_t completeEntry(CfDataProvider* p, CfModelObject* model, int32_t, int32_t) {
  return guarded(CLUSTFIT_HOST_NO_MEMORY, [&] { return self(p)->completeRow(model); });
}
CfVariableObject* classVariableAtEntry(CfDataProvider* p, int32_t index, int32_t) {
  return guarded<CfVariableObject*>(nullptr, [&] { return self(p)->classVariableAt(index); });
}
CfVariableObject* classVariableObjectEntry(
    CfDataProvider* p, CfModelObject*, int64_t, int64_t, int32_t number) {
  return guarded<CfVariableObject*>(nullptr, [&] { return self(p)->classVariableObject(number); });
}
int32_t setVariableValueEntry(CfDataProvider* p, CfVariableObject* variable, const double* value) {
  return guarded(CLUSTFIT_HOST_NO_MEMORY, [&] { return self(p)->setValue(variable, value); });
}

// The names {"clinic", "patient"} give "clinic:patient"; a single name comes back unchanged.
std::string joinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ":") + name;
  return joined;
}

// usableLevelFrequencies, each at most INT32_MAX.
std::vector<int32_t> levelFrequencies(const ClassLevels& levels,
                                      const std::vector<uint8_t>& usable,
                                      const CsvColumn* frequency) {
  const std::vector<int64_t> sums = usableLevelFrequencies(levels, usable, frequency);
  std::vector<int32_t> counts(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) {
    // The sums are 64-bit but the engine's frequency array is 32-bit, so a larger sum is held at
    // INT32_MAX instead of wrapping to a negative count.
    counts[i] = static_cast<int32_t>(std::min<int64_t>(sums[i], INT32_MAX));
  }
  return counts;
}

// The levels rearranged so that position i holds ascending level ordered[i].
ClassLevels reorderLevels(const ClassLevels& ascending, const std::vector<int32_t>& ordered) {
  // `ordered` must name each ascending level exactly once. With ordered {2, 0, 1}, position 0
  // takes ascending level 2, `positionOf` becomes {1, 2, 0}, and a row that had level 2 now has
  // level 0.
  ClassLevels levels;
  levels.numeric = ascending.numeric;
  std::vector<int32_t> positionOf(ordered.size());
  for (size_t i = 0; i < ordered.size(); ++i) {
    const auto from = static_cast<size_t>(ordered[i]);
    positionOf[from] = static_cast<int32_t>(i);
    levels.texts.push_back(ascending.texts[from]);
    // Text levels carry no values, so the list stays empty and `bind` passes a null pointer for
    // it.
    if (!ascending.values.empty()) levels.values.push_back(ascending.values[from]);
    levels.counts.push_back(ascending.counts[from]);
  }
  levels.rowLevels = ascending.rowLevels;
  for (int32_t& level : levels.rowLevels) {
    // Negative entries are codes for rows without a level, not positions, and are carried over
    // unchanged.
    if (level >= 0) level = positionOf[static_cast<size_t>(level)];
  }
  return levels;
}

}  // namespace

DataProvider::~DataProvider() = default;

InputStatus DataProvider::create(const CsvTable& table,
                                 const FitRequest& request,
                                 std::unique_ptr<DataProvider>* out) {
  std::unique_ptr<DataProvider> provider(new DataProvider());
  // On failure the half-built provider is destroyed and `*out` keeps whatever it held; it is
  // assigned only after a complete build.
  if (InputStatus status = provider->build(table, request); !status.ok()) return status;
  *out = std::move(provider);
  return InputStatus();
}

// Returns the column's variable, adding it on the first request only. The order of first requests
// fixes each variable's number, which the effects and the engine use, so moving a call to this
// method renumbers the variables.
DataProvider::Variable* DataProvider::addClassVariable(int32_t column) {
  const CsvColumn& data = table_->columns[static_cast<size_t>(column)];
  for (const auto& variable : classVariables_) {
    // Columns are told apart by address in the table, so a column named both in the class list and
    // as a subject gets one variable and one number.
    if (variable->column == &data) return variable.get();
  }
  auto variable = std::make_unique<Variable>();
  variable->column = &data;
  variable->name = data.name;
  // The levels come from the rows of `levelRows()`, while the frequencies below are counted over
  // the usable rows, so a level can exist with no usable row behind it.
  variable->levels = request_->levelsOf(*table_, column, levelRows());
  const CsvColumn* frequency =
      request_->frequencyColumn >= 0
          ? &table_->columns[static_cast<size_t>(request_->frequencyColumn)]
          : nullptr;
  variable->frequencies = levelFrequencies(variable->levels, request_->usable, frequency);
  variable->bind(/*isClass=*/true);
  // Growing the vector moves the unique_ptrs but not the variables, so pointers returned earlier
  // and those inside the objects stay valid.
  classVariables_.push_back(std::move(variable));
  return classVariables_.back().get();
}

// Makes a separate variable even when the column is also a class variable, so the two objects can
// differ in levels and class flag. `column` must be a real index; callers test the optional roles
// for a negative one first.
DataProvider::Variable* DataProvider::roleVariable(int32_t column) {
  auto variable = std::make_unique<Variable>();
  variable->column = &table_->columns[static_cast<size_t>(column)];
  variable->name = variable->column->name;
  variable->bind(/*isClass=*/false);
  // Ownership passes to the caller, which stores the pointer in a unique_ptr at once.
  return variable.release();
}

InputStatus DataProvider::build(const CsvTable& table, const FitRequest& request) {
  // Only the addresses are kept. The table and the request must outlive the provider, and the
  // table's columns must not move, since variables refer to them and are matched by address.
  table_ = &table;
  request_ = &request;
  // The class list goes first so that its variables get the lowest numbers, then subjects, then
  // the within variable. `findColumn` gives -1 for an unknown name, so the names must have been
  // checked against the table before this point.
  for (const std::string& name : request.classNames) addClassVariable(table.findColumn(name));
  for (const int32_t column : request.subjectColumns) addClassVariable(column);
  if (request.withinColumn >= 0) addClassVariable(request.withinColumn);

  // The response is bound here as a plain variable; a class response is bound a second time below,
  // once its ordered levels and frequencies are in place.
  response_.reset(roleVariable(request.responseColumn));
  if (request.responseIsClass) {
    responseOrder_ =
        orderResponse({.levelCount = request.responseLevels.levelCount(),
                       .multinomial = request.distribution == CLUSTFIT_DIST_MULTINOMIAL,
                       .descending = request.descending,
                       .event = request.eventLevel,
                       .reference = request.referenceLevel});
    Variable& response = *response_;
    response.levels = reorderLevels(request.responseLevels, responseOrder_.ordered);
    const CsvColumn* frequency = request.frequencyColumn >= 0
                                     ? &table.columns[static_cast<size_t>(request.frequencyColumn)]
                                     : nullptr;
    // Counted from the levels already reordered, so entry i belongs to modelled position i without
    // a further mapping.
    response.frequencies = levelFrequencies(response.levels, request.usable, frequency);
    // Fixed counts replace the table's own only when there is one for each level; an empty list
    // leaves the frequencies just counted.
    if (request.fixedResponseCounts.size() == response.frequencies.size()) {
      // The counts of all the tables this one is part of, in the modelled order.
      for (size_t i = 0; i < response.frequencies.size(); ++i) {
        // The fixed counts are in ascending level order, so modelled position i reads entry
        // ordered[i]: with ordered {1, 0}, position 0 gets the second count.
        const int64_t count =
            request.fixedResponseCounts[static_cast<size_t>(responseOrder_.ordered[i])];
        response.frequencies[i] = static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
      }
    }
    // Must follow the last change to the levels and frequencies, since it stores their addresses
    // and sizes.
    response.bind(/*isClass=*/true);
    response.object.eventLevel = responseOrder_.eventLevel;
    response.object.orderKind = responseOrder_.orderKind;
    response.object.referenceLevel = responseOrder_.referenceLevel;
    response.object.eventGiven = responseOrder_.eventGiven;
    response.object.orderFlag = responseOrder_.orderFlag;
  }
  // A negative column means the role was not given. Its pointer then stays null, `variable`
  // answers null for it, and evaluation skips its checks.
  if (request.trialsColumn >= 0) trials_.reset(roleVariable(request.trialsColumn));
  if (request.offsetColumn >= 0) offset_.reset(roleVariable(request.offsetColumn));
  if (request.weightColumn >= 0) weight_.reset(roleVariable(request.weightColumn));
  if (request.frequencyColumn >= 0) frequency_.reset(roleVariable(request.frequencyColumn));

  // The response model is built before the other two because it takes design positions as class
  // variable numbers; the later models may append class variables but look their numbers up.
  if (InputStatus status = buildResponseModel(); !status.ok()) return status;
  if (InputStatus status = buildRepeatedModel(); !status.ok()) return status;
  if (InputStatus status = buildMissModel(); !status.ok()) return status;

  provider_.host = this;
  provider_.checkData = &checkDataEntry;
  provider_.getModel = &getModelEntry;
  provider_.getVariable = &getVariableEntry;
  provider_.getModelRow = &getModelRowEntry;
  provider_.rewindData = &rewindEntry;
  provider_.nextObservation = &nextEntry;
  provider_.evaluateModel = &evaluateEntry;
  provider_.completeModelRow = &completeEntry;
  provider_.classVariableAt = &classVariableAtEntry;
  provider_.classVariableObject = &classVariableObjectEntry;
  provider_.setVariableValue = &setVariableValueEntry;
  return InputStatus();
}

InputStatus DataProvider::buildResponseModel() {
  std::vector<DesignVariable> bound;
  for (const std::string& name : request_->formula.termVariables()) {
    const int32_t column = table_->findColumn(name);
    if (request_->isClass(name)) {
      // For a variable already in the class list this finds the existing entry, so the design and
      // the engine share one set of levels.
      bound.push_back(classVariable(name, addClassVariable(column)->levels));
    } else {
      bound.push_back(continuousVariable(table_->columns[static_cast<size_t>(column)]));
    }
  }
  if (InputStatus status = ModelDesign::build(request_->formula, bound, &design_); !status.ok()) {
    return InputStatus::error("--model: " + status.message());
  }
  // The design numbers its class variables in first appearance, as the provider does, and they
  // were added first: design position i is class variable number i.
  auto model = std::make_unique<Model>();
  for (const DesignEffect& effect : design_.effects()) {
    model->effects.push_back(effectInfo(effect));
    model->names.push_back(kernel::utf8ToUtf16(effect.name));
    model->classNumbers.push_back(effect.classVariables);
    model->combinations.push_back(effect.combinations);
  }
  model->classCount = static_cast<int32_t>(design_.classVariables().size());
  // At least one element is kept so that `modelRow` has a real address to give even for a design
  // without columns; the counts set below still report the true size.
  model->designRow.assign(static_cast<size_t>(std::max(design_.columnCount(), 1)), 0.0);
  model->rawRow.assign(std::max<size_t>(design_.continuousVariables().size(), 1), 0.0);
  model->effectLevels.assign(design_.effects().size(), -1);
  model->object.parameterCount = design_.columnCount();
  model->object.designColumns = design_.columnCount();
  model->object.rawColumns = static_cast<int32_t>(design_.continuousVariables().size());
  model->bind();
  responseModel_ = std::move(model);
  return InputStatus();
}

InputStatus DataProvider::buildRepeatedModel() {
  // Without a repeated part the model stays null, and `model` answers null for its name.
  if (!request_->repeated()) return InputStatus();
  auto model = std::make_unique<Model>();
  // Adds one effect over the given columns and stores its row levels in `levels`. The calls below
  // must stay in the order subject, within, pair, because evaluation finds the effects by
  // position.
  const auto addEffect = [&](std::span<const int32_t> columns,
                             const std::string& option,
                             RepeatedLevels* levels) -> InputStatus {
    std::vector<const ClassLevels*> variableLevels;
    std::vector<std::string> names;
    std::vector<int32_t> numbers;
    for (const int32_t column : columns) {
      const Variable* variable = addClassVariable(column);
      variableLevels.push_back(&variable->levels);
      names.push_back(variable->name);
      // Finds the variable's number by its address; it may be an old entry or one just appended.
      for (size_t i = 0; i < classVariables_.size(); ++i) {
        if (classVariables_[i].get() == variable) numbers.push_back(static_cast<int32_t>(i));
      }
    }
    if (columns.size() == 1 && option == "--within" && request_->fixedLevels.contains(names[0])) {
      // Positions fixed from outside: the same positions in every table of a split fit.
      *levels = everyLevelOf(table_->columns[static_cast<size_t>(columns[0])], *variableLevels[0]);
    } else if (InputStatus status =
                   buildRepeatedLevels(*table_, columns, variableLevels, levelRows(), levels);
               !status.ok()) {
      return InputStatus::error(option + ": " + status.message());
    }
    CfEffectInfo info{};
    info.classVariableCount = static_cast<int32_t>(columns.size());
    // The positions are the within-subject levels of usable rows (numbered first); a level seen
    // only in rows the fit cannot use would add a phantom position. Those rows keep their level
    // past the last position: they are filed but never placed. Subjects keep every level, as
    // the engine files every row under its subject.
    info.levelCount = option == "--subject" ? levels->levelCount : levels->usableLevelCount;
    model->effects.push_back(info);
    model->names.push_back(kernel::utf8ToUtf16(joinNames(names)));
    model->classNumbers.push_back(std::move(numbers));
    model->combinations.push_back(levels->combinations);
    // Counts per effect, so a column used in two effects counts twice: two subject columns and one
    // within column give 3.
    model->classCount += static_cast<int32_t>(columns.size());
    return InputStatus();
  };
  if (InputStatus status = addEffect(request_->subjectColumns, "--subject", &subjectLevels_);
      !status.ok()) {
    return status;
  }
  if (request_->withinColumn >= 0) {
    const int32_t within[] = {request_->withinColumn};
    if (InputStatus status = addEffect(within, "--within", &withinLevels_); !status.ok()) {
      return status;
    }
  }
  const LogOddsRatioRequest& logor = request_->logOddsRatios;
  // The group column wins when both are given; with neither, no third effect is added.
  const int32_t pairColumn = logor.groupColumn >= 0 ? logor.groupColumn : logor.clusterColumn;
  if (pairColumn >= 0) {
    const int32_t pair[] = {pairColumn};
    if (InputStatus status = addEffect(pair, "--logor", &pairGroupLevels_); !status.ok()) {
      return status;
    }
  }
  model->bind();
  repeatedModel_ = std::move(model);
  return InputStatus();
}

int32_t DataProvider::checkData() const { return table_ != nullptr ? 0 : CLUSTFIT_HOST_INVALID; }

// The names must match exactly. The response model exists in every finished provider; a null for
// either of the other two means it was not requested.
CfModelObject* DataProvider::model(std::u16string_view name) {
  if (name == u"GEE Model") return &responseModel_->object;
  if (name == u"REPEATED Model") return repeatedModel_ ? &repeatedModel_->object : nullptr;
  if (name == u"MISS Model") return missModel_ ? &missModel_->object : nullptr;
  return nullptr;
}

// Recognizes a model by comparing addresses only, so a pointer that is not one of the provider's
// own objects gives null without being read.
DataProvider::Model* DataProvider::modelOf(const CfModelObject* object) {
  if (object == nullptr) return nullptr;
  if (responseModel_ && object == &responseModel_->object) return responseModel_.get();
  if (repeatedModel_ && object == &repeatedModel_->object) return repeatedModel_.get();
  if (missModel_ && object == &missModel_->object) return missModel_.get();
  return nullptr;
}

CfVariableObject* DataProvider::variable(const CfModelObject* model, int32_t role) {
  // Only the response model has role variables; asking through another model gives null.
  if (model == nullptr || model != &responseModel_->object) return nullptr;
  const auto objectOf = [](const std::unique_ptr<Variable>& v) { return v ? &v->object : nullptr; };
  switch (role) {
    case CLUSTFIT_ROLE_RESPONSE:
      return objectOf(response_);
    case CLUSTFIT_ROLE_TRIALS:
      return objectOf(trials_);
    case CLUSTFIT_ROLE_OFFSET:
      return objectOf(offset_);
    case CLUSTFIT_ROLE_WEIGHT:
      return objectOf(weight_);
    case CLUSTFIT_ROLE_FREQUENCY:
      return objectOf(frequency_);
    default:
      return nullptr;
  }
}

// What `out` must point to depends on `kind`: an int32_t for the class count, a `const double*`
// for a row. The row itself is not copied, and it holds the current observation only after
// `evaluate`.
int32_t DataProvider::modelRow(const CfModelObject* object, int32_t kind, void* out) {
  Model* model = modelOf(object);
  if (model == nullptr || out == nullptr) return CLUSTFIT_HOST_INVALID;
  switch (kind) {
    case CLUSTFIT_ROW_CLASS_COUNT:
      *static_cast<int32_t*>(out) = model->classCount;
      return 0;
    case CLUSTFIT_ROW_RAW:
      // Raw covariates are filled by `evaluateResponseModel` alone, so no other model can offer
      // them.
      if (model != responseModel_.get()) return CLUSTFIT_HOST_NO_VALUE;
      *static_cast<const double**>(out) = model->rawRow.data();
      return 0;
    case CLUSTFIT_ROW_DESIGN:
      if (model != responseModel_.get() && model != missModel_.get()) {
        return CLUSTFIT_HOST_NO_VALUE;
      }
      *static_cast<const double**>(out) = model->designRow.data();
      return 0;
    default:
      return CLUSTFIT_HOST_NO_VALUE;
  }
}

int32_t DataProvider::rewind() {
  // Before the first row, so that the next call to `next` lands on row 0. Clearing `valuesSet_`
  // makes the repeated model read its levels from the rows again.
  row_ = -1;
  valuesSet_ = false;
  return 0;
}

void DataProvider::discardPassed() {
  // Columns give back whole 2 MB pages only; going back one page's rows lets the page that
  // straddles two calls go with the second.
  constexpr int64_t kPageRows = (int64_t{2} << 20) / sizeof(double);
  // With `discarded_` at 1048576 and 262144 doubles to a page, the range starts at row 786431, one
  // page and one row back; near the top of the table it is held at 0.
  discardNumericRows(discardTable_, std::max<int64_t>(0, discarded_ - kPageRows - 1), row_);
  discarded_ = row_;
}

int32_t DataProvider::next() {
  // Several pages of every column at a time keeps the calls few.
  constexpr int64_t kDiscardRows = int64_t{1} << 20;
  // At the end the position rests at `rowCount`, so further calls keep returning 0 and `evaluate`
  // finds no current row. The variable objects keep the last row's values.
  if (row_ + 1 >= table_->rowCount) {
    row_ = table_->rowCount;
    if (discardTable_ != nullptr) discardPassed();
    return 0;
  }
  // Tested before the step, so `row_` is still the observation the engine has finished with.
  if (discardTable_ != nullptr && row_ - discarded_ >= kDiscardRows) discardPassed();
  ++row_;
  // Class and role variables move together, so the evaluations that follow see one and the same
  // row.
  for (const auto& variable : classVariables_) variable->update(row_);
  for (const auto* role : {&response_, &trials_, &offset_, &weight_, &frequency_}) {
    if (*role) (*role)->update(row_);
  }
  return 1;
}

// Finds the subject whose level combination equals the levels now held by the subject variables,
// or -1 if there is none. It serves values given through `setValue`, which have no row to look up.
int32_t DataProvider::setSubjectLevel() const {
  const std::vector<int32_t>& subjects = request_->subjectColumns;
  std::vector<int32_t> levels;
  for (const int32_t column : subjects) {
    for (const auto& variable : classVariables_) {
      if (variable->column == &table_->columns[static_cast<size_t>(column)]) {
        levels.push_back(variable->object.levelIndex);
      }
    }
  }
  // A column has at most one class variable, so the sizes agree exactly when every subject column
  // was found.
  if (levels.size() != subjects.size()) return -1;
  const auto k = static_cast<size_t>(subjectLevels_.variableCount);
  for (int32_t c = 0; c < subjectLevels_.levelCount; ++c) {
    // The combinations lie one after another, k levels each. With k = 2 and {0,0, 0,1, 1,0},
    // levels {1, 0} match at offset 4, which is subject 2.
    const auto at = subjectLevels_.combinations.begin() + static_cast<int64_t>(c * k);
    if (k == levels.size() && std::equal(levels.begin(), levels.end(), at)) return c;
  }
  return -1;
}

int32_t DataProvider::evaluate(CfModelObject* object) {
  // Once `setValue` has been used, the repeated model takes its subject from the set values and
  // needs no current row. This comes before the row check for that reason, and lasts until
  // `rewind`.
  if (valuesSet_ && repeatedModel_ && object == &repeatedModel_->object) {
    Model& model = *repeatedModel_;
    const int32_t level = setSubjectLevel();
    model.effects[0].currentLevel = level;
    for (size_t e = 1; e < model.effects.size(); ++e) model.effects[e].currentLevel = -1;
    model.object.statusWord = level < 0 ? CLUSTFIT_STATUS_COVARIATE_MISSING : 0u;
    return 0;
  }
  // Covers both ends: -1 before the first `next` and `rowCount` after the last.
  if (row_ < 0 || row_ >= table_->rowCount) return CLUSTFIT_HOST_NO_VALUE;
  if (responseModel_ && object == &responseModel_->object) {
    evaluateResponseModel();
    return 0;
  }
  if (repeatedModel_ && object == &repeatedModel_->object) {
    evaluateRepeatedModel();
    return 0;
  }
  if (missModel_ && object == &missModel_->object) {
    evaluateMissModel();
    return 0;
  }
  return CLUSTFIT_HOST_INVALID;
}

void DataProvider::evaluateResponseModel() {
  Model& model = *responseModel_;
  uint32_t status = 0;
  const CfVariableObject& response = response_->object;
  // A class response is judged by its level, since the value of a text column is missing in each
  // row; a numeric one is judged by its value.
  if (response.isClass ? response.levelIndex < 0 : isMissing(response.value)) {
    status |= CLUSTFIT_STATUS_RESPONSE_MISSING;
  }
  if (trials_) {
    const double n = trials_->object.value;
    const double y = response.value;
    // Trials must be above zero and the response within 0 to n: n = 5 with y = 7 is invalid, as is
    // n = 0. A missing response skips the range test because it is already flagged above.
    if (isMissing(n) || !(n > 0) || (!isMissing(y) && (y < 0 || y > n))) {
      status |= CLUSTFIT_STATUS_TRIALS_INVALID;
    }
  }
  // Must stay ahead of the covariate, weight, frequency and offset checks, so that only response
  // and trials problems set this bit.
  if (status != 0) status |= CLUSTFIT_STATUS_RESPONSE_INVALID;
  if (!design_.fillRow(row_, model.designRow.data(), model.effectLevels.data())) {
    status |= CLUSTFIT_STATUS_COVARIATE_MISSING;
  }
  design_.fillCovariates(row_, model.rawRow.data());
  if (weight_) {
    const double w = weight_->object.value;
    if (isMissing(w) || !(w > 0)) status |= CLUSTFIT_STATUS_WEIGHT_INVALID;
  }
  if (frequency_) {
    const double f = frequency_->object.value;
    // Frequencies count by their whole part: 1.7 passes as 1, while 0.9 floors to 0 and is
    // invalid.
    if (isMissing(f) || !(std::floor(f) >= 1)) {
      status |= CLUSTFIT_STATUS_FREQ_INVALID | CLUSTFIT_STATUS_FREQ_NOT_COUNTED;
    }
  }
  if (offset_ && isMissing(offset_->object.value)) status |= CLUSTFIT_STATUS_OFFSET_MISSING;
  // Reached when every check passed and the request still left the row out; without a status here
  // the engine would use a row that the level frequencies do not count.
  if (status == 0 && request_->usable[static_cast<size_t>(row_)] == 0) {
    status = infiniteValueStatus();
  }
  for (size_t e = 0; e < model.effects.size(); ++e) {
    model.effects[e].currentLevel = model.effectLevels[e];
  }
  model.object.statusWord = status;
}

uint32_t DataProvider::infiniteValueStatus() const {
  // The checks above pass infinite values; the request left their rows out, and the engine must
  // not compute with them.
  const auto infinite = [](const std::unique_ptr<Variable>& variable) {
    // Class variables are left out because the engine works with their levels, and an absent role
    // is never infinite.
    return variable && !variable->object.isClass && std::isinf(variable->object.value);
  };
  if (infinite(response_))
    return CLUSTFIT_STATUS_RESPONSE_MISSING | CLUSTFIT_STATUS_RESPONSE_INVALID;
  if (infinite(trials_)) return CLUSTFIT_STATUS_TRIALS_INVALID | CLUSTFIT_STATUS_RESPONSE_INVALID;
  if (infinite(weight_)) return CLUSTFIT_STATUS_WEIGHT_INVALID;
  if (infinite(frequency_)) {
    return CLUSTFIT_STATUS_FREQ_INVALID | CLUSTFIT_STATUS_FREQ_NOT_COUNTED;
  }
  if (infinite(offset_)) return CLUSTFIT_STATUS_OFFSET_MISSING;
  // With no role variable infinite, the row's exclusion is put down to a covariate.
  return CLUSTFIT_STATUS_COVARIATE_MISSING;
}

void DataProvider::evaluateRepeatedModel() {
  Model& model = *repeatedModel_;
  const auto row = static_cast<size_t>(row_);
  uint32_t status = 0;
  model.effects[0].currentLevel = subjectLevels_.rowLevels[row];
  if (subjectLevels_.rowLevels[row] < 0) status |= CLUSTFIT_STATUS_COVARIATE_MISSING;
  // `next` walks the effects in the order they were added: the pair effect is at 2 when there is a
  // within effect and at 1 when there is none.
  size_t next = 1;
  if (request_->withinColumn >= 0) {
    model.effects[next++].currentLevel = withinLevels_.rowLevels[row];
    // Only a negative level marks the row. A level past the effect's `levelCount`, from a row the
    // fit cannot use, passes through without a status bit.
    if (withinLevels_.rowLevels[row] < 0) status |= CLUSTFIT_STATUS_COVARIATE_MISSING;
  }
  if (next < model.effects.size()) {
    model.effects[next].currentLevel = pairGroupLevels_.rowLevels[row];
    if (pairGroupLevels_.rowLevels[row] < 0) status |= CLUSTFIT_STATUS_COVARIATE_MISSING;
  }
  model.object.statusWord = status;
}

const std::vector<uint8_t>& DataProvider::levelRows() const {
  // The request can name the rows that define the levels separately from those the fit uses; an
  // empty list means they are the same rows.
  return request_->levelRows.empty() ? request_->usable : request_->levelRows;
}

InputStatus DataProvider::buildMissModel() {
  const DropoutRequest& dropout = request_->dropout;
  if (!dropout.requested) return InputStatus();
  std::vector<DesignVariable> bound;
  std::vector<int32_t> providerNumbers;
  for (const std::string& name : dropout.formula.termVariables()) {
    const int32_t column = table_->findColumn(name);
    const CsvColumn& data = table_->columns[static_cast<size_t>(column)];
    const bool marked =
        std::find(dropout.formula.classMarked.begin(), dropout.formula.classMarked.end(), name) !=
        dropout.formula.classMarked.end();
    // A text column has no numbers to use as a covariate, so it becomes a class variable even when
    // neither the formula nor the class list marks it.
    if (!data.isNumeric() || marked || request_->isClass(name)) {
      const Variable* variable = addClassVariable(column);
      bound.push_back(classVariable(name, variable->levels));
      for (size_t i = 0; i < classVariables_.size(); ++i) {
        // Adds one number per class variable in the order they enter `bound`; the mapping below
        // depends on that pairing.
        if (classVariables_[i].get() == variable) {
          providerNumbers.push_back(static_cast<int32_t>(i));
        }
      }
    } else {
      bound.push_back(continuousVariable(data));
    }
  }
  if (InputStatus status = ModelDesign::build(dropout.formula, bound, &missDesign_); !status.ok()) {
    return InputStatus::error("--dropout-model: " + status.message());
  }
  // The dropout design numbers its class variables by first appearance in its own terms; the
  // effects name them by their provider numbers.
  std::vector<int32_t> numberOf;
  for (const DesignVariable& variable : missDesign_.classVariables()) {
    size_t at = 0;
    for (size_t i = 0; i < bound.size(); ++i) {
      // `at` counts class variables only. With bound x (continuous), g (number 3) and h (number
      // 1), `providerNumbers` is {3, 1}; looking up h skips x, passes g and reads entry 1, giving
      // number 1.
      if (!bound[i].isClass) continue;
      if (bound[i].name == variable.name) numberOf.push_back(providerNumbers[at]);
      ++at;
    }
  }
  auto model = std::make_unique<Model>();
  for (const DesignEffect& effect : missDesign_.effects()) {
    model->effects.push_back(effectInfo(effect));
    model->names.push_back(kernel::utf8ToUtf16(effect.name));
    std::vector<int32_t> numbers;
    for (const int32_t position : effect.classVariables) {
      numbers.push_back(numberOf[static_cast<size_t>(position)]);
    }
    model->classNumbers.push_back(std::move(numbers));
    model->combinations.push_back(effect.combinations);
  }
  model->classCount = static_cast<int32_t>(missDesign_.classVariables().size());
  model->designRow.assign(static_cast<size_t>(std::max(missDesign_.columnCount(), 1)), 0.0);
  model->effectLevels.assign(missDesign_.effects().size(), -1);
  model->object.parameterCount = missDesign_.columnCount();
  model->object.designColumns = missDesign_.columnCount();
  model->bind();
  missModel_ = std::move(model);
  return InputStatus();
}

void DataProvider::evaluateMissModel() {
  Model& model = *missModel_;
  uint32_t status = 0;
  if (!missDesign_.fillRow(row_, model.designRow.data(), model.effectLevels.data())) {
    status |= CLUSTFIT_STATUS_COVARIATE_MISSING;
  }
  // An infinite value would reach the engine's arithmetic, so it excludes the row just as a
  // missing one does. Missing entries are passed over here because `fillRow` reports them.
  for (double value : model.designRow) {
    if (!isMissing(value) && !std::isfinite(value)) status |= CLUSTFIT_STATUS_COVARIATE_MISSING;
  }
  for (size_t e = 0; e < model.effects.size(); ++e) {
    model.effects[e].currentLevel = model.effectLevels[e];
  }
  model.object.statusWord = status;
}

int32_t DataProvider::completeRow(CfModelObject* object) {
  // Rows are whole once evaluated; this only confirms the model.
  return modelOf(object) != nullptr ? 0 : CLUSTFIT_HOST_INVALID;
}

// Gives null for a column out of range or without a class variable. The modelled order of the
// response is not found here, as it belongs to the separate response variable.
const ClassLevels* DataProvider::classLevels(int32_t column) const {
  if (column < 0 || static_cast<size_t>(column) >= table_->columns.size()) return nullptr;
  const CsvColumn* data = &table_->columns[static_cast<size_t>(column)];
  for (const auto& variable : classVariables_) {
    if (variable->column == data) return &variable->levels;
  }
  return nullptr;
}

CfVariableObject* DataProvider::classVariableAt(int32_t index) {
  // The index comes from the engine, so both ends are checked before the cast to an unsigned
  // position.
  if (index < 0 || static_cast<size_t>(index) >= classVariables_.size()) return nullptr;
  return &classVariables_[static_cast<size_t>(index)]->object;
}

CfVariableObject* DataProvider::classVariableObject(int32_t number) {
  return classVariableAt(number);
}

// Puts a value on a variable without moving to a row; the next successful `next` overwrites it.
// Class and role variables of the same column are separate objects, and only the one passed in
// changes.
int32_t DataProvider::setValue(CfVariableObject* object, const double* value) {
  if (object == nullptr || value == nullptr) return CLUSTFIT_HOST_INVALID;
  const auto setOn = [&](Variable& variable) {
    variable.object.value = *value;
    valuesSet_ = true;
    if (!variable.object.isClass) return;
    // A value that is present but matches no level stays at `kUnknownLevel`, apart from a missing
    // one; the searches below replace it only on a match.
    variable.object.levelIndex = isMissing(*value) ? kMissingLevel : kUnknownLevel;
    // A text variable's value is its level index.
    if (!variable.levels.numeric && !isMissing(*value)) {
      const double index = *value;
      // With three levels, 2 is accepted, while 3, -1 and 1.5 leave the level unknown.
      if (index >= 0 && index < variable.levels.levelCount() && index == std::floor(index)) {
        variable.object.levelIndex = static_cast<int32_t>(index);
      }
      return;
    }
    // A linear search: the response's levels may be in descending order.
    const std::vector<double>& values = variable.levels.values;
    for (size_t level = 0; level < values.size(); ++level) {
      // Levels match by exact equality: with values {3, 2, 1}, setting 2 gives level 1 and setting
      // 2.5 leaves the level unknown.
      if (values[level] == *value) variable.object.levelIndex = static_cast<int32_t>(level);
    }
  };
  for (const auto& variable : classVariables_) {
    // The object is recognized by address. One that belongs to no variable falls through to the
    // invalid code and leaves `valuesSet_` untouched.
    if (&variable->object == object) {
      setOn(*variable);
      return 0;
    }
  }
  for (const auto* role : {&response_, &trials_, &offset_, &weight_, &frequency_}) {
    if (*role && &(*role)->object == object) {
      setOn(**role);
      return 0;
    }
  }
  return CLUSTFIT_HOST_INVALID;
}

}  // namespace clustfit::cli
