// Async-signal-safety: this formatter is called from crash handlers. It touches only the caller's
// buffer and its own stack: no allocation, no locale, no stdio, no locks.
#include "crash/signal_safe_format.h"

#include <cstdarg>

namespace zarn::base {
namespace {

constexpr std::size_t kMaxCount = 2147483647;

// Collects characters in the caller's buffer while always keeping one slot free for the
// terminator. Once that slot is reached, further characters are dropped and truncated_ is set, but
// formatting still runs to the end. Example: with count 4 and the text "abcde", the buffer holds
// "abc" and the call reports kFormatInsufficientBuffer.
class Output {
 public:
  Output(wchar_t* buffer, std::size_t count) : buffer_(buffer), count_(count) {}
  void Put(wchar_t c) {
    if (length_ + 1 < count_) {
      buffer_[length_++] = c;
    } else {
      truncated_ = true;
    }
  }
  // length_ never exceeds count_ - 1, so the terminator always lands inside the buffer.
  void Finish() { buffer_[length_] = L'\0'; }
  bool truncated() const { return truncated_; }

 private:
  wchar_t* buffer_;
  std::size_t count_;
  std::size_t length_ = 0;
  bool truncated_ = false;
};

// Fills digits with the least significant digit first and writes them out in reverse. 24 slots are
// enough because an unsigned long long has at most 20 digits. The width counts the sign. Spaces go
// before the sign and zeros after it, so -42 with width 5 gives "  -42", or "-0042" with the '0'
// flag.
void PutNumber(Output* out, unsigned long long magnitude, bool negative, bool zero_pad,
               int width) {
  wchar_t digits[24];
  int n = 0;
  // A do-while loop, so a zero value still prints "0".
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int length = n + (negative ? 1 : 0);
  if (!zero_pad) {
    for (int i = length; i < width; ++i) out->Put(L' ');
  }
  if (negative) out->Put(L'-');
  if (zero_pad) {
    for (int i = length; i < width; ++i) out->Put(L'0');
  }
  while (n > 0) out->Put(digits[--n]);
}

}  // namespace

std::uint32_t FormatToBufferSignalSafe(wchar_t* buffer, std::size_t count, const wchar_t* format,
                                       ...) {
  // Checks the buffer and count before anything is written. The buffer is touched only when it is
  // non-null and count is non-zero.
  if (buffer == nullptr || count == 0 || count > kMaxCount) {
    if (buffer != nullptr && count != 0) buffer[0] = L'\0';
    return kFormatInvalidArgument;
  }
  if (format == nullptr) {
    buffer[0] = L'\0';
    return kFormatInvalidArgument;
  }
  Output out(buffer, count);
  va_list arguments;
  va_start(arguments, format);
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    if (*p != L'%') {
      out.Put(*p);
      continue;
    }
    // A '%' at the end of the format leaves p on the terminator, which falls to the default case
    // and fails. The loop therefore never steps past the end.
    ++p;
    if (*p == L'%') {
      out.Put(L'%');
      continue;
    }
    bool zero_pad = false;
    if (*p == L'0') {
      zero_pad = true;
      ++p;
    }
    int width = 0;
    while (*p >= L'0' && *p <= L'9') width = width * 10 + static_cast<int>(*p++ - L'0');
    bool is_long = false;
    if (*p == L'l') {
      is_long = true;
      ++p;
    }
    switch (*p) {
      case L'd': {
        long long value = is_long ? va_arg(arguments, long) : va_arg(arguments, int);
        // Negating in unsigned arithmetic keeps the most negative value from overflowing.
        unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                      : static_cast<unsigned long long>(value);
        PutNumber(&out, magnitude, value < 0, zero_pad, width);
        break;
      }
      case L'u': {
        unsigned long long value =
            is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned int);
        PutNumber(&out, value, false, zero_pad, width);
        break;
      }
      // %ls arrives here as well, since the 'l' flag changes nothing for strings.
      case L's': {
        const wchar_t* text = va_arg(arguments, const wchar_t*);
        if (text == nullptr) text = L"(null)";
        while (*text != L'\0') out.Put(*text++);
        break;
      }
      default:
        // Discards any text already written, so a failed call always leaves an empty buffer.
        va_end(arguments);
        buffer[0] = L'\0';
        return kFormatInvalidArgument;
    }
  }
  va_end(arguments);
  out.Finish();
  return out.truncated() ? kFormatInsufficientBuffer : 0;
}

}  // namespace zarn::base
