// Between the program's UTF-8 texts and the UTF-16 texts that the Windows
// API takes. Used only at that boundary, inside the platform layer. Pure,
// any thread.
#ifndef UPDATER_PLATFORM_WIDE_TEXT_H_
#define UPDATER_PLATFORM_WIDE_TEXT_H_

#include <string>

// Invalid UTF-8 becomes U+FFFD; "" stays "".
std::wstring to_wide(const std::string& text);

// Unpaired surrogates become U+FFFD; "" stays "".
std::string from_wide(const std::wstring& text);
std::string from_wide(const wchar_t* text);

#endif  // UPDATER_PLATFORM_WIDE_TEXT_H_
