#pragma once
// Text helpers that a fatal-signal handler may call: no allocation, no locks, no stdio, no locale. Everything
// works on caller-owned buffers and stays within the sizes it is given.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "errorreporting/SecretRuns.h"

namespace errorreporting {

// printf-style formatting for the conversions the reports use: %d %i %u %x %X %o %c %s %p %%, the flags '-' '0'
// '+' ' ' '#', a width and a precision (digits or '*'), and the lengths hh h l ll z j t. Floating point is not
// supported (the conversion is copied as it stands). Always ends `out` with a zero when `size` > 0 and returns
// the length the whole text needs, as snprintf does, so a result >= `size` means it was cut.
size_t FormatTextV(char* out, size_t size, const char* format, va_list args);
size_t FormatText(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Copies `text` into `out` (size `size` > 0) and ends it with a zero; false when it had to be cut.
bool CopyText(char* out, size_t size, const char* text);

// True when `text` holds `part`, ASCII letters compared without regard to case.
bool ContainsNoCase(const char* text, size_t length, const char* part);

// Reads an unsigned decimal or hexadecimal number at `*text`, moving `*text` past it; false when no digit is
// there. Overflow wraps, which the bounded inputs here (proc files) never reach.
bool ParseUnsigned(const char** text, const char* end, uint64_t& value, int base = 10);

// The last part of a path, after its last '/'.
const char* BaseName(const char* path);

// True when a name marks its value as a secret. The name is read as words, split at every character that is
// neither letter nor digit, between a letter and a digit, and where a lower-case letter meets an upper-case one
// (m_szPassword: m, sz, Password). A word marks a secret when it is PWD, PASS, PAT, KEY or SSHPASS, or ends in
// PASSWORD, PASSWD, PASSPHRASE, SECRET, TOKEN, CREDENTIAL or APIKEY; the last word of a name also when it is PW,
// AUTH, BEARER or JWT (before another word these name a kind, a socket or a file: AUTH_TYPE, SSH_AUTH_SOCK); each
// also with a plural S, in any case. So MYSQL_PWD, GITHUB_PAT, apiKey, dbpassword, DB_PW and REDISCLI_AUTH are
// secrets, and PATH, OLDPWD, KEYBOARD, BYPASS, TOKENIZERS and SSH_AUTH_SOCK are not.
bool IsSecretName(const char* name, size_t length);

// The parts of a text that hold secrets, by their offsets [begin, end); a part may be empty (a secret's empty
// value). Past kMaxTextSpans parts, a new one joins the last, so that more is masked, never less.
struct TextSpan {
    size_t begin;
    size_t end;
};
struct SecretParts {
    static constexpr size_t kMaxTextSpans = 32;
    TextSpan spans[kMaxTextSpans];
    size_t count = 0;
    void Add(size_t begin, size_t end);
};

// The secret parts of an environment entry "NAME=value": the whole value when the name marks a secret (but not
// PWD, the shell's working folder); what follows the first ':' when the name's last word is USER ("alice:password"
// keeps its user); else the user part of every URL in the value ("scheme://user:password@host" keeps scheme and
// host), and for a name holding PROXY also a leading "user:password@" without a scheme.
void EnvironmentSecretParts(const char* entry, size_t length, SecretParts& parts);

// The secret parts of a command line, its arguments one after the other each ended by a zero (as
// /proc/self/cmdline and the argument block at the top of the main stack hold them; the last zero may be missing):
//   - the value of an option whose name marks a secret: "--password=value", "-api_token=value", and the argument
//     after "--password", whatever it starts with (a password may begin with '-');
//   - the password of a "user:password" pair given to an option whose last word is USER: "--user=alice:pw",
//     "--proxy-user alice:pw";
//   - the value of the service's own password switch, "-P:value" or "/P:value" (either case);
//   - what the environment rule masks in "NAME=value", and the user part of a URL.
// Short options such as "-p" are left alone: as often as not they give a port or a path.
void ArgumentSecretParts(const char* arguments, size_t size, SecretParts& parts);

// Copies `length` bytes of a text from outside as the service's logs write such a text: every control character
// and the backslash as \xHH, so that it can neither end a report line and start one of its own nor pass for an
// escape. Always ends `out` with a zero; cut to fit, never inside an escape. Returns the length the whole text
// needs.
size_t EscapeText(const char* text, size_t length, char* out, size_t size);

// A text from outside, escaped (EscapeText) into a buffer of its own for one report line, cut to fit. With `runs`,
// each copy of a masked value in it is "********": looked for in the text as it stands, since an escape in the
// middle of one would cut it into pieces shorter than a run.
class EscapedText {
  public:
    explicit EscapedText(const char* text, const SecretRuns* runs = nullptr);
    const char* c_str() const { return m_Text; }

  private:
    char m_Text[4096];
};

// Copies an environment entry "NAME=value" into `out` as the report shows it: each secret part
// (EnvironmentSecretParts) and each copy of a masked value (`runs`, may be null) replaced by "********", then
// escaped (EscapeText). The copy is cut to fit.
void MaskEnvironmentEntry(const char* entry, char* out, size_t size, const SecretRuns* runs = nullptr);

// The command line (arguments as ArgumentSecretParts takes them) as the report shows it: the arguments separated
// by blanks, each secret part and each copy of a masked value (`runs`, may be null) replaced by "********", the
// rest escaped. Cut to fit.
void MaskedCommandLine(const char* arguments, size_t size, char* out, size_t outSize, const SecretRuns* runs = nullptr);

// Overwrites each secret part of `text` with `fill`, in place, so that the text keeps its length.
void FillSecretParts(char* text, size_t length, const SecretParts& parts, char fill);

}  // namespace errorreporting
