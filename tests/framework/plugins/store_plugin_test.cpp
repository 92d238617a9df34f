#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "framework/plugins/store.hpp"
#include "platform/json/json_writer.hpp"

using namespace pellix;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A data folder of its own per test, and a plugin over it; restart() is a new program start.
struct StoreFixture : testing::Test {
  fs::path dir;
  std::shared_ptr<ResourceTable> resources;
  std::unique_ptr<StorePlugin> plugin;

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

  Answer call(std::string_view command, std::string_view args_json) {
    IpcCall call;
    call.name = "plugin:store|" + std::string(command);
    call.args = json::parse(args_json).as_object();
    return plugin->call(command, call, dir.string());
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

  // A file that is not a JSON object is not taken for an empty store, and stays as it was.
  fs::create_directories(dir);
  const std::pair<const char*, const char*> broken[] = {{"truncated", R"({"url":)"}, {"an array", "[1,2]"}};
  for (const auto& [name, content] : broken) {
    SCOPED_TRACE(name);
    std::ofstream(dir / "broken.json") << content;
    Answer answer = call("load", R"({"path":"broken.json"})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind("Failed to load store broken.json: ", 0), 0u) << answer.error();
    EXPECT_EQ(file("broken.json"), content);
  }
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

  const std::string too_deep = R"({"deep":)" + std::string(128, '[') + std::string(128, ']') + "}";
  std::ofstream(dir / "too-deep.json") << too_deep;
  Answer answer = call("load", R"({"path":"too-deep.json"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Failed to load store too-deep.json: ", 0), 0u) << answer.error();
  EXPECT_EQ(file("too-deep.json"), too_deep);
}

TEST_F(StoreFixture, AFailedSaveKeepsTheOldFile) {
  const std::uint64_t rid = load("settings.json");
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"a","value":1)")));
  ASSERT_TRUE(call("save", with_rid(rid)));
  ASSERT_TRUE(call("set", with_rid(rid, R"(,"key":"a","value":2)")));
  // The temporary file cannot be made: a folder stands in its place.
  fs::create_directory(dir / "settings.json.tmp");
  Answer answer = call("save", with_rid(rid));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Failed to save store settings.json: ", 0), 0u) << answer.error();
  EXPECT_EQ(file("settings.json"), R"({"a":1})");
}
