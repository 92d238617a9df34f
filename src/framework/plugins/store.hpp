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
//   save      {rid}              -> null: the file written with every key
// and "plugin:resources|close" {rid} -> null, which forgets the store without saving it.
//
// `path` is a plain file name: no directory part, no "..". A file is written to a temporary
// file beside it and renamed over it, so a crash never leaves half a settings file.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "framework/ipc_call.hpp"
#include "framework/plugins/resources.hpp"
#include "platform/result.hpp"

namespace pellix {

class Store : public Resource {
 public:
  // Reads dir/name; a missing file gives an empty store.
  static Result<std::shared_ptr<Store>> open(const std::string& dir, const std::string& name);

  const std::string& name() const { return name_; }
  boost::json::object& values() { return values_; }
  Status reload();
  Status save() const;

 private:
  Store(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  std::string path() const { return dir_ + "/" + name_; }

  std::string dir_;
  std::string name_;
  boost::json::object values_;
};

// A store file name the page may use: not empty, no '/', '\' or NUL, no "..".
Status check_store_name(std::string_view name);

class StorePlugin {
 public:
  explicit StorePlugin(std::shared_ptr<ResourceTable> resources) : resources_(std::move(resources)) {}

  static const std::vector<std::string_view>& commands();

  // Answers one call of the store plugin; data_dir is the program's data folder.
  Answer call(std::string_view command, const IpcCall& call, const std::string& data_dir);

 private:
  Answer load(const IpcCall& call, const std::string& data_dir);
  Answer get_store(const IpcCall& call);
  Result<std::shared_ptr<Store>> store_of(const IpcCall& call);
  std::shared_ptr<Store> find_open(std::string_view name, std::uint64_t* rid);

  std::shared_ptr<ResourceTable> resources_;
  // File name to the rid that holds it, so one file has one store; a closed rid is skipped.
  std::map<std::string, std::uint64_t, std::less<>> open_;
};

}  // namespace pellix
