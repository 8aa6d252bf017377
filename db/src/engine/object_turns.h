// Turns of blob objects: the database handle holds an object's turn from its
// store operation (put, delete) until the operation's full-text job is
// queued, so that the jobs of one key reach the full-text workers in the
// order of its store operations (and the workers apply one key's jobs in the
// order queued, fts_workers.h). Without it, of two writes of one key the
// second could queue its job first, and the index would keep the text of the
// object the store no longer holds.
//
// A key's turn is exclusive to the key and shared in its bucket; a bucket's
// deletion takes the bucket's turn exclusively, so no write of one of its
// objects falls between the bucket's removal from the store and its removal
// job, and no creation of the bucket runs beside the removal of its
// directory (where it would make files that keep the directory from going,
// or find its directory gone under it). A bucket's creation takes the
// bucket's turn shared: creations and object writes run side by side, each
// making the bucket when it is missing. Waiting exclusive turns go before
// shared ones that arrive after them. Turns of different keys never wait for
// each other.
//
// Lock order: the bucket's turn, then the key's; a thread holds at most one
// turn. Entries exist only while a turn is held or awaited.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/shared_mutex.h"

namespace halden {

class ObjectTurns {
  struct Bucket;
  struct Key;

 public:
  // Holds one key's turn until destroyed.
  class KeyTurn {
   public:
    KeyTurn(ObjectTurns& turns, std::string_view bucket, std::string_view key);
    ~KeyTurn();
    KeyTurn(const KeyTurn&) = delete;
    KeyTurn& operator=(const KeyTurn&) = delete;

   private:
    ObjectTurns& turns_;
    std::string bucket_name_, key_name_;
    Bucket* bucket_;
    Key* key_;
  };
  // Holds one bucket's turn until destroyed: exclusively (its deletion) or
  // shared (its creation).
  class BucketTurn {
   public:
    enum class Hold : bool { Exclusive, Shared };
    BucketTurn(ObjectTurns& turns, std::string_view bucket, Hold hold);
    ~BucketTurn();
    BucketTurn(const BucketTurn&) = delete;
    BucketTurn& operator=(const BucketTurn&) = delete;

   private:
    ObjectTurns& turns_;
    std::string bucket_name_;
    Bucket* bucket_;
    Hold hold_;
  };

 private:
  struct Key {
    std::mutex mu;
    std::size_t users = 0;
  };
  struct Bucket {
    WriterPreferringSharedMutex mu;
    std::size_t users = 0;
    std::unordered_map<std::string, Key> keys;  // nodes: addresses stay put
  };

  // Registers a user of the bucket (and of the key, when given) and returns
  // the entries; `leave` undoes it and drops entries nobody uses.
  Bucket& enter(const std::string& bucket);
  void leave(const std::string& bucket, const std::string* key);

  std::mutex mu_;  // guards the maps and the user counts
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace halden
