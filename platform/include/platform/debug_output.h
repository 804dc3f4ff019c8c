#ifndef PLATFORM_DEBUG_OUTPUT_H_
#define PLATFORM_DEBUG_OUTPUT_H_

#include <cstddef>
#include <string>

namespace platform {

// Writes one message to the debugger output, as it stands (no prefix, no line end added).
//
// Where it goes: when the environment variable DEBUG_OUTPUT_FILE names a file at process start,
// each message is appended to that file with one write (messages from several threads and
// processes never interleave); "-" means standard error. Otherwise each message goes to the
// system log (syslog, facility user, priority debug, tagged with the program name).
// May be called from any thread.
void DebugOutput(const char* text);
void DebugOutputW(const wchar_t* text);

// Same as DebugOutput, but only async-signal-safe work: it writes to the DEBUG_OUTPUT_FILE
// target if one is set and otherwise to standard error. For crash handlers.
void DebugOutputSignalSafe(const char* text, std::size_t length);

// Sends later messages to |path| as DEBUG_OUTPUT_FILE would ("-" for standard error, empty for
// the system log). For tests that capture their own process's output; the programs never call
// it. Must not race with messages written by other threads.
void SetDebugOutputFile(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_DEBUG_OUTPUT_H_
