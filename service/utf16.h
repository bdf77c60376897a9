// UTF-16 text, as the engine holds its strings, turned into UTF-8.
#ifndef KELVRA_SERVICE_UTF16_H_
#define KELVRA_SERVICE_UTF16_H_

#include <stddef.h>
#include <stdint.h>

// Writes the UTF-8 form of the `count` code units at `units` into `out`,
// which must hold 3 * count bytes; writes no terminator and returns the
// number of bytes written. Stops before the first unpaired surrogate and
// writes nothing for it or for anything after it; U+0000 becomes a zero byte
// like any other character. This is the engine's own conversion, byte for
// byte, without its cost per character. Safe from any thread.
size_t convertUtf16ToUtf8(const uint16_t* units, size_t count, char* out);

#endif  // KELVRA_SERVICE_UTF16_H_
