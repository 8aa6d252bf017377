#include "base/shared_mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace halden {

WriterPreferringSharedMutex::WriterPreferringSharedMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default rwlock lets readers overtake a waiting writer; this kind
  // makes new readers wait behind it.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) {
    std::fputs("failed to create reader-writer lock\n", stderr);
    std::abort();
  }
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringSharedMutex::~WriterPreferringSharedMutex() { pthread_rwlock_destroy(&rw_); }

void WriterPreferringSharedMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();  // only on deadlock by the caller
}
bool WriterPreferringSharedMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void WriterPreferringSharedMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterPreferringSharedMutex::lock_shared() {
  // EAGAIN (too many readers) cannot be waited out by retrying forever in a
  // well-formed program, but it is transient: retry.
  int rc;
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
  }
  if (rc != 0) std::abort();
}
bool WriterPreferringSharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void WriterPreferringSharedMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace halden
