#include "framework/plugins/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "framework/call_args.hpp"
#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

namespace pellix {

namespace json = boost::json;

namespace {

Result<json::object> read_store_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return json::object{};
    return fail(std::strerror(errno));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  boost::system::error_code ec;
  json::value root = json::parse(text, ec, {}, json_parse_options());
  if (ec) return fail(ec.message());
  if (!root.is_object()) return fail("the file does not hold a JSON object");
  return std::move(root.get_object());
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

// Writes the text to a temporary file of its own in the same folder (made by mkostemp, so no
// other writer, in this process or another, opens it), flushes it to the disk and renames it
// over the target, so readers see the old file or the new one, never a part or a mix.
Status replace_file(const std::string& dir, const std::string& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  Status written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(std::strerror(errno));
  if (!written) ::unlink(temporary.c_str());
  return written;
}

Answer null_answer() { return json::value(nullptr); }

}  // namespace

Status check_store_name(std::string_view name) {
  const bool plain = !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
                     name.find("..") == std::string_view::npos && name != ".";
  if (!plain) return fail(fmt::format("Invalid store file name: {}", name));
  return {};
}

Result<std::shared_ptr<Store>> Store::open(const std::string& dir, const std::string& name) {
  if (auto ok = check_store_name(name); !ok) return fail(ok.error());
  std::shared_ptr<Store> store(new Store(dir, name));
  if (auto loaded = store->reload(); !loaded) return fail(loaded.error());
  return store;
}

Status Store::reload() {
  auto values = read_store_file(path());
  if (!values) return fail(fmt::format("Failed to load store {}: {}", name_, values.error()));
  values_ = std::move(*values);
  return {};
}

void StoreWriter::write_and_answer(Job& job) {
  Status written = replace_file(job.dir, job.path, job.text);
  if (!written) written = fail(fmt::format("Failed to save store {}: {}", job.name, written.error()));
  for (Done& answer : job.done) answer(written);
}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StoreWriter::write(const Store& store, std::string text, Done done) {
  std::unique_lock lock(mutex_);
  const std::string path = store.path();
  // A queued write of the same file is not started yet: the newer text takes its place.
  for (Job& job : queue_) {
    if (job.path != path) continue;
    job.text = std::move(text);
    job.done.push_back(std::move(done));
    return;
  }
  queue_.push_back(Job{store.dir(), path, store.name(), std::move(text), {}});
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

Answer StorePlugin::load(const IpcCall& call, const std::string& data_dir) {
  auto path = args::text(call, "path");
  if (!path) return fail(path.error());
  std::uint64_t rid = 0;
  if (find_open(*path, &rid)) return json::value(rid);
  auto store = Store::open(data_dir, *path);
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

void StorePlugin::call(std::string_view command, const IpcCall& call, const std::string& data_dir) {
  if (command != "save") return call.respond(answer(command, call, data_dir));
  auto store = store_of(call);
  if (!store) return call.respond(fail(store.error()));
  // The text is taken now, on the main loop; the file is written off it, and the call is
  // answered when the write has ended.
  writer_.write(**store, json_write((*store)->values()), [respond = call.respond](Status written) {
    if (!written) return respond(fail(written.error()));
    respond(json::value(nullptr));
  });
}

Answer StorePlugin::answer(std::string_view command, const IpcCall& call, const std::string& data_dir) {
  if (command == "load") return load(call, data_dir);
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
