// The status the engine's routines return: 0 for success, one of the system's int32 codes
// (an engine message code or a host code) otherwise, or "already reported" when the step that
// found the problem has written its message and the callers only pass the failure up.
// Exported entry points turn it back into an int32 at the plug-in boundary.
#pragma once

#include <cstdint>

namespace clustfit::core {

class [[nodiscard]] Status {
 public:
  // The value of "already reported" at the boundary, where int32 statuses are compared.
  static constexpr int32_t kAlreadyReportedCode = -1;

  constexpr Status() = default;
  constexpr explicit Status(int32_t code) : code_(code) {}

  static constexpr Status ok() { return Status(); }
  static constexpr Status alreadyReported() { return Status(kAlreadyReportedCode); }

  constexpr bool isOk() const { return code_ == 0; }
  constexpr bool failed() const { return code_ != 0; }
  constexpr bool isAlreadyReported() const { return code_ == kAlreadyReportedCode; }
  // The int32 status for the boundary and for callers that map codes to messages.
  constexpr int32_t code() const { return code_; }

  friend constexpr bool operator==(Status, Status) = default;

 private:
  int32_t code_ = 0;
};

// The failure whose message is already in the journal: callers pass it up and report nothing.
inline constexpr Status kAlreadyReported = Status::alreadyReported();

}  // namespace clustfit::core

// Evaluates a Status expression once and returns it from the calling function when it failed.
#define CLUSTFIT_RETURN_IF_ERROR(expression)                                                       \
  do {                                                                                             \
    if (const ::clustfit::core::Status clustfitStatus_ = (expression); clustfitStatus_.failed()) { \
      return clustfitStatus_;                                                                      \
    }                                                                                              \
  } while (false)
