/*
 * Counts users of bucket and key entries under `mu_`, then locks the entries' own mutexes outside
 * it. Entries are created on first use and erased when their count reaches zero.
 */
#include "engine/object_turns.h"

namespace halden {

ObjectTurns::Bucket& ObjectTurns::enter(const std::string& bucket) {
  // `operator[]` makes the entry on first use; callers hold `mu_`.
  Bucket& b = buckets_[bucket];
  ++b.users;
  return b;
}

void ObjectTurns::leave(const std::string& bucket, const std::string* key) {
  std::lock_guard lock(mu_);
  const auto b = buckets_.find(bucket);
  if (key != nullptr) {
    const auto k = b->second.keys.find(*key);
    // The last user of a key erases it, before the bucket count is checked.
    if (--k->second.users == 0) b->second.keys.erase(k);
  }
  if (--b->second.users == 0) buckets_.erase(b);
}

ObjectTurns::KeyTurn::KeyTurn(ObjectTurns& turns, std::string_view bucket, std::string_view key)
    : turns_(turns), bucket_name_(bucket), key_name_(key) {
  {
    std::lock_guard lock(turns_.mu_);
    // Counting under `mu_` keeps `leave` from erasing the entry while this turn waits for its
    // locks.
    bucket_ = &turns_.enter(bucket_name_);
    key_ = &bucket_->keys[key_name_];
    ++key_->users;
  }
  // The locks are taken after `mu_` is released, so a waiting turn does not stall other buckets or
  // keys.
  bucket_->mu.lock_shared();
  key_->mu.lock();
}

ObjectTurns::KeyTurn::~KeyTurn() {
  // Unlocks in reverse order before `leave`, which may erase these entries.
  key_->mu.unlock();
  bucket_->mu.unlock_shared();
  turns_.leave(bucket_name_, &key_name_);
}

ObjectTurns::BucketTurn::BucketTurn(ObjectTurns& turns, std::string_view bucket, Hold hold)
    : turns_(turns), bucket_name_(bucket), hold_(hold) {
  {
    std::lock_guard lock(turns_.mu_);
    bucket_ = &turns_.enter(bucket_name_);
  }
  if (hold_ == Hold::Exclusive) {
    bucket_->mu.lock();
  } else {
    bucket_->mu.lock_shared();
  }
}

ObjectTurns::BucketTurn::~BucketTurn() {
  if (hold_ == Hold::Exclusive) {
    bucket_->mu.unlock();
  } else {
    bucket_->mu.unlock_shared();
  }
  turns_.leave(bucket_name_, nullptr);
}

}  // namespace halden
