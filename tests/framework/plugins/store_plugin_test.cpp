#include <sys/stat.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <mutex>
#include <optional>
#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "framework/plugins/store.hpp"
#include "platform/json/json_writer.hpp"
#include "support/captured_output.hpp"
#include "support/no_file_left.hpp"
#include "support/small_disk.hpp"

using namespace pellix;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A data folder of its own per test, and a plugin over it; restart() is a new program start.
struct StoreFixture : ::testing::Test {
  fs::path dir;
  std::shared_ptr<ResourceTable> resources;
  std::unique_ptr<StorePlugin> plugin;
  // What the page was told, in order (from the main loop's thread or the writer's).
  std::mutex notices_mutex;
  std::vector<std::string> notices;

  void SetUp() override {
    char pattern[] = "/tmp/pellix-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = fs::path(pattern) / "data";
    restart();
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }

  void restart() {
    resources = std::make_shared<ResourceTable>();
    plugin = std::make_unique<StorePlugin>(resources);
  }

  // One call, answered at once or (a save) from the writer's thread; waits for the answer.
  Answer call(std::string_view command, std::string_view args_json) { return call_on(*plugin, command, args_json); }
  Answer call_on(StorePlugin& on, std::string_view command, std::string_view args_json) {
    auto answered = std::make_shared<std::promise<Answer>>();
    on.call(command, store_call(command, args_json, [answered](Answer a) { answered->set_value(std::move(a)); }),
            dir.string(), [this](const std::string& text) {
              std::lock_guard lock(notices_mutex);
              notices.push_back(text);
            });
    auto future = answered->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("no answer within 10 s");
    return future.get();
  }
  static IpcCall store_call(std::string_view command, std::string_view args_json, std::function<void(Answer)> respond) {
    IpcCall call;
    call.name = "plugin:store|" + std::string(command);
    call.args = json::parse(args_json).as_object();
    call.respond = std::move(respond);
    return call;
  }
  // The answer as JSON text, or "error: " and its text.
  std::string text(std::string_view command, std::string_view args_json) {
    Answer answer = call(command, args_json);
    return answer ? json_write(*answer) : "error: " + answer.error();
  }
  std::uint64_t load(std::string_view name) {
    Answer answer = call("load", R"({"path":")" + std::string(name) + "\"}");
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->to_number<std::uint64_t>() : 0;
  }
  std::vector<std::string> told() {
    std::lock_guard lock(notices_mutex);
    return notices;
  }
  // The files of the data folder whose names start with `prefix`, sorted.
  std::vector<std::string> files_starting(std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string file(std::string_view name) {
    std::ifstream in(dir / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

std::string with_rid(std::uint64_t rid, std::string_view rest = "") {
  return "{\"rid\":" + std::to_string(rid) + std::string(rest) + "}";
}

}  // namespace

TEST_F(StoreFixture, SettingsSurviveARestartWithTypesAndOrder) {
  const std::uint64_t rid = load("settings.json");
  // Absent file: an empty store, and nothing written until a save.
  EXPECT_EQ(text("get", with_rid(rid, R"(,"key":"url")")), "[null,false]");
  EXPECT_FALSE(fs::exists(dir / "settings.json"));

  const std::pair<const char*, const char*> values[] = {
      {"url", R"("https://example.com/out")"},
      {"oscPort", "9000"},
      {"conformArgsToFloat", "true"},
      {"rateLimitMs", "null"},
      {"messageTypeMappings", R"([{"oscAddress":"/a","messageType":"postcard"},{"oscAddress":"/b","messageType":"default"}])"},
      {"rateLimitMaxQueueSize", "1.5"},
  };
  for (const auto& [key, value] : values) {
    EXPECT_EQ(text("set", with_rid(rid, std::string(R"(,"key":")") + key + R"(","value":)" + value)), "null") << key;
  }
  EXPECT_EQ(text("set", with_rid(rid, R"(,"key":"oscPort","value":"9001")")), "null");  // replaced in place
  EXPECT_EQ(text("save", with_rid(rid)), "null");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));

  restart();
  const std::uint64_t again = load("settings.json");
  EXPECT_EQ(text("keys", with_rid(again)),
            R"(["url","oscPort","conformArgsToFloat","rateLimitMs","messageTypeMappings","rateLimitMaxQueueSize"])");
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    const std::string expected = std::string(key) == "oscPort" ? R"("9001")" : json_write(json::parse(value));
    EXPECT_EQ(text("get", with_rid(again, std::string(R"(,"key":")") + key + "\"")), "[" + expected + ",true]");
  }
  EXPECT_EQ(json::parse(file("settings.json")).as_object().size(), 6u);
  struct stat st {};
  ASSERT_EQ(stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreFixture, OneStorePerFileUntilItIsClosed) {
  const std::uint64_t rid = load("settings.json");
  EXPECT_EQ(load("settings.json"), rid);
  EXPECT_EQ(text("get_store", R"({"path":"settings.json"})"), std::to_string(rid));
  EXPECT_EQ(text("get_store", R"({"path":"other.json"})"), "null");
  EXPECT_NE(load("other.json"), rid);

  EXPECT_TRUE(resources->close(rid));
  EXPECT_EQ(text("get", with_rid(rid, R"(,"key":"url")")), "error: resource id " + std::to_string(rid) + " is invalid");
  EXPECT_EQ(text("get_store", R"({"path":"settings.json"})"), "null");
  EXPECT_NE(load("settings.json"), rid);
}

TEST_F(StoreFixture, KeyCommandsOnOneStore) {
  const std::uint64_t rid = load("settings.json");
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"a","value":1)")));
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"b","value":[true,"x"])")));
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  const Case steps[] = {
      {"has", R"(,"key":"a")", "true"},
      {"has", R"(,"key":"zz")", "false"},
      {"length", "", "2"},
      {"values", "", R"([1,[true,"x"]])"},
      {"entries", "", R"([["a",1],["b",[true,"x"]]])"},
      {"delete", R"(,"key":"a")", "true"},
      {"delete", R"(,"key":"a")", "false"},
      {"keys", "", R"(["b"])"},
      {"clear", "", "null"},
      {"length", "", "0"},
      {"get", R"(,"key":"b")", "[null,false]"},
  };
  for (const Case& step : steps) {
    SCOPED_TRACE(std::string(step.command) + step.args);
    EXPECT_EQ(text(step.command, with_rid(rid, step.args)), step.answer);
  }
}

TEST_F(StoreFixture, ReloadReadsTheFileAgainAndAnUnsavedChangeIsDropped) {
  const std::uint64_t rid = load("settings.json");
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"a","value":1)")));
  ASSERT_TRUE(call("save", with_rid(rid)));
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"a","value":2)")));
  EXPECT_EQ(text("reload", with_rid(rid)), "null");
  EXPECT_EQ(text("get", with_rid(rid, R"(,"key":"a")")), "[1,true]");
  std::ofstream(dir / "settings.json") << R"({"a":3,"extra":"kept"})";
  ASSERT_TRUE(call("reload", with_rid(rid)));
  EXPECT_EQ(text("entries", with_rid(rid)), R"([["a",3],["extra","kept"]])");
}

TEST_F(StoreFixture, RefusedNamesArgumentsAndFiles) {
  struct Case {
    const char* name;
    const char* command;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"parent folder", "load", R"({"path":"../settings.json"})", "Invalid store file name: ../settings.json"},
      {"dot dot", "load", R"({"path":".."})", "Invalid store file name: .."},
      {"dot", "load", R"({"path":"."})", "Invalid store file name: ."},
      {"sub folder", "load", R"({"path":"a/settings.json"})", "Invalid store file name: a/settings.json"},
      {"absolute", "load", R"({"path":"/etc/passwd"})", "Invalid store file name: /etc/passwd"},
      {"backslash", "load", R"({"path":"a\\b"})", "Invalid store file name: a\\b"},
      {"empty", "load", R"({"path":""})", "Invalid store file name: "},
      {"no path", "load", "{}",
       "invalid args `path` for command `plugin:store|load`: command plugin:store|load missing required key path"},
      {"path not text", "load", R"({"path":5})",
       "invalid args `path` for command `plugin:store|load`: invalid type: integer `5`, expected a string"},
      {"no rid", "get", R"({"key":"a"})",
       "invalid args `rid` for command `plugin:store|get`: command plugin:store|get missing required key rid"},
      {"unknown rid", "save", R"({"rid":99})", "resource id 99 is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.command, c.args), "error: " + c.error);
  }
  EXPECT_FALSE(fs::exists(dir.parent_path() / "settings.json"));

  const std::uint64_t rid = load("settings.json");
  EXPECT_EQ(text("set", with_rid(rid, R"(,"key":"a")")),
            "error: invalid args `value` for command `plugin:store|set`: command plugin:store|set missing required key value");

}

// A stored value may nest as deep as any JSON the program reads: the file's object and 127
// levels inside it load; one more is refused and the file is left alone.
TEST_F(StoreFixture, FilesNestedUpTo128LevelsLoad) {
  fs::create_directories(dir);
  const std::string deepest = R"({"deep":)" + std::string(127, '[') + std::string(127, ']') + "}";
  std::ofstream(dir / "deep.json") << deepest;
  const std::uint64_t rid = load("deep.json");
  EXPECT_EQ(text("get", with_rid(rid, R"(,"key":"deep")")),
            "[" + std::string(127, '[') + std::string(127, ']') + ",true]");

  // One more level is not a store the program reads: the file is kept aside whole.
  const std::string too_deep = R"({"deep":)" + std::string(128, '[') + std::string(128, ']') + "}";
  std::ofstream(dir / "too-deep.json") << too_deep;
  const std::uint64_t empty = load("too-deep.json");
  EXPECT_EQ(text("length", with_rid(empty)), "0");
  const auto kept = files_starting("too-deep.json.bad-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(file(kept[0]), too_deep);
  EXPECT_FALSE(fs::exists(dir / "too-deep.json"));
}

// A file that is read but holds no store would refuse every save the same way: it is kept
// aside whole under a name of its own, the store starts empty so that saves work again, and
// the user is told once (page and terminal) where the file went. A second bad file on the same
// second never replaces the first one kept.
TEST_F(StoreFixture, AnUnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
  fs::create_directories(dir);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut", R"({"oscIp":"127.0.0.1","oscPort")"},
      {"bytes that are not UTF-8 in an extra key", "{\"oscPort\":\"5555\",\"extra\":\"a\xff\xfe\xfd" "b\"}"},
      {"a lone surrogate escape", R"({"oscPort":"5555","extra":"\ud800"})"},
      {"an array", "[1,2]"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    restart();
    notices.clear();
    std::ofstream(dir / "settings.json", std::ios::binary) << content;
    const auto before = files_starting("settings.json.bad-");
    pellix::testing::CapturedOutput output;
    const std::uint64_t rid = load("settings.json");
    const std::string terminal = output.err();
    EXPECT_EQ(text("length", with_rid(rid)), "0");
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
    const auto after = files_starting("settings.json.bad-");
    ASSERT_EQ(after.size(), before.size() + 1);
    std::string kept;
    for (const auto& f : after)
      if (std::find(before.begin(), before.end(), f) == before.end()) kept = f;
    EXPECT_EQ(file(kept), content);
    for (const auto& f : before) EXPECT_FALSE(file(f).empty() && f == kept);

    const std::string path = (dir / "settings.json").string();
    const auto said = told();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("Could not read the settings file " + path + " (", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("); it was kept as " + (dir / kept).string() + ", and the settings start from the defaults"),
              std::string::npos)
        << said[0];
    EXPECT_EQ(pellix::testing::CapturedOutput::count(terminal, said[0] + "\n"), 1u) << terminal;

    // Saves work again, and the next start reads what they wrote, without a word.
    ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"oscPort","value":"5555")")));
    ASSERT_TRUE(call("save", with_rid(rid)));
    EXPECT_EQ(file("settings.json"), R"({"oscPort":"5555"})");
    restart();
    const std::uint64_t again = load("settings.json");
    EXPECT_EQ(text("get", with_rid(again, R"(,"key":"oscPort")")), R"(["5555",true])");
    EXPECT_EQ(told().size(), 1u);
  }
  // Every bad file is still there, each under its own name.
  EXPECT_EQ(files_starting("settings.json.bad-").size(), std::size(cases));
}

// Saves that fail are each answered as failed, but the user is told once when they start
// failing and once when they work again.
TEST_F(StoreFixture, SavesThatFailAreSaidOnceAndAgainWhenTheyWork) {
  const std::uint64_t rid = load("settings.json");
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"a","value":1)")));
  ASSERT_TRUE(call("save", with_rid(rid)));
  const std::string path = (dir / "settings.json").string();
  pellix::testing::CapturedOutput output;
  // The temporary file cannot be made: the process may open no further file.
  pellix::testing::NoFileLeft no_file;
  ASSERT_TRUE(no_file.holds());
  Answer first = call("save", with_rid(rid));
  Answer second = call("save", with_rid(rid));
  ASSERT_TRUE(no_file.restore());
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(call("save", with_rid(rid)));
  EXPECT_TRUE(call("save", with_rid(rid)));
  const std::string terminal = output.err();
  const std::vector<std::string> expected = {
      "Could not save the settings file " + path + " (Too many open files); it keeps what it held before",
      "The settings file " + path + " is saved again",
  };
  EXPECT_EQ(told(), expected);
  for (const auto& line : expected) EXPECT_EQ(pellix::testing::CapturedOutput::count(terminal, line + "\n"), 1u) << terminal;
}

// A store file that is a symbolic link stays one: the save replaces the file it leads to,
// atomically, and an unreadable file behind it is kept aside where it is.
TEST_F(StoreFixture, ALinkedFileIsSavedWhereTheLinkLeads) {
  fs::create_directories(dir);
  const fs::path elsewhere = dir.parent_path() / "synced";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "settings.json") << R"({"oscPort":"5555"})";
  fs::create_symlink("../synced/settings.json", dir / "settings.json");
  const std::uint64_t rid = load("settings.json");
  EXPECT_EQ(text("get", with_rid(rid, R"(,"key":"oscPort")")), R"(["5555",true])");
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"oscPort","value":"7000")")));
  ASSERT_TRUE(call("save", with_rid(rid)));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(fs::read_symlink(dir / "settings.json"), "../synced/settings.json");
  std::ifstream in(elsewhere / "settings.json");
  std::stringstream target;
  target << in.rdbuf();
  EXPECT_EQ(target.str(), R"({"oscPort":"7000"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  restart();
  std::ofstream(elsewhere / "settings.json") << "{cut";
  const std::uint64_t fresh = load("settings.json");
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  ASSERT_TRUE(call("save", with_rid(fresh)));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 2);
}

// A save replaces the file's text and nothing else the user set on it: its mode, its group,
// its other names. A file made by the first save is private to its owner.
TEST_F(StoreFixture, ASaveKeepsTheModeGroupAndLinksOfTheFileItReplaces) {
  enum class Kind { New, Plain, SymbolicLink, HardLink };
  // A group other than the process's own, where it may give one: any as root, else one of its
  // supplementary groups.
  std::optional<gid_t> other_group;
  if (::geteuid() == 0) other_group = ::getegid() == 65534 ? 65533 : 65534;
  gid_t groups[64];
  const int count = ::getgroups(64, groups);
  for (int i = 0; !other_group && i < count; ++i) {
    if (groups[i] != ::getegid()) other_group = groups[i];
  }
  struct Case {
    const char* name;
    Kind kind;
    mode_t mode;  // of the file before the save
    bool in_other_group;
    mode_t expected;
  };
  const Case cases[] = {
      {"a new file", Kind::New, 0, false, 0600},
      {"a file of mode 0644", Kind::Plain, 0644, false, 0644},
      {"a file of mode 0640 in another group", Kind::Plain, 0640, true, 0640},
      {"a symbolic link to a file of mode 0644", Kind::SymbolicLink, 0644, false, 0644},
      {"a file of mode 0664 with a second name", Kind::HardLink, 0664, false, 0664},
  };
  fs::create_directories(dir);
  const fs::path elsewhere = dir.parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_other_group && !other_group) {
      std::cout << "[   NOTE   ] " << c.name << ": not run, the process has no second group to give the file\n";
      continue;
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    // The file the save must replace; `store` is the name the store opens it by.
    const fs::path store = dir / "settings.json";
    const fs::path target = c.kind == Kind::SymbolicLink ? elsewhere / "settings.json" : store;
    const fs::path second_name = elsewhere / "settings-copy.json";
    if (c.kind != Kind::New) {
      std::ofstream(target) << R"({"oscPort":"5555"})";
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      if (c.in_other_group) {
        ASSERT_EQ(::chown(target.c_str(), static_cast<uid_t>(-1), *other_group), 0);
      }
    }
    if (c.kind == Kind::SymbolicLink) fs::create_symlink(target, store);
    if (c.kind == Kind::HardLink) fs::create_hard_link(target, second_name);
    struct stat before {};
    if (c.kind != Kind::New) {
      ASSERT_EQ(::stat(target.c_str(), &before), 0);
    }

    restart();
    const std::uint64_t rid = load("settings.json");
    ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"oscPort","value":"7000")")));
    ASSERT_TRUE(call("save", with_rid(rid)));

    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.expected) << std::oct << (after.st_mode & 07777);
    EXPECT_EQ(after.st_uid, c.kind == Kind::New ? ::geteuid() : before.st_uid);
    EXPECT_EQ(after.st_gid, c.in_other_group ? *other_group : ::getegid());
    EXPECT_EQ(file("settings.json"), R"({"oscPort":"7000"})");
    EXPECT_EQ(c.kind == Kind::SymbolicLink, fs::is_symlink(store));
    if (c.kind == Kind::HardLink) {
      // Both names still lead to one file, which holds the new text.
      struct stat second {};
      ASSERT_EQ(::stat(second_name.c_str(), &second), 0);
      EXPECT_EQ(second.st_ino, after.st_ino);
      EXPECT_EQ(after.st_nlink, 2u);
      std::ifstream in(second_name);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), R"({"oscPort":"7000"})");
    }
    // No temporary file is left beside the store's file or the one it leads to.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()),
              c.kind == Kind::SymbolicLink || c.kind == Kind::HardLink ? 1 : 0);
  }
}

// On a disk that fills, every name of the file holds a whole text after the save, and the
// answer says whether it was saved. A file of several names is written where it is only once
// the room for its new text is reserved in it; where there is no such room (the copy beside it
// took it), the copy takes this name's place and the other names keep the old text.
TEST_F(StoreFixture, ASaveOnAFullDiskLeavesEveryNameWithAWholeText) {
  struct Case {
    const char* name;
    bool second_name;
    std::size_t blocks_free;  // before the save, beside the file's own
    bool saved;
    bool still_linked;
  };
  // The new text takes 5 blocks of 4 KiB, the old one 1.
  const Case cases[] = {
      {"a file with a second name, with room", true, 12, true, true},
      {"a file with a second name, with room for the new text once", true, 6, true, false},
      {"a file with a second name, without room for the new text", true, 3, false, true},
      {"a file of one name, without room for the new text", false, 3, false, false},
  };
  const std::string old_text = R"({"oscPort":"5555"})";
  const std::string notes(20000, 'n');
  const std::string new_text = R"({"oscPort":"5555","notes":")" + notes + R"("})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellix::testing::SmallDisk disk(dir, 64 * 1024);
    if (!disk.refused().empty()) GTEST_SKIP() << "no small file system to fill: " << disk.refused();
    ASSERT_EQ(disk.block_size(), 4096u);
    const fs::path store = dir / "settings.json";
    const fs::path second = dir / "settings-backup.json";
    std::ofstream(store) << old_text;
    ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
    if (c.second_name) fs::create_hard_link(store, second);
    restart();
    const std::uint64_t rid = load("settings.json");
    ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"notes","value":")" + notes + "\"")));
    ASSERT_TRUE(disk.leave_free("filler", c.blocks_free));
    {
      std::lock_guard lock(notices_mutex);
      notices.clear();
    }
    // The failing save's line, off the test's own output.
    Answer answer = [&] {
      pellix::testing::CapturedOutput output;
      return call("save", with_rid(rid));
    }();

    EXPECT_EQ(answer.has_value(), c.saved) << (answer ? "saved" : answer.error());
    EXPECT_EQ(file("settings.json"), c.saved ? new_text : old_text);
    const std::string path = store.string();
    if (c.saved) {
      EXPECT_EQ(told(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(answer.error(), "Failed to save store settings.json: No space left on device");
      EXPECT_EQ(told(), std::vector<std::string>{"Could not save the settings file " + path +
                                                 " (No space left on device); it keeps what it held before"});
    }
    if (c.second_name) {
      struct stat first_stat {};
      struct stat second_stat {};
      ASSERT_EQ(::stat(store.c_str(), &first_stat), 0);
      ASSERT_EQ(::stat(second.c_str(), &second_stat), 0);
      EXPECT_EQ(first_stat.st_ino == second_stat.st_ino, c.still_linked);
      EXPECT_EQ(first_stat.st_mode & 07777, 0644u);
      EXPECT_EQ(file("settings-backup.json"), c.still_linked ? file("settings.json") : old_text);
    }
    // Nothing is left beside the file: no copy of the new text holds the disk's room.
    const std::vector<std::string> names = c.second_name ? std::vector<std::string>{"settings-backup.json", "settings.json"}
                                                         : std::vector<std::string>{"settings.json"};
    EXPECT_EQ(files_starting("settings"), names);
    plugin.reset();
  }
}

TEST_F(StoreFixture, AFailedSaveKeepsTheOldFile) {
  const std::uint64_t rid = load("settings.json");
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"a","value":1)")));
  ASSERT_TRUE(call("save", with_rid(rid)));
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"a","value":2)")));
  // The temporary file cannot be made: the process may open no further file.
  pellix::testing::NoFileLeft no_file;
  ASSERT_TRUE(no_file.holds());
  Answer answer = call("save", with_rid(rid));
  ASSERT_TRUE(no_file.restore());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Failed to save store settings.json: ", 0), 0u) << answer.error();
  EXPECT_EQ(file("settings.json"), R"({"a":1})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A save is answered from the writer's thread once its file is written, not on the caller's
// (the main loop's); saves made one after another without waiting, as the page makes them
// while the user types, reach the file in order: a reader never sees an older record after
// a newer one, the file ends with the last, and every save is answered.
TEST_F(StoreFixture, SavesAreWrittenOffTheCallersThreadInOrder) {
  const std::uint64_t rid = load("settings.json");
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"version","value":0)")));
  const std::string padding(64 * 1024, 'p');
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"padding","value":")" + padding + "\"")));

  std::atomic<bool> reading{true};
  std::atomic<int> went_back{0};
  std::thread reader([&] {
    std::int64_t last = -1;
    for (int i = 0; i < 100000 && reading; ++i) {
      std::ifstream in(dir / "settings.json");
      std::stringstream text;
      text << in.rdbuf();
      boost::system::error_code ec;
      json::value read = json::parse(text.str(), ec);
      if (ec || !read.is_object()) continue;  // not written yet
      const std::int64_t version = read.as_object().at("version").to_number<std::int64_t>();
      if (version < last) ++went_back;
      last = version;
    }
  });
  constexpr int kSaves = 200;
  std::vector<std::future<Answer>> answers;
  std::set<std::thread::id> answering;
  std::mutex answering_mutex;
  for (int version = 1; version <= kSaves; ++version) {
    ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"version","value":)" + std::to_string(version))));
    auto answered = std::make_shared<std::promise<Answer>>();
    answers.push_back(answered->get_future());
    plugin->call("save", store_call("save", with_rid(rid), [&, answered](Answer a) {
                   {
                     std::lock_guard lock(answering_mutex);
                     answering.insert(std::this_thread::get_id());
                   }
                   answered->set_value(std::move(a));
                 }),
                 dir.string());
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Answer got = answer.get();
    EXPECT_TRUE(got) << got.error();
  }
  reading = false;
  reader.join();
  EXPECT_EQ(went_back, 0);
  EXPECT_EQ(answering.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(file("settings.json"), R"({"version":)" + std::to_string(kSaves) + R"(,"padding":")" + padding + "\"}");
}

// Two programs with the same data folder save "settings.json" at the same moment, each from
// its own main loop: the file is always one whole record of one of them, every save succeeds,
// and no temporary file is left behind.
TEST_F(StoreFixture, TwoInstancesSavingAtOnceNeverMixTheirFiles) {
  StorePlugin other(std::make_shared<ResourceTable>());
  const std::uint64_t mine = load("settings.json");
  Answer theirs_rid = call_on(other, "load", R"({"path":"settings.json"})");
  ASSERT_TRUE(theirs_rid) << theirs_rid.error();
  const std::uint64_t theirs = theirs_rid->to_number<std::uint64_t>();
  // Large, and differing in length, so interleaved writes of one shared file would show.
  const std::string mine_text(300 * 1024, 'm');
  const std::string theirs_text(200 * 1024, 't');
  ASSERT_TRUE(call("set", with_rid(mine, R"(,"key":"who","value":")" + mine_text + "\"")));
  ASSERT_TRUE(call_on(other, "set", with_rid(theirs, R"(,"key":"who","value":")" + theirs_text + "\"")));
  const std::set<std::string> whole = {R"({"who":")" + mine_text + "\"}", R"({"who":")" + theirs_text + "\"}"};

  std::atomic<bool> saving{true};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    for (int i = 0; i < 100000 && saving; ++i) {
      if (!fs::exists(dir / "settings.json")) continue;
      if (!whole.contains(file("settings.json"))) ++broken;
    }
  });
  const auto save_many = [&](StorePlugin& on, std::uint64_t rid, std::vector<std::string>& errors) {
    for (int i = 0; i < 40; ++i) {
      Answer answer = call_on(on, "save", with_rid(rid));
      if (!answer) errors.push_back(answer.error());
    }
  };
  std::vector<std::string> mine_errors;
  std::vector<std::string> theirs_errors;
  std::thread first([&] { save_many(*plugin, mine, mine_errors); });
  std::thread second([&] { save_many(other, theirs, theirs_errors); });
  first.join();
  second.join();
  saving = false;
  reader.join();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(mine_errors, std::vector<std::string>{});
  EXPECT_EQ(theirs_errors, std::vector<std::string>{});
  EXPECT_TRUE(whole.contains(file("settings.json")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}
