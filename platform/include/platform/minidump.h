#ifndef PLATFORM_MINIDUMP_H_
#define PLATFORM_MINIDUMP_H_

#include <cstdint>

namespace platform {

struct ExceptionPointers;

// A file opened for a crash dump: a raw descriptor here, -1 when none.
using DumpFile = int;
inline constexpr DumpFile kInvalidDumpFile = -1;

// Creates (or truncates) the file at |path| for writing a dump, without allocating: write-through
// (every write reaches the disk before it returns), readable by this user only, closed on exec.
// Returns kInvalidDumpFile when it cannot be created. Async-signal-safe.
DumpFile CreateDumpFile(const wchar_t* path);
void CloseDumpFile(DumpFile file);

// Writes a minidump of this process into |file| (little-endian, the public minidump layout):
//  - system information: x86-64, Linux, the kernel release as the service-pack text;
//  - the exception: the signal number as code, the signal's si_code as flags, the faulting
//    address, the thread |thread_id|, and that thread's context;
//  - the thread list: every thread of /proc/self/task. The faulting thread carries the full
//    register context from its signal frame (integer, control, segment and x87/SSE state) and
//    its stack from the stack pointer (less the 128-byte red zone) up to 64 KiB or the end of
//    its stack mapping. Other threads cannot be stopped safely from inside the process: for a
//    thread blocked in a system call the kernel tells its stack and instruction pointers
//    (/proc/self/task/<tid>/syscall), which the context then carries (control flags only) along
//    with up to 16 KiB of its stack; a running thread gets a zero context and no stack;
//  - the memory list: the stacks above;
//  - the module list: every ELF image mapped from a file (/proc/self/maps), with its base, size,
//    path and GNU build id (read from the mapped image, or from the file when the image's notes
//    are not mapped) in the ELF code-view record;
//  - the text of /proc/self/maps, as the Linux maps stream that readers use for memory regions.
// |pointers| may be null: the dump then has no exception stream and no faulting context.
// Async-signal-safe: raw system calls and static buffers only, nothing allocated; meant to run
// once per process (it is not reentrant). Returns false when a write failed; what was written
// stays in the file.
bool MiniDumpWriteDump(DumpFile file, std::uint32_t thread_id, const ExceptionPointers* pointers);

}  // namespace platform

#endif  // PLATFORM_MINIDUMP_H_
