#pragma once
// The key-value store plugin: JSON files of key-value pairs in the program's data folder,
// which the interface uses to keep its settings.
//
// Calls ("plugin:store|{command}"), arguments and answers:
//   load      {path}             -> rid of the store of that file (the same rid while it is open);
//                                   a missing file is an empty store
//   get_store {path}             -> rid, or null when that file is not loaded
//   get       {rid, key}         -> [value, exists]  (value null when the key is absent)
//   set       {rid, key, value}  -> null
//   has       {rid, key}         -> boolean
//   delete    {rid, key}         -> boolean: whether the key was there
//   clear     {rid}, reset {rid} -> null: no keys left
//   keys, values, entries {rid}  -> [key...], [value...], [[key, value]...] in insertion order
//   length    {rid}              -> number of keys
//   reload    {rid}              -> null: the keys as the file holds them now
//   save      {rid}              -> null once the file is written with every key
// and "plugin:resources|close" {rid} -> null, which forgets the store without saving it.
//
// `path` is a plain file name: no directory part, no "..". A save takes the store's contents
// on the main loop and leaves the writing to the plugin's StoreWriter.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "framework/ipc_call.hpp"
#include "framework/plugins/resources.hpp"
#include "platform/result.hpp"

namespace pellix {

// Tells the user what became of a store file (a file that could not be read and was kept
// aside, saves that fail and that work again); called from any thread, after the same text
// went to standard error.
using StoreNotice = std::function<void(const std::string&)>;

class Store : public Resource {
 public:
  // Reads dir/name; a missing file gives an empty store. A file that is read but holds no JSON
  // object is renamed to "<name>.bad-<UTC time>" (never over another file) and the store
  // starts empty, with a notice. A symbolic link is followed to the file it leads to.
  static Result<std::shared_ptr<Store>> open(const std::string& dir, const std::string& name,
                                             const StoreNotice& notice = {});

  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  std::string path() const { return dir_ + "/" + name_; }
  boost::json::object& values() { return values_; }
  Status reload();

 private:
  Store(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  std::string dir_;
  std::string name_;
  boost::json::object values_;
};

// A store file name the page may use: not empty, no '/', '\' or NUL, no "..".
Status check_store_name(std::string_view name);

// What a save did: written, or failed. A failed save leaves the file as it was, except one cut
// short while a file of several names was written in place: this name then holds the whole new
// text and the other names only part of it.
struct SaveOutcome {
  Status written;
  bool other_names_cut = false;
};

// Writes store files off the main loop, on a thread of its own, one at a time in the order of
// the saves. A save still waiting when a newer save of the same file comes is replaced by it,
// and its caller gets the newer write's outcome (which holds everything the older one held):
// an older record is never written after a newer one, and a burst of saves costs one write
// per file once the thread is free. Each write goes to a temporary file of its own beside the
// target, flushed to the disk and renamed over it, so readers (another instance of the
// program saving the same file at the same time included) see one whole file or the other.
// A target that is a symbolic link stays one: the file it leads to is replaced.
class StoreWriter {
 public:
  using Done = std::function<void(Status)>;

  StoreWriter() = default;
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;
  // Writes what is still queued, then ends the thread: a save made before the program ends
  // is on the disk when it has ended.
  ~StoreWriter();

  // From the main loop; `done` is called once, on the writer's thread.
  // `notice` hears when the file's saves start failing and when they work again.
  void write(const Store& store, std::string text, Done done, StoreNotice notice = {});

 private:
  struct Job {
    std::string dir;
    std::string path;
    std::string name;
    std::string text;
    std::vector<Done> done;
    StoreNotice notice;
  };
  void run();
  void write_and_answer(Job& job);
  void say_when_saving_changes(const Job& job, const SaveOutcome& saved);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // guarded by mutex_, like stopping_ and failing_
  std::set<std::string> failing_;  // the files whose last save failed
  bool stopping_ = false;
  std::thread thread_;  // started by the first save
};

class StorePlugin {
 public:
  explicit StorePlugin(std::shared_ptr<ResourceTable> resources) : resources_(std::move(resources)) {}

  static const std::vector<std::string_view>& commands();

  // Answers one call of the store plugin through call.respond, at once or (save) when its
  // file is written; data_dir is the program's data folder.
  // `notice` tells the user what became of the file (see StoreNotice).
  void call(std::string_view command, const IpcCall& call, const std::string& data_dir, StoreNotice notice = {});

 private:
  Answer answer(std::string_view command, const IpcCall& call, const std::string& data_dir);
  Answer load(const IpcCall& call, const std::string& data_dir, const StoreNotice& notice);
  Answer get_store(const IpcCall& call);
  Result<std::shared_ptr<Store>> store_of(const IpcCall& call);
  std::shared_ptr<Store> find_open(std::string_view name, std::uint64_t* rid);

  std::shared_ptr<ResourceTable> resources_;
  // File name to the rid that holds it, so one file has one store; a closed rid is skipped.
  std::map<std::string, std::uint64_t, std::less<>> open_;
  // Last, so it is the first to go: its queued writes still reach the disk.
  StoreWriter writer_;
};

}  // namespace pellix
