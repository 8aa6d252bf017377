// WriterPreferringSharedMutex: a reader-writer lock under which a waiting
// exclusive locker holds back new shared lockers, so a writer cannot be
// starved by a steady stream of overlapping readers.
//
// Contract: meets the SharedMutex requirements (use it with std::shared_lock
// and std::unique_lock). It is not recursive for readers: a thread that holds
// it shared and asks for it shared again can queue behind a waiting writer,
// which waits for the first hold, and both wait for ever. A caller therefore
// never calls back into code that takes the same lock while it holds it.
// Built on glibc's writer-preferring rwlock kind; failing to create one ends
// the process ("failed to create reader-writer lock"). Any module may use it.
#pragma once

#include <pthread.h>

namespace halden {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex();
  ~WriterPreferringSharedMutex();
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace halden
