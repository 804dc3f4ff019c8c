#ifndef PLATFORM_FILE_COPY_H_
#define PLATFORM_FILE_COPY_H_

#include <cstdint>
#include <cstdio>

namespace platform {

// Appends the whole content of |from| (from its first byte, whatever its position) to the end of
// |to|. Both streams are flushed first; afterwards |to| is positioned at its new end and |from|
// at its end. Lets the kernel copy the bytes when it can, else copies through a 4096-byte buffer;
// memory use does not depend on the size. Returns the number of bytes appended, or -1 when
// reading or writing failed (some bytes may have been appended by then).
std::int64_t AppendFileContents(std::FILE* from, std::FILE* to);

}  // namespace platform

#endif  // PLATFORM_FILE_COPY_H_
