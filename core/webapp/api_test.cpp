// The read-only JSON API, byte for byte, through curl against a real listener.

#include <gtest/gtest.h>

#include "database/database.h"
#include "webapp/http_test_util.h"

namespace zembrit::webapp {
namespace {

// Only name and state are set; every other field keeps its default, which is why the expected JSON
// shows "", null, false and 0 for them.
Printer printer(std::string name, std::string state) {
  Printer p;
  p.name = std::move(name);
  p.state = std::move(state);
  return p;
}

class JsonApiTest : public testing::ServiceTest {};

// With no printers and no presets every route answers 200 with exact JSON bodies.
TEST_F(JsonApiTest, EmptyListsAndTheIndex) {
  testing::TestServer server(deps_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api", R"({"status":"ok","message":"Vorediv service is running"})"},
      {"/api/printers", R"({"printers":[]})"},
      {"/api/presets", R"({"presets":[]})"},
      {"/api/presets_and_printers", R"({"presets":[],"printers":[]})"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    auto reply = curl({server.url(target)});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, body);
  }
  // 54 is the exact length of the index literal, so nothing is added around the body.
  EXPECT_EQ(curl({server.url("/api")}).body.size(), 54u);
}

// Printers whose state is exactly "idle" come first, then the rest, each group in byte order of
// the name: "a" and "b" are idle, then "A" (0x41) before "c" (0x63); "c" is "Idle", and the
// comparison is case-sensitive, so it is not in the first group.
TEST_F(JsonApiTest, PrintersIdleFirstThenByteOrderAndPresetsBeforePrinters) {
  engine_.printers->upsert(printer("b", "idle"));
  engine_.printers->upsert(printer("A", "stopped"));
  engine_.printers->upsert(printer("a", "idle"));
  engine_.printers->upsert(printer("c", "Idle"));
  PrintPreset preset;
  preset.name = "Labels";
  preset.printer = "a";
  ASSERT_TRUE(database::save_preset(engine_.db, preset));
  testing::TestServer server(deps_);

  auto printers = curl({server.url("/api/printers")});
  const std::string a =
      R"({"id":0,"name":"a","model":"","path":"","uri":"","device_uri":null,"state":"idle",)"
      R"("media_supported":[],"shared":false,"is_default":false,"pseudo":false,)"
      R"("description":null,"location":null,"uuid":"","created_at":"","updated_at":""})";
  ASSERT_EQ(printers.status, 200);
  EXPECT_TRUE(printers.body.starts_with(R"({"printers":[)" + a + ",")) << printers.body;
  std::vector<std::string> order;
  // `"name":"` is 8 bytes, so the byte 8 past each match is the first byte of a one-letter name.
  for (std::size_t at = 0; (at = printers.body.find(R"("name":")", at)) != std::string::npos; ++at)
    order.push_back(printers.body.substr(at + 8, 1));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "A", "c"}));

  auto both = curl({server.url("/api/presets_and_printers")});
  auto stored = database::get_presets(engine_.db);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const auto& p = stored->front();
  // The id and the two timestamps are set by the database, so they are read back from it rather
  // than written out here.
  const std::string preset_json =
      R"({"id":)" + std::to_string(p.id) +
      R"(,"name":"Labels","description":null,"shared":false,"is_default":false,"printer":"a",)"
      R"("options":{"copies":1,"collate":false,"color":false,"duplex":false,"media_size":"A4",)"
      R"("orientation":"portrait","quality":"normal","scale":100},"created_at":")" +
      p.created_at + R"(","updated_at":")" + p.updated_at + R"("})";
  // substr(12, size - 13) cuts the 12-byte `{"printers":` and the closing "}" off the printers
  // reply, leaving the bare array that the combined reply must embed after the presets.
  EXPECT_EQ(both.body, R"({"presets":[)" + preset_json + R"(],"printers":)" +
                           printers.body.substr(12, printers.body.size() - 13) + "}");
  EXPECT_EQ(curl({server.url("/api/presets")}).body, R"({"presets":[)" + preset_json + "]}");
}

// The printer list is cached per registry generation; each change below, an upsert and a write
// through write(), must show up in the next reply, and an unchanged registry must give the same
// body again.
TEST_F(JsonApiTest, EveryReplyShowsThePrintersAsTheyAreNow) {
  ServeOptions options;
  options.threads = 2;  // connections on threads of their own
  testing::TestServer server(deps_, options);
  EXPECT_EQ(curl({server.url("/api/printers")}).body, R"({"printers":[]})");
  engine_.printers->upsert(printer("z", "idle"));
  auto one = curl({server.url("/api/printers")});
  EXPECT_NE(one.body.find(R"("name":"z")"), std::string::npos) << one.body;
  EXPECT_EQ(curl({server.url("/api/printers")}).body, one.body);
  {
    // The write guard lives only for this block, so the change is complete before the next request
    // reads the registry.
    auto map = engine_.printers->write();
    map->at("z").state = "stopped";
  }
  auto changed = curl({server.url("/api/presets_and_printers")});
  EXPECT_NE(changed.body.find(R"("state":"stopped")"), std::string::npos) << changed.body;
  EXPECT_EQ(curl({server.url("/api/printers")}).body.find(R"("state":"idle")"), std::string::npos);
}

// Dropping the presets table makes every presets read fail: both routes that read presets answer
// 500 with an empty body, while the printers route, which reads only the registry, still answers
// 200.
TEST_F(JsonApiTest, DatabaseFailureIsAnswered500) {
  {
    auto lock = engine_.db.lock();
    ASSERT_TRUE(lock->execute("DROP TABLE presets"));
  }
  testing::TestServer server(deps_);
  for (std::string target : {"/api/presets", "/api/presets_and_printers"}) {
    auto reply = curl({server.url(target)});
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(curl({server.url("/api/printers")}).status, 200);
}

}  // namespace
}  // namespace zembrit::webapp
