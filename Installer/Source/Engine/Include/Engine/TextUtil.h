#pragma once
// The engine's small kit of text and path functions on UTF-8 texts. They
// treat texts as bytes and never fail.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

std::string ReplaceChar(std::string_view text, char from, char to);
// Every "/" becomes "\".
std::string ToNativePath(std::string_view path);
// Up to and including the last "/" or "\", in native form; "" without one.
std::string GetParentFolder(std::string_view path);
std::string StripTrailingChar(std::string_view text, char c);
std::string StripTrailingSeparators(std::string_view path);
// Appends c unless the text ends with it ("" becomes c).
std::string EnsureTrailingChar(std::string_view text, char c);
// ASCII letters only.
std::string ToUpper(std::string_view text);
std::string RemoveChar(std::string_view text, char c);
// Left to right, without overlaps; an empty find changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replacement);
// Field `index` (0-based) of the text split at the separator; "" past the last.
std::string GetField(std::string_view text, char separator, size_t index);
// Appends the non-empty pieces between separators; returns the list's size.
size_t SplitString(std::string_view text, char separator, std::vector<std::string>& out);
// Double quote, "&", "<" and ">" as entities (the apostrophe stays).
std::string XmlEscape(std::string_view text);
// The volume part of the native path as the file layer sees it ("C:\",
// "\\server\share\"); "<unknown>" when it has none.
std::string GetVolumeRoot(std::string_view path);

std::u16string Utf8ToWide(std::string_view text);
std::u16string Utf8CStrToWide(const char* text);
std::string WideToUtf8(std::u16string_view text);
std::string WideCStrToUtf8(const char16_t* text);
