// CString: the text operations the dialogs use, and a wide printf of our own.

#include "dlgkit.h"

#include <cstdarg>

namespace {

// Left-justifies with spaces, otherwise right-justifies with fill; a zero fill keeps the minus
// sign in front, e.g. body "-42" at width 5 gives "-0042", while width 2 leaves "-42" unchanged.
void Pad(std::basic_string<WCHAR>& out, const std::basic_string<WCHAR>& body, int width, bool left, WCHAR fill) {
  int padding = width - static_cast<int>(body.size());
  if (padding <= 0) {
    out += body;
  } else if (left) {
    out += body;
    out.append(static_cast<size_t>(padding), TEXT(' '));
  } else if (fill == TEXT('0') && !body.empty() && body[0] == TEXT('-')) {
    out += TEXT('-');
    out.append(static_cast<size_t>(padding), TEXT('0'));
    out.append(body, 1);
  } else {
    out.append(static_cast<size_t>(padding), fill);
    out += body;
  }
}

// Builds digits from the least significant up; the do-while makes 0 give "0". E.g. 255 in base 16
// gives "ff".
std::basic_string<WCHAR> Digits(unsigned long long value, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::basic_string<WCHAR> text;
  do {
    text.insert(text.begin(), static_cast<WCHAR>(digits[value % base]));
    value /= base;
  } while (value != 0);
  return text;
}

}  // namespace

CString CString::Left(int count) const {
  CString result;
  // A negative count gives an empty string; a count past the end stops at the end.
  result.text_ = text_.substr(0, static_cast<size_t>(count < 0 ? 0 : count));
  return result;
}

CString CString::Mid(int first, int count) const {
  CString result;
  // A start outside the string gives an empty result; a negative count takes the rest.
  if (first < 0 || static_cast<size_t>(first) >= text_.size()) return result;
  result.text_ = text_.substr(static_cast<size_t>(first), count < 0 ? std::basic_string<WCHAR>::npos : static_cast<size_t>(count));
  return result;
}

int CString::Find(LPCWSTR sub, int start) const {
  // A null sub searches for the empty string, a negative start searches from 0, and not found
  // gives -1.
  size_t at = text_.find(sub ? sub : TEXT(""), static_cast<size_t>(start < 0 ? 0 : start));
  return at == std::basic_string<WCHAR>::npos ? -1 : static_cast<int>(at);
}

int CString::Compare(LPCWSTR other) const { return text_.compare(other ? other : TEXT("")); }

int CString::Replace(LPCWSTR oldText, LPCWSTR newText) {
  std::basic_string<WCHAR> from = oldText ? oldText : TEXT(""), to = newText ? newText : TEXT("");
  // An empty search text would match at the same place forever, so nothing is replaced.
  if (from.empty()) return 0;
  int count = 0;
  // Each search resumes past the inserted text, so a replacement is never rescanned: replacing "a"
  // with "aa" in "aa" gives "aaaa" and returns 2.
  for (size_t at = text_.find(from); at != std::basic_string<WCHAR>::npos; at = text_.find(from, at + to.size())) {
    text_.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

void CString::Format(LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  std::basic_string<WCHAR> out;
  for (const WCHAR* p = format; p && *p; ++p) {
    if (*p != TEXT('%')) {
      out += *p;
      continue;
    }
    ++p;
    bool left = false;
    WCHAR fill = TEXT(' ');
    for (;; ++p) {
      if (*p == TEXT('-')) left = true;
      else if (*p == TEXT('0')) fill = TEXT('0');
      else break;
    }
    int width = 0;
    for (; *p >= TEXT('0') && *p <= TEXT('9'); ++p) width = width * 10 + (*p - TEXT('0'));
    bool longLong = false;
    // Only "ll" reads a 64-bit argument; a single l or h still reads an int-sized value.
    while (*p == TEXT('l') || *p == TEXT('h')) {
      if (*p == TEXT('l') && p[1] == TEXT('l')) longLong = true, ++p;
      ++p;
    }
    std::basic_string<WCHAR> body;
    switch (*p) {
      case TEXT('d'):
      case TEXT('i'): {
        long long value = longLong ? va_arg(args, long long) : va_arg(args, int);
        // A negative value becomes a minus sign plus the digits of its magnitude, so Pad can put
        // zeros between them.
        body = value < 0 ? TEXT("-") + Digits(static_cast<unsigned long long>(-value), 10, false) : Digits(value, 10, false);
        break;
      }
      case TEXT('u'):
      case TEXT('x'):
      case TEXT('X'): {
        unsigned long long value = longLong ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
        body = Digits(value, *p == TEXT('u') ? 10 : 16, *p == TEXT('X'));
        break;
      }
      case TEXT('c'):
        body = static_cast<WCHAR>(va_arg(args, int));
        break;
      case TEXT('s'): {
        const WCHAR* text = va_arg(args, const WCHAR*);
        body = text ? text : TEXT("(null)");
        // Zero padding never applies to strings, even with the '0' flag.
        fill = TEXT(' ');
        break;
      }
      case TEXT('%'):
        body = TEXT("%");
        break;
      case 0:
        // Stepping back lets the loop's ++p land on the terminator and end the loop.
        --p;  // a lone % at the end
        break;
      default:
        // An unknown conversion is copied with its %, and no argument is read for it.
        body = std::basic_string<WCHAR>(TEXT("%")) + *p;
    }
    Pad(out, body, width, left, fill);
  }
  va_end(args);
  text_ = out;
}

BOOL CString::LoadString(UINT id) {
  LPCWSTR resource = nullptr;
  // With a buffer size of 0, LoadStringW stores a read-only pointer to the resource text instead
  // of copying it; that text need not be null-terminated, so the returned length bounds the copy.
  int length = ::LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&resource), 0);
  if (length <= 0 || resource == nullptr) {
    text_.clear();
    return FALSE;
  }
  text_.assign(resource, static_cast<size_t>(length));
  return TRUE;
}

LPWSTR CString::GetBuffer(int minLength) {
  // Only grows the string, never shrinks it.
  if (static_cast<int>(text_.size()) < minLength) text_.resize(static_cast<size_t>(minLength));
  return text_.data();
}

void CString::ReleaseBuffer(int newLength) {
  // -1 measures up to the first null the caller wrote into the buffer.
  if (newLength < 0) newLength = static_cast<int>(std::char_traits<WCHAR>::length(text_.c_str()));
  text_.resize(static_cast<size_t>(newLength));
}
