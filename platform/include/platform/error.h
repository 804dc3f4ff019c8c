#ifndef PLATFORM_ERROR_H_
#define PLATFORM_ERROR_H_

namespace platform {

// The few error conditions callers of the platform layer tell apart. Everything else is kOther;
// the raw OS code is kept beside it for traces where an operation offers it.
enum class Error {
  kOk = 0,
  kAlreadyExists,
  kAccessDenied,
  kFileNotFound,
  kPipeBusy,
  kMoreData,
  kBrokenPipe,
  kNoData,
  kTimeout,
  kInvalidName,
  kOther,
};

// Maps a raw OS error number to an Error. The one place where errno values are interpreted.
Error ErrorFromOsCode(int os_code);

// Returns a short English name of |error| for traces.
const char* ErrorName(Error error);

}  // namespace platform

#endif  // PLATFORM_ERROR_H_
