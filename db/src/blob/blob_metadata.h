// The caller's metadata map of a blob object, apart from the store
// (blob.h) so that the database handle's callers need not see the store.
#pragma once

#include <string>
#include <unordered_map>

namespace halden::blob {

using Metadata = std::unordered_map<std::string, std::string>;

}  // namespace halden::blob
