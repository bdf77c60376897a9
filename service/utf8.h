// Well-formedness of UTF-8 text, as the Unicode standard defines it.
#ifndef KELVRA_SERVICE_UTF8_H_
#define KELVRA_SERVICE_UTF8_H_

#include <stddef.h>

// True when the `length` bytes at `text` are well-formed UTF-8: no stray or
// missing continuation byte, no overlong form, no encoded surrogate, nothing
// above U+10FFFF and no sequence cut off by the end. Safe from any thread.
bool isValidUtf8(const char* text, size_t length);

#endif  // KELVRA_SERVICE_UTF8_H_
