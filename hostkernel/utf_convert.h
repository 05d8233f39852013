// UTF-8 <-> UTF-16 conversion for the kernel's converters and for the program, which prints
// the journal's UTF-16 texts as UTF-8. Invalid input never fails: each maximal ill-formed
// subsequence becomes one U+FFFD, as the Unicode standard recommends (chapter 3, "U+FFFD
// Substitution of Maximal Subparts"); a lone surrogate in UTF-16 also becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace clustfit::kernel {

inline constexpr char16_t kReplacementCharacter = 0xFFFD;

// A view of a UTF-16 text: `length` characters, or up to the terminator when `length` is 0
// or less. None gives an empty view.
std::u16string_view textView(const char16_t* text, int64_t length);

// Whole-text conversions.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Converts into a caller buffer of `capacity` units (UTF-16 characters or bytes). Gives the
// number of units the whole conversion needs; writes only complete characters that fit and,
// when a unit is left, a terminator behind them. `written` receives the units written (may be
// none). With no output buffer it only measures.
int64_t utf8ToUtf16(std::string_view text, char16_t* output, int64_t capacity, int64_t* written);
int64_t utf16ToUtf8(std::u16string_view text, char* output, int64_t capacity, int64_t* written);

}  // namespace clustfit::kernel
