#include "framework/plugins/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "framework/call_args.hpp"
#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/system/line_output.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

// What reading a store file found: its keys, a file that cannot be read at all, or a file
// read whole whose text is not a JSON object (`unreadable`).
struct StoreFileRead {
  Result<json::object> values;
  bool unreadable = false;
};

StoreFileRead read_store_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {json::object{}};
    return {fail(std::strerror(errno))};
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return {fail(std::strerror(error))};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  boost::system::error_code ec;
  json::value root = json::parse(text, ec, {}, json_parse_options());
  if (ec) return {fail(ec.message()), true};
  if (!root.is_object()) return {fail("the file does not hold a JSON object"), true};
  return {std::move(root.get_object())};
}

// The file a path names once its symbolic links are followed: a store file kept elsewhere
// through a link is read, kept aside and replaced there, and the link stays. A link that leads
// nowhere names the file it would lead to; a loop of links gives the path itself.
std::string resolve_links(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096), '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n <= 0) return current;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') target = std::filesystem::path(current).parent_path().string() + "/" + target;
    current = std::move(target);
  }
  return path;
}

// "<path>.bad-<UTC time>", with "-2", "-3"... when that name is taken.
std::string kept_aside_name(const std::string& path, int attempt) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string name = path + ".bad-" + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name;
}

// Moves an unreadable store file out of the way under a name of its own, never over another
// file, so that the store can start empty and its saves work again. Returns the new name.
Result<std::string> keep_aside(const std::string& path) {
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string kept = kept_aside_name(path, attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(std::strerror(errno));
    // A file system without the flag: a hard link fails the same way on a name that is taken.
    if (::link(path.c_str(), kept.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return fail(std::strerror(errno));
    }
    if (::unlink(path.c_str()) != 0) {
      const int error = errno;
      ::unlink(kept.c_str());
      return fail(std::strerror(error));
    }
    return kept;
  }
  return fail("no free name to keep it under");
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reserves the blocks of the first `size` bytes of the file, leaving its text and length as
// they are, so that writing that much over it needs no further room. Answers 0 or the error.
int reserve_room(int fd, std::size_t size) {
  if (size == 0) return 0;
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The new file gets what the user set on the one it replaces: its mode, and its owner and
// group where this process may give them. A user may give a file no other owner, and only a
// group of their own; what cannot be given stays the process's own, and the save goes on.
void keep_owner_and_mode(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither could be given: the file stays the process's own.
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    // The temporary file keeps its own private mode.
  }
}

// What writing a file where it is came to. It is only started once the room for the whole new
// text is reserved in the file, so on a full disk it fails before any byte changes; past that
// point only a fault of the disk itself can cut it short.
enum class InPlace { Written, Untouched, Cut };

struct InPlaceWrite {
  InPlace outcome;
  std::string error;
};

// A file with more than one name is written where it is, so that every name keeps leading to
// it: a rename would leave the other names with the old text. Its new text is already whole
// on the disk beside it, for the moment the file itself is only partly written.
InPlaceWrite overwrite_in_place(const std::string& path, const struct stat& old, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {InPlace::Untouched, std::strerror(errno)};
  struct stat opened {};
  InPlaceWrite result{InPlace::Untouched, {}};
  if (::fstat(fd, &opened) != 0) {
    result.error = std::strerror(errno);
  } else if (opened.st_dev != old.st_dev || opened.st_ino != old.st_ino) {
    result.error = "the file was replaced";
  } else if (int e = reserve_room(fd, text.size()); e != 0) {
    // A full disk (the copy beside it took what room there was), or a file system that cannot
    // reserve: nothing of the file has changed.
    result.error = std::strerror(e);
  } else {
    Status written = write_all(fd, text);
    if (written && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) written = fail(std::strerror(errno));
    if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
    result = written ? InPlaceWrite{InPlace::Written, {}} : InPlaceWrite{InPlace::Cut, written.error()};
  }
  if (::close(fd) != 0 && result.outcome == InPlace::Written) result = {InPlace::Cut, std::strerror(errno)};
  return result;
}

// Writes the text to a temporary file of its own in the same folder (made by mkostemp, so no
// other writer, in this process or another, opens it), flushes it to the disk and renames it
// over the target, so readers see the old file or the new one, never a part or a mix. A
// target with other names is written in place instead, once the room for the new text is
// reserved in it. Where it cannot be, the whole new file takes this name's place by the rename
// and the other names keep their old text whole. Should the write in place fail all the same,
// the rename still gives this name the whole new text, and the save fails: the other names
// hold what the failed write left.
SaveOutcome replace_file(const std::string& dir, const std::string& link_or_path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {fail(ec.message())};
  const std::string path = resolve_links(link_or_path);
  struct stat old {};
  const bool replaces = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return {fail(std::strerror(errno))};
  Status written = write_all(fd, text);
  if (written && replaces) keep_owner_and_mode(fd, old);
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
  SaveOutcome outcome;
  if (written && replaces && old.st_nlink > 1) {
    const InPlaceWrite in_place = overwrite_in_place(path, old, text);
    if (in_place.outcome == InPlace::Written) {
      ::unlink(temporary.c_str());
      return {};
    }
    if (in_place.outcome == InPlace::Cut) outcome = {fail(in_place.error), true};
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(std::strerror(errno));
  if (!written) ::unlink(temporary.c_str());
  if (!written) return {written, outcome.other_names_cut};
  return outcome;
}

Answer null_answer() { return json::value(nullptr); }

}  // namespace

Status check_store_name(std::string_view name) {
  const bool plain = !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
                     name.find("..") == std::string_view::npos && name != ".";
  if (!plain) return fail(fmt::format("Invalid store file name: {}", name));
  return {};
}

Result<std::shared_ptr<Store>> Store::open(const std::string& dir, const std::string& name, const StoreNotice& notice) {
  if (auto ok = check_store_name(name); !ok) return fail(ok.error());
  std::shared_ptr<Store> store(new Store(dir, name));
  const std::string path = resolve_links(store->path());
  StoreFileRead read = read_store_file(path);
  if (read.values) {
    store->values_ = std::move(*read.values);
    return store;
  }
  const std::string failure = fmt::format("Failed to load store {}: {}", name, read.values.error());
  if (!read.unreadable) return fail(failure);
  // A file that was read but holds no store (cut, empty, not UTF-8) would refuse every later
  // save the same way: it is kept aside whole and the store starts empty.
  auto kept = keep_aside(path);
  if (!kept) {
    eprint_line(fmt::format("Could not read the settings file {} ({}), nor keep it aside: {}", path,
                            read.values.error(), kept.error()));
    return fail(failure);
  }
  const std::string text = fmt::format(
      "Could not read the settings file {} ({}); it was kept as {}, and the settings start from the defaults", path,
      read.values.error(), *kept);
  eprint_line(text);
  if (notice) notice(text);
  return store;
}

Status Store::reload() {
  auto read = read_store_file(resolve_links(path()));
  if (!read.values) return fail(fmt::format("Failed to load store {}: {}", name_, read.values.error()));
  values_ = std::move(*read.values);
  return {};
}

void StoreWriter::write_and_answer(Job& job) {
  SaveOutcome saved = replace_file(job.dir, job.path, job.text);
  say_when_saving_changes(job, saved);
  Status written = std::move(saved.written);
  if (!written) written = fail(fmt::format("Failed to save store {}: {}", job.name, written.error()));
  for (Done& answer : job.done) answer(written);
}

// Every failed save is answered as such; the user is told only when a file's saves start
// failing and when they work again, not once per keystroke. A save that cut the file's other
// names short is told every time: each one has spoilt what they held.
void StoreWriter::say_when_saving_changes(const Job& job, const SaveOutcome& saved) {
  const Status& written = saved.written;
  bool was_failing = false;
  {
    std::lock_guard lock(mutex_);
    was_failing = failing_.count(job.path) != 0;
    if (written) failing_.erase(job.path);
    else failing_.insert(job.path);
  }
  if (written.has_value() != was_failing && !saved.other_names_cut) return;
  const std::string path = resolve_links(job.path);
  const std::string text =
      written ? fmt::format("The settings file {} is saved again", path)
      : saved.other_names_cut
          ? fmt::format("Could not save the settings file {} ({}); it holds the new settings, but its other names "
                        "were left with only part of them",
                        path, written.error())
          : fmt::format("Could not save the settings file {} ({}); it keeps what it held before", path,
                        written.error());
  eprint_line(text);
  if (job.notice) job.notice(text);
}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StoreWriter::write(const Store& store, std::string text, Done done, StoreNotice notice) {
  std::unique_lock lock(mutex_);
  const std::string path = store.path();
  // A queued write of the same file is not started yet: the newer text takes its place.
  for (Job& job : queue_) {
    if (job.path != path) continue;
    job.text = std::move(text);
    job.done.push_back(std::move(done));
    job.notice = std::move(notice);
    return;
  }
  queue_.push_back(Job{store.dir(), path, store.name(), std::move(text), {}, std::move(notice)});
  queue_.back().done.push_back(std::move(done));
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread of its own the write is made here and now.
      Job job = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      write_and_answer(job);
      return;
    }
  }
  lock.unlock();
  wake_.notify_one();
}

void StoreWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to write
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    write_and_answer(job);
    lock.lock();
  }
}

const std::vector<std::string_view>& StorePlugin::commands() {
  static const std::vector<std::string_view> names = {"clear", "delete", "entries", "get",  "get_store",
                                                      "has",   "keys",   "length",  "load", "reload",
                                                      "reset", "save",   "set",     "values"};
  return names;
}

std::shared_ptr<Store> StorePlugin::find_open(std::string_view name, std::uint64_t* rid) {
  auto it = open_.find(name);
  if (it == open_.end()) return nullptr;
  auto store = resources_->get<Store>(it->second);
  if (!store) {
    open_.erase(it);  // closed through the resources plugin
    return nullptr;
  }
  *rid = it->second;
  return *store;
}

Answer StorePlugin::load(const IpcCall& call, const std::string& data_dir, const StoreNotice& notice) {
  auto path = args::text(call, "path");
  if (!path) return fail(path.error());
  std::uint64_t rid = 0;
  if (find_open(*path, &rid)) return json::value(rid);
  auto store = Store::open(data_dir, *path, notice);
  if (!store) return fail(store.error());
  rid = resources_->add(*store);
  open_.insert_or_assign(*path, rid);
  return json::value(rid);
}

Answer StorePlugin::get_store(const IpcCall& call) {
  auto path = args::text(call, "path");
  if (!path) return fail(path.error());
  std::uint64_t rid = 0;
  if (find_open(*path, &rid)) return json::value(rid);
  return null_answer();
}

Result<std::shared_ptr<Store>> StorePlugin::store_of(const IpcCall& call) {
  auto rid = args::u64(call, "rid");
  if (!rid) return fail(rid.error());
  return resources_->get<Store>(*rid);
}

void StorePlugin::call(std::string_view command, const IpcCall& call, const std::string& data_dir,
                       StoreNotice notice) {
  if (command == "load") return call.respond(load(call, data_dir, notice));
  if (command != "save") return call.respond(answer(command, call, data_dir));
  auto store = store_of(call);
  if (!store) return call.respond(fail(store.error()));
  // The text is taken now, on the main loop; the file is written off it, and the call is
  // answered when the write has ended.
  writer_.write(
      **store, json_write((*store)->values()),
      [respond = call.respond](Status written) {
        if (!written) return respond(fail(written.error()));
        respond(json::value(nullptr));
      },
      std::move(notice));
}

Answer StorePlugin::answer(std::string_view command, const IpcCall& call, const std::string& data_dir) {
  if (command == "load") return load(call, data_dir, {});
  if (command == "get_store") return get_store(call);

  auto store = store_of(call);
  if (!store) return fail(store.error());
  json::object& values = (*store)->values();

  if (command == "get" || command == "has" || command == "delete" || command == "set") {
    auto key = args::text(call, "key");
    if (!key) return fail(key.error());
    auto it = values.find(*key);
    if (command == "get") {
      if (it == values.end()) return json::value(json::array{nullptr, false});
      return json::value(json::array{it->value(), true});
    }
    if (command == "has") return json::value(it != values.end());
    if (command == "delete") {
      if (it == values.end()) return json::value(false);
      values.erase(it);
      return json::value(true);
    }
    auto value = args::required(call, "value");
    if (!value) return fail(value.error());
    values.insert_or_assign(*key, **value);
    return null_answer();
  }
  if (command == "clear" || command == "reset") {
    values.clear();
    return null_answer();
  }
  if (command == "keys" || command == "values" || command == "entries") {
    json::array list;
    list.reserve(values.size());
    for (const auto& entry : values) {
      if (command == "keys") list.emplace_back(entry.key());
      else if (command == "values") list.emplace_back(entry.value());
      else list.emplace_back(json::array{entry.key(), entry.value()});
    }
    return json::value(std::move(list));
  }
  if (command == "length") return json::value(values.size());
  if (command == "reload") {
    if (auto reloaded = (*store)->reload(); !reloaded) return fail(reloaded.error());
    return null_answer();
  }
  return fail(command_not_found(fmt::format("plugin:store|{}", command)));
}

}  // namespace pellix
