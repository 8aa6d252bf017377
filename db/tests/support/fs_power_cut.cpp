// The power-cut file system (fs_power_cut.h).
#include "support/fs_power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

namespace halden::fs {

namespace {

// Every refusal of the seam, whether from a cut or from a handle it does not track, is this one
// I/O error, EIO.
Error eio() { return Error::Io(EIO); }

// The absolute, normal form of a path, without a trailing separator.
std::string key_of(const stdfs::path& path) {
  std::error_code ec;
  // When the path cannot be made absolute, the given path is normalized as it is; keys index both
  // nodes and directory tables, so two spellings of one path, such as "a/./b/" and "a/b", must
  // give the same string.
  stdfs::path p = stdfs::absolute(path, ec);
  if (ec) p = path;
  std::string k = p.lexically_normal().string();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

// For "/a/b" gives "/a"; for "/a" the slash sits at 0 and the parent is "/"; a key without any
// slash also maps to "/".
std::string parent_key(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return key.substr(0, slash);
}

// For "/a/b" gives "b"; a key without a slash is its own name.
std::string name_in_parent(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Counts separators, so "/" and "/a" both have depth 1 and "/a/b" has 2; restart uses it only to
// order parents before children.
std::size_t depth(const std::string& key) {
  return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/'));
}

// A write past the end first grows the image with zero bytes: writing 3 bytes at offset 10 into a
// 4-byte image yields 13 bytes, with zeros at 4 to 9.
void apply(Bytes& image, const std::uint64_t offset, ByteView data) {
  const std::size_t at = static_cast<std::size_t>(offset);
  if (image.size() < at + data.size()) image.resize(at + data.size(), 0);
  std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(at));
}

// Replays one recorded change: a truncation sets the size to its offset, shrinking or
// zero-extending, and anything else writes its data at its offset.
void apply_change(Bytes& image, const PowerCutFileSystem::FileChange& c) {
  if (c.truncate) {
    image.resize(static_cast<std::size_t>(c.offset), 0);
  } else {
    apply(image, c.offset, c.data);
  }
}

// What a real read of the whole file gives; nothing when it cannot be read.
std::optional<Bytes> read_real(const std::string& key) {
  // Used to adopt a file that existed before the seam saw it; the caller adopts an unreadable file
  // as empty.
  auto bytes = read_file(key);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Goes straight through the real file system, bypassing the recording; restart uses it to lay down
// the chosen content, replacing whatever was at the path.
Status write_real(const std::string& key, ByteView data) {
  File f = HALDEN_TRY(RealFileSystem::instance().open(key, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  return f.pwrite_all(data, 0);
}

}  // namespace

// The same seed gives the same random losses, provided the same calls are made in the same order.
PowerCutFileSystem::PowerCutFileSystem(std::uint64_t seed) : seed_(seed), rng_(seed) {}

// n more changes succeed and every one after fails: cut_after(0) fails the very next change, while
// cut_after(2) lets two through and fails the third.
void PowerCutFileSystem::cut_after(std::uint64_t n) {
  std::lock_guard lock(mu_);
  cut_at_ = changes_ + n;
}

// From here on, open and every change fail until restart clears the flag.
void PowerCutFileSystem::cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
}

bool PowerCutFileSystem::is_cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

std::uint64_t PowerCutFileSystem::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

std::string PowerCutFileSystem::last_restart() const {
  std::lock_guard lock(mu_);
  return last_restart_;
}

// Every mutating operation calls this with mu_ held, before it touches the disk, so a cut change
// leaves the real files as they were; the count rises only for changes let through.
Status PowerCutFileSystem::begin_change() {
  // Once the limit is reached the cut latches, so a later cut_after cannot undo it.
  if (!cut_ && cut_at_ && changes_ >= *cut_at_) cut_ = true;
  if (cut_) return fail(eio());
  ++changes_;
  return {};
}

// Id 0 means "no entry" in find and in directory batches. A new directory also gets a fresh, empty
// entry table under its key, replacing any earlier one.
std::uint64_t PowerCutFileSystem::new_node(bool dir, const std::string& key, Bytes durable) {
  const std::uint64_t id = next_id_++;
  Node& n = nodes_[id];
  n.dir = dir;
  n.path = key;
  n.durable = std::move(durable);
  if (dir) dirs_[key] = Dir{};
  return id;
}

// Looks in the parent's current names first. Otherwise a name found on disk is adopted with its
// present content as durable and entered in both maps of its parent, so a restart restores it.
// Returns 0 when nothing is on disk.
std::uint64_t PowerCutFileSystem::find(const std::string& key) {
  Dir& d = dirs_[parent_key(key)];
  const std::string name = name_in_parent(key);
  if (auto it = d.current.find(name); it != d.current.end()) return it->second;
  struct stat st;
  if (::lstat(key.c_str(), &st) != 0) return 0;
  // First sight of a name that existed before: durable as it stands.
  const bool dir = S_ISDIR(st.st_mode);
  std::uint64_t id;
  if (dir) {
    id = next_id_++;
    // Built here rather than with new_node, which would replace the entry table; try_emplace keeps
    // a table that already holds adopted entries.
    nodes_[id] = Node{true, key, {}, {}};
    dirs_.try_emplace(key);  // its entries are adopted one by one as well
  } else {
    id = new_node(false, key, read_real(key).value_or(Bytes()));
  }
  Dir& parent = dirs_[parent_key(key)];  // `d` may have moved
  parent.durable[name] = id;
  parent.current[name] = id;
  return id;
}

PowerCutFileSystem::Node* PowerCutFileSystem::node_of(const File& file) {
  // The File's tag is its node id. A handle not opened here, or opened before a restart cleared
  // the nodes, finds nothing.
  auto it = nodes_.find(file.tag());
  return it == nodes_.end() ? nullptr : &it->second;
}

// One batch is applied to the current view at once and queued as a single unit, so at restart a
// rename within one directory is kept or lost whole.
void PowerCutFileSystem::change_dir(const std::string& dir, DirChange change) {
  Dir& d = dirs_[dir];
  for (const auto& [name, id] : change) {
    if (id == 0) {
      d.current.erase(name);
    } else {
      d.current[name] = id;
    }
  }
  d.pending.push_back(std::move(change));
}

// ---------------------------------------------------------------- changes

Result<File> PowerCutFileSystem::open(const stdfs::path& path, int flags, int mode) {
  std::lock_guard lock(mu_);
  if (cut_) return fail(eio());
  const std::string key = key_of(path);
  struct stat st;
  // Checked before the real open, because whether the open creates or truncates decides if it
  // counts as a change and can be cut.
  const bool existed = ::stat(key.c_str(), &st) == 0;
  const bool creates = (flags & O_CREAT) != 0 && !existed;
  // Truncation counts only when the file existed and is opened writable; O_TRUNC with read-only
  // access is treated as no change.
  const bool cuts = (flags & O_TRUNC) != 0 && existed && (flags & O_ACCMODE) != O_RDONLY;
  if (creates || cuts) HALDEN_CHECK(begin_change());
  // Adopted before the real open, which may cut the file.
  std::uint64_t id = existed ? find(key) : 0;
  File real = HALDEN_TRY(RealFileSystem::instance().open(key, flags, mode));
  if (creates) {
    id = new_node(false, key, {});
    change_dir(parent_key(key), {{name_in_parent(key), id}});
  } else if (id == 0) {
    id = find(key);  // made meanwhile outside the seam
  }
  // Recorded as a truncation to zero, so a restart may lose it and bring back the old content.
  if (cuts) nodes_[id].pending.push_back(FileChange{true, 0, {}});
  const int fd = real.fd();
  // The returned handle owns a duplicate of the real descriptor, tagged with this seam and the
  // node id; the real File is then closed, leaving only the duplicate open.
  File out(::dup(fd), this, id);
  if (!out.valid()) return fail(Error::IoFromErrno());
  (void)real.close();
  return out;
}

Status PowerCutFileSystem::write(const File& file, std::span<const ByteView> parts,
                                 std::uint64_t offset) {
  std::lock_guard lock(mu_);
  HALDEN_CHECK(begin_change());
  Node* n = node_of(file);
  if (n == nullptr) return fail(eio());
  HALDEN_CHECK(RealFileSystem::instance().write(file, parts, offset));
  // The parts are joined into one recorded write, and only after the real write has succeeded.
  FileChange w{false, offset, {}};
  for (const ByteView p : parts) w.data.insert(w.data.end(), p.begin(), p.end());
  n->pending.push_back(std::move(w));
  return {};
}

Status PowerCutFileSystem::truncate(const File& file, std::uint64_t size) {
  std::lock_guard lock(mu_);
  HALDEN_CHECK(begin_change());
  Node* n = node_of(file);
  if (n == nullptr) return fail(eio());
  HALDEN_CHECK(RealFileSystem::instance().truncate(file, size));
  n->pending.push_back(FileChange{true, size, {}});
  return {};
}

// Flushing is modelled by replaying the pending changes onto the durable image in order; the mode
// is ignored, and names in directories become durable only through sync_dir.
Status PowerCutFileSystem::sync(const File& file, SyncMode) {
  std::lock_guard lock(mu_);
  HALDEN_CHECK(begin_change());
  Node* n = node_of(file);
  if (n == nullptr) return fail(eio());
  for (const FileChange& c : n->pending) apply_change(n->durable, c);
  n->pending.clear();
  return {};
}

Status PowerCutFileSystem::rename(const stdfs::path& from, const stdfs::path& to,
                                  Replace replace) {
  std::lock_guard lock(mu_);
  HALDEN_CHECK(begin_change());
  const std::string fk = key_of(from), tk = key_of(to);
  const std::uint64_t id = find(fk);
  (void)find(tk);  // a replaced target must be known to come back
  HALDEN_CHECK(RealFileSystem::instance().rename(from, to, replace));
  if (id == 0) return {};  // nothing there that could be tracked
  // A move within one directory is one batch. Across directories the two sides are separate
  // batches, and restart may keep one without the other, leaving the file under both names or
  // under neither.
  const std::string fd = parent_key(fk), td = parent_key(tk);
  if (fd == td) {
    change_dir(fd, {{name_in_parent(fk), 0}, {name_in_parent(tk), id}});
  } else {
    change_dir(fd, {{name_in_parent(fk), 0}});
    change_dir(td, {{name_in_parent(tk), id}});
  }
  if (nodes_[id].dir) {
    // The directory's own entries, and those below it, move with it.
    std::map<std::string, Dir> moved;
    // Tables are keyed by path, so every table at or below the old path is rekeyed: moving "/a" to
    // "/b" turns "/a/x" into "/b/x". The added "/" keeps "/ab" out, and reinsertion after the loop
    // keeps a new key from being visited again.
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->first == fk || it->first.starts_with(fk + "/")) {
        moved[tk + it->first.substr(fk.size())] = std::move(it->second);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [k, d] : moved) dirs_[k] = std::move(d);
  }
  return {};
}

Status PowerCutFileSystem::remove(const stdfs::path& path) {
  std::lock_guard lock(mu_);
  HALDEN_CHECK(begin_change());
  const std::string key = key_of(path);
  // Adopted before removal, so its content is known and can come back if the removal is lost.
  const std::uint64_t id = find(key);
  HALDEN_CHECK(RealFileSystem::instance().remove(path));
  if (id != 0) change_dir(parent_key(key), {{name_in_parent(key), 0}});
  return {};
}

Status PowerCutFileSystem::make_dir(const stdfs::path& path) {
  std::lock_guard lock(mu_);
  HALDEN_CHECK(begin_change());
  const std::string key = key_of(path);
  HALDEN_CHECK(RealFileSystem::instance().make_dir(path));
  const std::uint64_t id = new_node(true, key, {});
  // The new directory joins its parent only in the current view until sync_dir is called on the
  // parent.
  change_dir(parent_key(key), {{name_in_parent(key), id}});
  return {};
}

Status PowerCutFileSystem::sync_dir(const stdfs::path& dir) {
  std::lock_guard lock(mu_);
  HALDEN_CHECK(begin_change());
  // An empty path means the working directory.
  const std::string key = key_of(dir.empty() ? stdfs::path(".") : dir);
  struct stat st;
  if (::stat(key.c_str(), &st) != 0) return fail(Error::IoFromErrno());
  if (!S_ISDIR(st.st_mode)) return fail(Error::Io(ENOTDIR));
  // Makes the current names durable at once and drops the queued batches; file contents are
  // untouched, which only sync changes.
  Dir& d = dirs_[key];
  d.durable = d.current;
  d.pending.clear();
  return {};
}

// ---------------------------------------------------------------- restart

Bytes PowerCutFileSystem::file_after_cut(const Node& node, std::string& report) {
  // now is what the running process saw: the durable bytes plus every pending change.
  Bytes now = node.durable;
  for (const FileChange& c : node.pending) apply_change(now, c);
  const std::string sizes = std::to_string(node.durable.size()) + " -> " +
                            std::to_string(now.size()) + " bytes";
  // KeepAll picks case 1 and LoseUnflushedWrites picks case 0; any other mode draws one of the
  // four cases evenly.
  const unsigned choice = loss_ == Loss::KeepAll               ? 1
                          : loss_ == Loss::LoseUnflushedWrites ? 0
                                                               : static_cast<unsigned>(rng_() % 4);
  switch (choice) {
    case 0:
      report += "file " + node.path + ": unflushed writes lost (" + sizes + ")\n";
      return node.durable;
    case 1:
      report += "file " + node.path + ": unflushed writes kept (" + sizes + ")\n";
      return now;
    case 2: {
      // A prefix in write order, the last change cut at a random byte.
      const std::size_t whole = static_cast<std::size_t>(rng_() % node.pending.size());
      Bytes out = node.durable;
      for (std::size_t i = 0; i < whole; ++i) apply_change(out, node.pending[i]);
      const FileChange& last = node.pending[whole];
      std::size_t part = 0;
      if (last.truncate) {
        // A torn truncation either happens wholly or not at all, on a coin toss.
        if (rng_() % 2 == 0) out.resize(static_cast<std::size_t>(last.offset), 0);
      } else {
        // Anywhere from nothing to all of the data: 10 bytes give 11 possible outcomes.
        part = static_cast<std::size_t>(rng_() % (last.data.size() + 1));
        apply(out, last.offset, ByteView(last.data.data(), part));
      }
      report += "file " + node.path + ": " + std::to_string(whole) + " of " +
                std::to_string(node.pending.size()) + " unflushed changes kept, then " +
                std::to_string(part) + " bytes of the next (" + sizes + ")\n";
      return out;
    }
    default: {
      // Truncations are metadata and commit in order: the first j of them
      // (and the writes before them) are kept whole, the writes between the
      // j-th and the next are kept as some pages and not others (with the
      // size before or after them; a lost page past the old size reads as
      // zeros), and everything after is lost.
      std::vector<std::size_t> cuts;
      for (std::size_t i = 0; i < node.pending.size(); ++i) {
        if (node.pending[i].truncate) cuts.push_back(i);
      }
      // With truncations at 2 and 5 among 7 changes and j = 1: from is 3 and to is 5, so changes 0
      // to 2 go into base, 3 and 4 into next, and 5 and 6 are lost.
      const std::size_t j = static_cast<std::size_t>(rng_() % (cuts.size() + 1));
      const std::size_t from = j == 0 ? 0 : cuts[j - 1] + 1;
      const std::size_t to = j == cuts.size() ? node.pending.size() : cuts[j];
      Bytes base = node.durable;
      for (std::size_t i = 0; i < from; ++i) apply_change(base, node.pending[i]);
      Bytes next = base;
      for (std::size_t i = from; i < to; ++i) apply_change(next, node.pending[i]);
      const std::size_t size = rng_() % 2 == 0 ? base.size() : next.size();
      // Bytes beyond the end of the source chosen for a page stay zero.
      Bytes out(size, 0);
      std::string kept;
      for (std::size_t at = 0; at < size; at += kPageBytes) {
        const std::size_t end = std::min(size, at + kPageBytes);
        const bool take_new = rng_() % 2 == 0;
        const Bytes& src = take_new ? next : base;
        kept.push_back(take_new ? 'n' : 'o');
        for (std::size_t i = at; i < end && i < src.size(); ++i) out[i] = src[i];
      }
      report += "file " + node.path + ": " + std::to_string(j) + " of " +
                std::to_string(cuts.size()) + " truncations kept, then pages [" + kept +
                "] of new/old, size " + std::to_string(size) + " (" + sizes + ")\n";
      return out;
    }
  }
}

// Content for each tracked file is chosen first, then each tracked directory is rebuilt on disk,
// and finally all tracking is dropped. If a step fails partway, the seam stays cut and keeps its
// tracking.
Status PowerCutFileSystem::restart() {
  std::lock_guard lock(mu_);
  cut_ = true;
  std::string report;

  std::map<std::uint64_t, Bytes> content;
  for (const auto& [id, node] : nodes_) {
    if (node.dir) continue;
    // A file with nothing unflushed keeps its durable bytes and draws no random number.
    content[id] = node.pending.empty() ? node.durable : file_after_cut(node, report);
  }

  // Parents before children, so that a directory whose creation is undone
  // takes its children with it before they are looked at.
  std::vector<std::string> order;
  for (const auto& [key, d] : dirs_) order.push_back(key);
  // Stable, so keys of equal depth keep the map's sorted order and the random draws stay
  // repeatable.
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return depth(a) < depth(b);
  });

  for (const std::string& key : order) {
    const Dir& d = dirs_[key];
    std::map<std::string, std::uint64_t> after = d.durable;
    // Batches are kept as a prefix in order: with 3 queued, Random keeps 0 to 3 of them, and every
    // other mode keeps them all.
    const std::size_t keep =
        d.pending.empty()       ? 0
        : loss_ != Loss::Random ? d.pending.size()
                                : static_cast<std::size_t>(rng_() % (d.pending.size() + 1));
    for (std::size_t i = 0; i < keep; ++i) {
      for (const auto& [name, id] : d.pending[i]) {
        if (id == 0) {
          after.erase(name);
        } else {
          after[name] = id;
        }
      }
    }
    if (!d.pending.empty()) {
      report += "directory " + key + ": " + std::to_string(keep) + " of " +
                std::to_string(d.pending.size()) + " unflushed changes kept\n";
    }
    struct stat st;
    if (::stat(key.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // gone with a parent

    // Every name present now or meant to exist afterwards is visited: names only in current are
    // removed, and names only in after are written back.
    std::set<std::string> names;
    for (const auto& [name, id] : d.current) names.insert(name);
    for (const auto& [name, id] : after) names.insert(name);
    for (const std::string& name : names) {
      // Avoids a double slash under the root.
      const std::string path = key + (key == "/" ? "" : "/") + name;
      const auto it = after.find(name);
      std::error_code ec;
      // A directory that should exist is created empty if it is missing or if a file stands in its
      // place; its contents are handled when its own key comes up in the order.
      if (it != after.end() && nodes_[it->second].dir) {
        if (!stdfs::is_directory(path, ec)) {
          stdfs::remove_all(path, ec);
          if (::mkdir(path.c_str(), 0777) != 0) return fail(Error::IoFromErrno());
        }
        continue;
      }
      if (it != after.end()) {
        // A file that kept its name and has nothing unflushed is as it was.
        const auto now = d.current.find(name);
        if (now != d.current.end() && now->second == it->second &&
            nodes_[it->second].pending.empty()) {
          continue;
        }
      }
      // Whatever stands at the name is cleared and, if a file belongs there, rewritten with the
      // content chosen above.
      stdfs::remove_all(path, ec);
      if (ec) return fail(Error::Io(ec.value()));
      if (it != after.end()) HALDEN_CHECK(write_real(path, content[it->second]));
    }
  }

  last_restart_ = std::move(report);
  // From here on, names on disk are adopted afresh as durable, and earlier File handles no longer
  // map to nodes.
  nodes_.clear();
  dirs_.clear();
  cut_ = false;
  // The limit is disarmed and the count starts over, so a later cut_after counts from zero.
  cut_at_.reset();
  changes_ = 0;
  return {};
}

}  // namespace halden::fs
