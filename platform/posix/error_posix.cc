/*
 * Translates errno values into the platform's portable Error codes and gives each Error a short
 * lowercase name for messages. Several errno values fold into one code, so the mapping cannot be
 * reversed.
 */
#include "platform/error.h"

#include <cerrno>

namespace platform {

// ECONNREFUSED joins ENOENT as kFileNotFound and ECONNRESET joins EPIPE as kBrokenPipe; 0 gives
// kOk and any unlisted code, e.g. EIO, gives kOther.
Error ErrorFromOsCode(int os_code) {
  switch (os_code) {
    case 0:
      return Error::kOk;
    case EEXIST:
      return Error::kAlreadyExists;
    case EACCES:
    case EPERM:
      return Error::kAccessDenied;
    case ENOENT:
    case ECONNREFUSED:
      return Error::kFileNotFound;
    case EAGAIN:
      return Error::kPipeBusy;
    case EPIPE:
    case ECONNRESET:
      return Error::kBrokenPipe;
    case ETIMEDOUT:
      return Error::kTimeout;
    case ENAMETOOLONG:
    case EINVAL:
      return Error::kInvalidName;
    default:
      return Error::kOther;
  }
}

const char* ErrorName(Error error) {
  switch (error) {
    case Error::kOk: return "ok";
    case Error::kAlreadyExists: return "already exists";
    case Error::kAccessDenied: return "access denied";
    case Error::kFileNotFound: return "file not found";
    case Error::kPipeBusy: return "pipe busy";
    case Error::kMoreData: return "more data";
    case Error::kBrokenPipe: return "broken pipe";
    case Error::kNoData: return "no data";
    case Error::kTimeout: return "timed out";
    case Error::kInvalidName: return "invalid name";
    case Error::kOther: return "other";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "other";
}

}  // namespace platform
