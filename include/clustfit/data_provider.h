// The host's data provider: the engine pulls observations, design rows, class levels,
// effects and variables through it; nothing is pushed to the engine. The provider owns
// every object it hands out; they stay valid until the instance is destroyed. Row and
// variable contents follow the current observation (nextObservation + evaluateModel).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// StatusWord bits of a model for the current observation (0 = usable).
#define CLUSTFIT_STATUS_RESPONSE_INVALID 0x1u    // response unusable for residuals
#define CLUSTFIT_STATUS_RESPONSE_MISSING 0x4u    // the response is missing
#define CLUSTFIT_STATUS_WEIGHT_INVALID 0x8u      // weight missing or not positive
#define CLUSTFIT_STATUS_FREQ_INVALID 0x10u       // frequency missing or below 1
#define CLUSTFIT_STATUS_COVARIATE_MISSING 0x20u  // a covariate of the model is missing
#define CLUSTFIT_STATUS_TRIALS_INVALID 0x80u     // trials missing, or events outside 0..trials
#define CLUSTFIT_STATUS_FREQ_NOT_COUNTED 0x100u  // the frequency is not counted as read
#define CLUSTFIT_STATUS_OFFSET_MISSING 0x200u    // the offset is missing

// Variable roles for getVariable.
#define CLUSTFIT_ROLE_RESPONSE 2
#define CLUSTFIT_ROLE_TRIALS 3
#define CLUSTFIT_ROLE_OFFSET 4
#define CLUSTFIT_ROLE_WEIGHT 5
#define CLUSTFIT_ROLE_FREQUENCY 6

// Row kinds for getModelRow.
#define CLUSTFIT_ROW_CLASS_COUNT 9  // out: int32_t, the model's number of class variables
#define CLUSTFIT_ROW_RAW 15         // out: const double*, the raw covariate row
#define CLUSTFIT_ROW_DESIGN 16      // out: const double*, the design row

// One effect of a model, in model order.
typedef struct CfEffectInfo {
  const char16_t* name;           // "Intercept", "trt", "trt:visit"
  int64_t nameLength;             // characters
  int32_t otherVariableCount;     // continuous variables of the effect
  int32_t classVariableCount;     // class variables of the effect
  int32_t levelCount;             // level combinations (1 for a continuous effect)
  int32_t firstColumn;            // first design column
  int32_t columnCount;            // design columns
  int32_t currentLevel;           // combination of the current observation; < 0 when missing
  const int32_t* classVariables;  // class-variable numbers (index in the provider's list)
  // levelCount x classVariableCount level indexes: combination c, class variable v at
  // c * classVariableCount + v; the first variable varies slowest.
  const int32_t* levelCombinations;
} CfEffectInfo;

typedef struct CfModelObject {
  uint32_t statusWord;     // CLUSTFIT_STATUS_* of the current observation
  int32_t parameterCount;  // design columns (the intercept included)
  int32_t designColumns;
  int32_t rawColumns;
  int32_t effectCount;
  const CfEffectInfo* effects;
} CfModelObject;

typedef struct CfVariableObject {
  const char* name;  // narrow UTF-8
  int64_t nameLength;
  int32_t isClass;    // the variable has levels
  int32_t isNumeric;  // numeric column (levels are numbers)
  int32_t levelCount;
  const int32_t* levelFrequencies;  // per level: usable observations at that level
  const int32_t* levelOrder;        // per level: its ordered position (0-based)
  const char* const* levelTexts;    // per level: formatted text, UTF-8, not terminated
  const int32_t* levelTextLengths;
  const double* levelValues;  // per level: the number (numeric variables only)
  int32_t formattedWidth;     // widest level text
  double value;               // current numeric value (missing: the host's missing value)
  int32_t levelIndex;         // current level; negative when missing
  // Ordering of a binary or multinomial response.
  int32_t eventLevel;      // 0: model 1 - index; -1: decided by orderKind; else the level index
  int32_t orderKind;       // -1 ascending, -3 descending (with referenceLevel), 0 default
  int32_t referenceLevel;  // reference level index
  int32_t eventGiven;      // the user named the event level
  int32_t orderFlag;       // a non-default order was requested
} CfVariableObject;

typedef struct CfDataProvider CfDataProvider;
struct CfDataProvider {
  void* host;  // the provider's own state
  // 0 when the data can be read.
  int32_t (*checkData)(CfDataProvider* provider);
  // "GEE Model", "REPEATED Model", "MISS Model"; none when the model does not exist.
  CfModelObject* (*getModel)(CfDataProvider* provider, const char16_t* name, int64_t length);
  CfVariableObject* (*getVariable)(CfDataProvider* provider,
                                   CfModelObject* model,
                                   int32_t role,
                                   int64_t reserved1,
                                   int64_t reserved2);
  // Row of `kind` (CLUSTFIT_ROW_*) into *out; 0 on success. Row addresses stay valid for
  // the whole pass.
  int32_t (*getModelRow)(
      CfDataProvider* provider, CfModelObject* model, int32_t kind, void* out, int64_t reserved);
  int32_t (*rewindData)(CfDataProvider* provider);
  // Nonzero while an observation is current.
  int32_t (*nextObservation)(CfDataProvider* provider);
  // Makes the model's status word, rows and effect levels refer to the current observation.
  int32_t (*evaluateModel)(CfDataProvider* provider, CfModelObject* model);
  int32_t (*completeModelRow)(CfDataProvider* provider,
                              CfModelObject* model,
                              int32_t mode,
                              int32_t reserved);
  // Class variable `index` of the whole request (0-based), or none after the last.
  CfVariableObject* (*classVariableAt)(CfDataProvider* provider, int32_t index, int32_t reserved);
  // The variable object of class variable `number` of the model.
  CfVariableObject* (*classVariableObject)(CfDataProvider* provider,
                                           CfModelObject* model,
                                           int64_t reserved1,
                                           int64_t reserved2,
                                           int32_t number);
  // Sets a variable's current value (pair rows pushed by the host; a class variable whose levels
  // are texts takes its level index); 0 on success. Evaluating the repeated-measures model then
  // gives the subject of the values set, until the data are read again.
  int32_t (*setVariableValue)(CfDataProvider* provider,
                              CfVariableObject* variable,
                              const double* value);
};

#ifdef __cplusplus
}  // extern "C"
#endif
