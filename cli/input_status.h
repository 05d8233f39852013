// Outcome of reading or parsing the user's input (data files, formulas, options). A failed
// status carries a message ready to print as is and, for parsed texts, the 0-based character
// position of the fault; the program turns a failure into exit status 2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace clustfit::cli {

class [[nodiscard]] InputStatus {
 public:
  // Success.
  InputStatus() = default;

  // A failure with its printable message; `position` is the 0-based character position in
  // the parsed text, or -1 when the fault has no position.
  static InputStatus error(std::string message, int64_t position = -1) {
    InputStatus status;
    status.failed_ = true;
    status.message_ = std::move(message);
    status.position_ = position;
    return status;
  }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  int64_t position() const { return position_; }

 private:
  bool failed_ = false;
  std::string message_;
  int64_t position_ = -1;
};

// The 0-based character position of byte `byteOffset` in the UTF-8 `text`.
inline int64_t characterPosition(std::string_view text, size_t byteOffset) {
  int64_t position = 0;
  for (size_t i = 0; i < byteOffset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++position;
  }
  return position;
}

// A failure at byte `byteOffset` of the UTF-8 `text`, told by its character position.
inline InputStatus errorAtByte(std::string_view text, const std::string& what, size_t byteOffset) {
  const int64_t position = characterPosition(text, byteOffset);
  return InputStatus::error(what + " at position " + std::to_string(position), position);
}

}  // namespace clustfit::cli
