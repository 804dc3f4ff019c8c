#ifndef UPDATE_TRANSFER_CS_LOCK_H_
#define UPDATE_TRANSFER_CS_LOCK_H_

#include <mutex>

// A lock that the thread holding it may take again (each enter needs its own leave). Ready when
// constructed, released when destroyed; it must not be held then. Any thread may use it.
// lock() / unlock() make it usable with the standard guards as well.
class cs_lock {
 public:
  cs_lock() = default;
  ~cs_lock() = default;
  cs_lock(const cs_lock&) = delete;
  cs_lock& operator=(const cs_lock&) = delete;

  void enter() { mutex_.lock(); }
  void leave() { mutex_.unlock(); }
  void lock() { enter(); }
  void unlock() { leave(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a cs_lock from construction to destruction.
class cs_guard {
 public:
  explicit cs_guard(cs_lock& lock) : lock_(lock) { lock_.enter(); }
  ~cs_guard() { lock_.leave(); }
  cs_guard(const cs_guard&) = delete;
  cs_guard& operator=(const cs_guard&) = delete;

 private:
  cs_lock& lock_;
};

#endif  // UPDATE_TRANSFER_CS_LOCK_H_
