#pragma once
// Decoding of MIME header text: RFC 2047 encoded words ("=?charset?B|Q?data?="), the in-place Base64 and Q
// decoders, character-set conversion to the program's text form (UTF-8, which stands for the ANSI code page of
// the system's first platform), and the file name of an attachment header.
#include <cstddef>
#include <string>

class CLogging;

// --- in place, on C texts ------------------------------------------------------------------------------------
// Each writes its result over the text (never longer than the text) and terminates it.

// Base64 of RFC 2045: characters outside the alphabet are skipped, decoding stops at '='. Returns the number of
// decoded bytes (the result may hold zero bytes).
size_t Base64DecodeInPlace(char* text);
// The Q form: "=" and two hexadecimal digits give the byte (a zero byte is dropped), "=" CR LF is removed, '_'
// becomes a blank; an '=' that starts neither stays as it is. Returns the new length.
size_t QPDecodeInPlace(char* text);
// UTF-8 to the program's text form: a byte that does not belong to a valid UTF-8 sequence becomes '?'.
void Utf8ToAnsiInPlace(char* text);
// Replaces every encoded word by its decoded bytes (without character-set conversion); a word whose encoding is
// not B or Q ends the scan, and so does a word without its closing "?=".
void DecodeEncodedWordsInPlace(char* text);
// The Q form of `length` bytes into `out` of `outSize` bytes: a blank becomes '_', '!', '*', '+', '-', '/',
// digits and letters stay, every other byte becomes '=' and two upper-case hexadecimal digits. Stops at a zero
// byte or when the next character would not fit with the terminating zero. Returns the output length.
int QEncodeBuffer(const unsigned char* bytes, size_t length, char* out, size_t outSize);

// --- header text ---------------------------------------------------------------------------------------------

// A header value with every encoded word decoded and converted from its charset; plain text between words is
// kept (blank runs between two adjacent encoded words are dropped, as RFC 2047 asks), a malformed word stays as
// it stands, and the result is trimmed of blanks. `log` receives conversion failures (may be null).
std::string DecodeHeaderText(const std::string& text, CLogging* log = nullptr);
// The bytes of one encoded word given without its "=?" and "?=" ("charset?Q?data"), without charset conversion.
// A word without '?', or with another letter than B or Q, is given back as it stands.
std::string DecodeEncodedWord(const std::string& word);

// Character-set conversion into `out`; 1 on success, 0 on failure (then `out` is left as it was). The
// ISO-2022-JP form gives 0 at once when the system cannot convert that charset.
int Utf8ToAnsi(const std::string& text, std::string& out, CLogging* log = nullptr);
int Iso2022JpToAnsi(const std::string& text, std::string& out, CLogging* log = nullptr);
// Any charset the system knows, by its MIME name; 0 when unknown or when the bytes do not fit the charset.
int CharsetToAnsi(const std::string& charset, const std::string& text, std::string& out);

// The file name of a Content-Disposition or Content-Type value ("filename=" or else "name="), unquoted and, when
// it is an encoded word, decoded. Empty when the value names none.
std::string GetAttachmentFileName(const std::string& value);
// The value of leading hexadecimal digits (any case); saturates at INT_MAX.
int HexTextToInt(const std::string& text);
