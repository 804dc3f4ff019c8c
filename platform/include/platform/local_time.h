#ifndef PLATFORM_LOCAL_TIME_H_
#define PLATFORM_LOCAL_TIME_H_

namespace platform {

// A moment in the local time zone, broken down for display.
struct LocalTime {
  int year = 0;          // for example 2024
  int month = 0;         // 1 to 12
  int day = 0;           // 1 to 31
  int hour = 0;          // 0 to 23
  int minute = 0;        // 0 to 59
  int second = 0;        // 0 to 60
  int milliseconds = 0;  // 0 to 999
};

// Returns the current local time. Any thread may call it.
LocalTime LocalTimeNow();

}  // namespace platform

#endif  // PLATFORM_LOCAL_TIME_H_
