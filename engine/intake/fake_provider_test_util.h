// Test-only in-memory data provider: serves observations from vectors through the
// CfDataProvider table, with a response model (design and raw rows, effects), the variables by
// role, class levels and ordering fields, the repeated-measures model (subject, within and
// pair effects) and a missingness model, each with its own StatusWord per observation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "include/clustfit/data_provider.h"
#include "include/clustfit/status.h"

namespace clustfit::intake::testing {

// One observation. Unused fields are ignored by models that do not exist.
struct FakeRow {
  std::vector<double> design;  // response model design row (designColumns values)
  double response = 0.0;       // numeric response (missingValue() for missing)
  int32_t responseLevel = -1;  // level index of a class response
  uint32_t status = 0;         // response model StatusWord
  double weight = 1.0;
  double frequency = 1.0;
  double offset = 0.0;
  double trials = 0.0;
  int32_t subject = 0;
  int32_t within = 0;
  int32_t pairA = 0;
  int32_t pairB = 0;
  uint32_t repeatedStatus = 0;
  std::vector<double> missDesign;  // missingness model design row
  uint32_t missStatus = 0;
  std::vector<double> raw;  // raw covariate row; the design row when empty
};

// Fill in the setup calls and `rows` first, then hand out provider(). The table holds static
// functions, and each one that needs the object gets it back from `host`. A pass runs checkData,
// getModelRow for the buffer addresses, rewindData, then nextObservation and evaluateModel for
// each row; the values change in place behind addresses already handed out.
class FakeProvider {
 public:
  FakeProvider() {
    provider_.host = this;
    provider_.checkData = &checkData;
    provider_.getModel = &getModel;
    provider_.getVariable = &getVariable;
    provider_.getModelRow = &getModelRow;
    provider_.rewindData = &rewindData;
    provider_.nextObservation = &nextObservation;
    provider_.evaluateModel = &evaluateModel;
    provider_.completeModelRow = &completeModelRow;
    response_.name = responseName_.c_str();
    response_.nameLength = static_cast<int64_t>(responseName_.size());
    // Starts with an intercept-only model, so the effect pointer and count agree even when a test
    // sets no design.
    setDesignColumns(1);
  }
  // A copy would keep `host`, the effect lists and the name pointer aimed at the source object, so
  // copying is ruled out.
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  CfDataProvider* provider() { return &provider_; }

  // Response model with `columns` design columns and one continuous effect per column.
  void setDesignColumns(int32_t columns, int32_t rawColumns = -1) {
    // Rebuilds the list, so effects from an earlier setResponseEffects are lost and that call must
    // come second. With 3 columns the effects start at columns 0, 1 and 2 and have 0, 1 and 1
    // other variables.
    responseEffects_.assign(static_cast<size_t>(columns), CfEffectInfo{});
    for (int32_t k = 0; k < columns; ++k) {
      CfEffectInfo& effect = responseEffects_[static_cast<size_t>(k)];
      effect.otherVariableCount = k == 0 ? 0 : 1;  // the intercept has no variable
      effect.levelCount = 1;
      effect.firstColumn = k;
      effect.columnCount = 1;
    }
    responseModel_.parameterCount = columns;
    responseModel_.designColumns = columns;
    // A negative count means as many raw columns as design columns; an explicit 0 is kept as 0.
    responseModel_.rawColumns = rawColumns < 0 ? columns : rawColumns;
    syncEffects();
  }
  // Replaces the effect list of the response model (design columns stay).
  void setResponseEffects(std::vector<CfEffectInfo> effects) {
    responseEffects_ = std::move(effects);
    // The model points into this vector's storage, which the move has just replaced, so pointer
    // and count must be set again.
    syncEffects();
  }

  // A class response with `levels` levels and its ordering fields.
  void setClassResponse(int32_t levels,
                        int32_t eventLevel = 1,
                        std::vector<int32_t> frequencies = {},
                        std::vector<int32_t> order = {}) {
    // No setter turns this back, so a numeric response needs a new FakeProvider.
    response_.isClass = 1;
    response_.levelCount = levels;
    response_.eventLevel = eventLevel;
    levelFrequencies_ = std::move(frequencies);
    levelOrder_ = std::move(order);
    // An empty list is passed on as null, which tells "not given" apart from a list of values. The
    // arrays belong to this object and are replaced by the next call.
    response_.levelFrequencies = levelFrequencies_.empty() ? nullptr : levelFrequencies_.data();
    response_.levelOrder = levelOrder_.empty() ? nullptr : levelOrder_.data();
  }
  void setResponseName(std::string name) {
    responseName_ = std::move(name);
    // The new string may sit in another buffer or have another length, so both fields are read
    // again after the move.
    response_.name = responseName_.c_str();
    response_.nameLength = static_cast<int64_t>(responseName_.size());
  }

  // These flags decide only whether getVariable returns the variable. nextObservation copies the
  // row's value in either case.
  void useWeight() { hasWeight_ = true; }
  void useFrequency() { hasFrequency_ = true; }
  void useOffset() { hasOffset_ = true; }
  void useTrials() { hasTrials_ = true; }

  // The repeated-measures model: subject effect, then the within and pair effects given a
  // positive level count.
  void setRepeated(int32_t subjectLevels,
                   int32_t withinLevels = 0,
                   int32_t pairALevels = 0,
                   int32_t pairBLevels = 0) {
    hasRepeated_ = true;
    repeatedEffects_.clear();
    repeatedRoles_.clear();
    // Pushes the effect and its role together, so index k means the same effect in both vectors;
    // evaluateModel relies on that to pick the level.
    auto add = [&](int32_t levels, int32_t role) {
      CfEffectInfo effect{};
      effect.classVariableCount = 1;
      effect.levelCount = levels;
      repeatedEffects_.push_back(effect);
      repeatedRoles_.push_back(role);
    };
    add(subjectLevels, 0);
    // Effects with no levels are left out rather than kept as gaps: setRepeated(10, 0, 4, 4) gives
    // three effects with roles 0, 2 and 3.
    if (withinLevels > 0) add(withinLevels, 1);
    if (pairALevels > 0) add(pairALevels, 2);
    if (pairBLevels > 0) add(pairBLevels, 3);
    repeatedModel_.effectCount = static_cast<int32_t>(repeatedEffects_.size());
    // The address is taken after the last push_back, because growth of the vector may move its
    // elements.
    repeatedModel_.effects = repeatedEffects_.data();
  }

  // The missingness model with `columns` design columns.
  void setMissModel(int32_t columns) {
    // From here on getModel finds the missingness model. Its row buffer gets its size later, in
    // checkData, so call this before the pass begins.
    hasMiss_ = true;
    missModel_.designColumns = columns;
    missModel_.parameterCount = columns;
    missModel_.rawColumns = columns;
  }

  // The status is what checkData returns, after it has still sized the row buffers.
  void setCheckStatus(int32_t status) { checkStatus_ = status; }

  std::vector<FakeRow> rows;

 private:
  static FakeProvider* self(CfDataProvider* provider) {
    return static_cast<FakeProvider*>(provider->host);
  }
  void syncEffects() {
    responseModel_.effectCount = static_cast<int32_t>(responseEffects_.size());
    responseModel_.effects = responseEffects_.data();
  }
  // Valid only after a nextObservation that returned 1. After a rewind `current_` is -1, and at
  // the end it is past the last row.
  const FakeRow& row() const { return rows[static_cast<size_t>(current_)]; }

  static int32_t checkData(CfDataProvider* provider) {
    FakeProvider* fake = self(provider);
    // Row addresses must stay put for the whole pass.
    fake->designRow_.assign(static_cast<size_t>(fake->responseModel_.designColumns) + 1, 0.0);
    // The extra element keeps each buffer non-empty, so data() gives a real address even for 0
    // columns and getModelRow does not mistake it for a missing row.
    fake->rawRow_.assign(static_cast<size_t>(fake->responseModel_.rawColumns) + 1, 0.0);
    fake->missRow_.assign(static_cast<size_t>(fake->missModel_.designColumns) + 1, 0.0);
    return fake->checkStatus_;
  }
  static CfModelObject* getModel(CfDataProvider* provider, const char16_t* name, int64_t length) {
    FakeProvider* fake = self(provider);
    // The length counts UTF-16 units and the match is exact. A model that was not set up gives
    // null, just like an unknown name.
    const std::u16string_view text(name, static_cast<size_t>(length));
    if (text == u"GEE Model") return &fake->responseModel_;
    if (text == u"REPEATED Model") return fake->hasRepeated_ ? &fake->repeatedModel_ : nullptr;
    if (text == u"MISS Model") return fake->hasMiss_ ? &fake->missModel_ : nullptr;
    return nullptr;
  }
  static CfVariableObject* getVariable(
      CfDataProvider* provider, CfModelObject* model, int32_t role, int64_t, int64_t) {
    FakeProvider* fake = self(provider);
    // Variables hang on the response model only; the other two models have none to give.
    if (model != &fake->responseModel_) return nullptr;
    switch (role) {
      case CLUSTFIT_ROLE_RESPONSE:
        return &fake->response_;
      case CLUSTFIT_ROLE_TRIALS:
        return fake->hasTrials_ ? &fake->trials_ : nullptr;
      case CLUSTFIT_ROLE_OFFSET:
        return fake->hasOffset_ ? &fake->offset_ : nullptr;
      case CLUSTFIT_ROLE_WEIGHT:
        return fake->hasWeight_ ? &fake->weight_ : nullptr;
      case CLUSTFIT_ROLE_FREQUENCY:
        return fake->hasFrequency_ ? &fake->frequency_ : nullptr;
      default:
        return nullptr;
    }
  }
  // Hands out the address of a buffer, not a copy of the row. checkData must have run first, since
  // it sizes the buffers and a later resize could move them.
  static int32_t getModelRow(
      CfDataProvider* provider, CfModelObject* model, int32_t kind, void* out, int64_t) {
    FakeProvider* fake = self(provider);
    const double* address = nullptr;
    if (model == &fake->responseModel_ && kind == CLUSTFIT_ROW_DESIGN) {
      address = fake->designRow_.data();
    } else if (model == &fake->responseModel_ && kind == CLUSTFIT_ROW_RAW) {
      address = fake->rawRow_.data();
    } else if (model == &fake->missModel_ && kind == CLUSTFIT_ROW_DESIGN) {
      address = fake->missRow_.data();
    }
    *static_cast<const double**>(out) = address;
    // A model and row kind that are not served give a null address and status 1.
    return address != nullptr ? 0 : 1;
  }
  static int32_t rewindData(CfDataProvider* provider) {
    // One before the first row, because nextObservation increments before it reads.
    self(provider)->current_ = -1;
    return 0;
  }
  static int32_t nextObservation(CfDataProvider* provider) {
    FakeProvider* fake = self(provider);
    // Two rows give 1, 1, 0. Further calls without a rewind keep returning 0.
    if (++fake->current_ >= static_cast<int64_t>(fake->rows.size())) return 0;
    const FakeRow& row = fake->row();
    // Written into the same variable objects each time, so pointers from getVariable stay valid
    // and see the new observation.
    fake->response_.value = row.response;
    fake->response_.levelIndex = row.responseLevel;
    fake->weight_.value = row.weight;
    fake->frequency_.value = row.frequency;
    fake->offset_.value = row.offset;
    fake->trials_.value = row.trials;
    return 1;
  }
  // Writes the current row's status and values for one model. Each model is evaluated separately,
  // so a row can carry a different status in each.
  static int32_t evaluateModel(CfDataProvider* provider, CfModelObject* model) {
    FakeProvider* fake = self(provider);
    const FakeRow& row = fake->row();
    if (model == &fake->responseModel_) {
      model->statusWord = row.status;
      copyInto(row.design, fake->designRow_);
      copyInto(row.raw.empty() ? row.design : row.raw, fake->rawRow_);
    } else if (model == &fake->repeatedModel_) {
      model->statusWord = row.repeatedStatus;
      for (size_t k = 0; k < fake->repeatedEffects_.size(); ++k) {
        const int32_t role = fake->repeatedRoles_[k];
        // The level comes from the stored role, not from k, since skipped effects shift the
        // positions.
        fake->repeatedEffects_[k].currentLevel = role == 0   ? row.subject
                                                 : role == 1 ? row.within
                                                 : role == 2 ? row.pairA
                                                             : row.pairB;
      }
    } else if (model == &fake->missModel_) {
      model->statusWord = row.missStatus;
      copyInto(row.missDesign, fake->missRow_);
    }
    return 0;
  }
  // Does nothing and reports success, as evaluateModel has already copied the whole row.
  static int32_t completeModelRow(CfDataProvider*, CfModelObject*, int32_t, int32_t) { return 0; }
  static void copyInto(const std::vector<double>& from, std::vector<double>& to) {
    // The shorter length wins. Two values copied into a buffer of four leave the last two as the
    // previous row had them, so give rows their full width.
    for (size_t j = 0; j < from.size() && j < to.size(); ++j) to[j] = from[j];
  }

  CfDataProvider provider_{};
  CfModelObject responseModel_{};
  CfModelObject repeatedModel_{};
  CfModelObject missModel_{};
  std::vector<CfEffectInfo> responseEffects_;
  std::vector<CfEffectInfo> repeatedEffects_;
  std::vector<int32_t> repeatedRoles_;  // 0 subject, 1 within, 2 pair A, 3 pair B
  CfVariableObject response_{};
  CfVariableObject weight_{};
  CfVariableObject frequency_{};
  CfVariableObject offset_{};
  CfVariableObject trials_{};
  std::string responseName_ = "y";
  // Storage behind the two pointers in `response_`; change it only through setClassResponse.
  std::vector<int32_t> levelFrequencies_;
  std::vector<int32_t> levelOrder_;
  bool hasWeight_ = false;
  bool hasFrequency_ = false;
  bool hasOffset_ = false;
  bool hasTrials_ = false;
  bool hasRepeated_ = false;
  bool hasMiss_ = false;
  int32_t checkStatus_ = 0;
  // Index of the current row, or -1 before the first.
  int64_t current_ = -1;
  std::vector<double> designRow_;
  std::vector<double> rawRow_;
  std::vector<double> missRow_;
};

}  // namespace clustfit::intake::testing
