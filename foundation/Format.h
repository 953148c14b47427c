#pragma once
// printf-style formatting into a std::string, as the system's texts are written with CString::Format.
#include <cstdarg>
#include <string>

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);
