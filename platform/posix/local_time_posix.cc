/*
 * Reads the realtime clock once and converts it with localtime_r into calendar fields, shifting
 * tm's year-from-1900 and zero-based month, plus truncated milliseconds.
 */
#include "platform/local_time.h"

#include <time.h>

namespace platform {

LocalTime LocalTimeNow() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts = {};
  localtime_r(&now.tv_sec, &parts);
  LocalTime result;
  result.year = parts.tm_year + 1900;
  result.month = parts.tm_mon + 1;
  result.day = parts.tm_mday;
  result.hour = parts.tm_hour;
  result.minute = parts.tm_min;
  result.second = parts.tm_sec;
  result.milliseconds = static_cast<int>(now.tv_nsec / 1000000);
  return result;
}

}  // namespace platform
