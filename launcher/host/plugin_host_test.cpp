// Tests of the snapshot record, `record` and the state changes of a command.
#include "host/plugin_host.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/host_testing.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using testkit::ack;
using testkit::manualClock;
using testkit::tab;
using testkit::testInstance;

// ---- snapshot::fromJSON ------------------------------------------------------------

Result<snapshot> readSnapshot(std::string_view text) {
  // A syntax error and a binding error both come back as a failed Result, so a refusal test passes
  // on either. The fromText test below uses this two-step route as its reference.
  Result<json::Value> v = json::parse(text);
  if (!v) return v.error();
  return snapshot::fromJSON(*v);
}

TEST(SnapshotTest, ReadsEveryFieldWithCaseInsensitiveNames) {
  Result<snapshot> s = readSnapshot(
      R"({"PAGE":"tab-1","Ids":[3,-9223372036854775808,9223372036854775807],"name":"House",)"
      R"("summary":{"levels":2},"Document":"doc","ack":"4","ERROR":"nope","unknown":[1]})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Page, "tab-1");
  ASSERT_TRUE(s->IDs.has_value());
  // The ids are the two ends of the signed 64-bit range. A detour through double would round
  // 9223372036854775807 up to 9223372036854775808, so the match also shows that ids stay integers.
  EXPECT_EQ(*s->IDs, (std::vector<std::int64_t>{3, INT64_MIN, INT64_MAX}));
  EXPECT_EQ(s->Name, "House");
  ASSERT_TRUE(s->Summary.has_value());
  EXPECT_EQ(json::write(*s->Summary), R"({"levels":2})");
  EXPECT_EQ(s->Document, "doc");
  EXPECT_EQ(s->Ack, "4");
  EXPECT_EQ(s->Error, "nope");
}

TEST(SnapshotTest, AbsentOrNullMembersStayEmpty) {
  // A bare null document counts as an empty object here, while "[]" and a string are refused in
  // RefusesMembersOfTheWrongType.
  for (const char* text : {"{}", R"({"ids":null,"summary":null,"page":null})", "null"}) {
    Result<snapshot> s = readSnapshot(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().message();
    EXPECT_EQ(s->Page, "") << text;
    EXPECT_FALSE(s->IDs.has_value()) << text;
    EXPECT_FALSE(s->Summary.has_value()) << text;
  }
  Result<snapshot> empty = readSnapshot(R"({"ids":[]})");
  ASSERT_TRUE(empty.ok());
  // An empty list must stay distinct from an absent one: IDs holds a vector with no elements, not
  // nullopt.
  ASSERT_TRUE(empty->IDs.has_value());
  EXPECT_TRUE(empty->IDs->empty());
}

TEST(SnapshotTest, RefusesIDsThatAreNotSigned64BitIntegers) {
  // 1e3 is refused although its value is whole, and the two long numbers lie one step outside the
  // range at either end. A null entry fails even though a null list is accepted.
  for (const char* text :
       {R"({"ids":[1,2.5]})", R"({"ids":[1e3]})", R"({"ids":["7"]})", R"({"ids":[9223372036854775808]})",
        R"({"ids":[-9223372036854775809]})", R"({"ids":[null]})", R"({"ids":7})", R"({"ids":{}})"}) {
    EXPECT_FALSE(readSnapshot(text).ok()) << text;
  }
}

TEST(SnapshotTest, RefusesMembersOfTheWrongType) {
  for (const char* text : {R"({"page":1})", R"({"summary":[1]})", R"({"summary":"x"})",
                           R"({"ack":4})", "[]", R"("snapshot")"}) {
    EXPECT_FALSE(readSnapshot(text).ok()) << text;
  }
}

// Reading the text directly gives what parsing and then fromJSON give, the
// same snapshot or the same error, on well-formed and broken texts alike.
TEST(SnapshotTest, FromTextReadsAsParseThenFromJSON) {
  // The text is left open after the list so that three endings can be tried: "]}" closes it
  // properly, ",true]}" puts a bad entry after 5000 good ones, and "]" leaves the object
  // unfinished.
  std::string many = R"({"page":"p","ids":[)";
  // Gives -100, -93 and so on up to 4999 * 7 - 100 = 34893; only the first entry goes without a
  // comma.
  for (int i = 0; i < 5000; ++i) many += (i ? "," : "") + std::to_string(i * 7 - 100);
  for (const std::string& text : std::vector<std::string>{
           R"({"PAGE":"tab-1","Ids":[3,-9223372036854775808,9223372036854775807],"name":"House",)"
           R"("summary":{"levels":2},"Document":"doc","ack":"4","ERROR":"nope","unknown":[1]})",
           "{}", R"({"ids":null,"summary":null,"page":null})", "null", R"({"ids":[]})",
           R"({"ids":[1,2.5]})", R"({"ids":[1e3]})", R"({"ids":["7"]})", R"({"ids":[9223372036854775808]})",
           R"({"ids":[-9223372036854775809]})", R"({"ids":[null]})", R"({"ids":7})", R"({"ids":{}})",
           R"({"ids":[1,-0]})", R"({"ids":[[1]]})", R"({"page":1,"ids":[1]})", R"({"ids":[1],"summary":[1]})",
           R"({"ids":[1],"IDS":[2]})", R"({"IDS":[2],"ids":[1,"x"]})", R"({"Ids":[2],"iDs":[3]})",
           R"({"ids":[1,2)", R"({"ids":[1,2]} x)", R"({"ids":[01]})", "", "[]", R"("snapshot")",
           R"([{"ids":[1]}])", many + "]}", many + ",true]}", many + "]"}) {
    Result<snapshot> want = readSnapshot(text);
    Result<snapshot> got = snapshot::fromText(text);
    // This has to stop the test on a mismatch, because the lines below read the error or the value
    // of both results on the strength of want alone.
    ASSERT_EQ(want.ok(), got.ok()) << text;
    if (!want.ok()) {
      EXPECT_EQ(want.error().message(), got.error().message()) << text;
      // Two failed results hold no snapshot, so the member comparisons must be skipped.
      continue;
    }
    EXPECT_EQ(want->Page, got->Page) << text;
    EXPECT_EQ(want->IDs, got->IDs) << text;
    EXPECT_EQ(want->Name, got->Name) << text;
    EXPECT_EQ(want->Summary, got->Summary) << text;
    EXPECT_EQ(want->Document, got->Document) << text;
    EXPECT_EQ(want->Ack, got->Ack) << text;
    EXPECT_EQ(want->Error, got->Error) << text;
  }
}

// ---- record -------------------------------------------------------------------------

class RecordTest : public ::testing::Test {
 protected:
  // Declared before host because members are initialised in order and the host's timings are built
  // from this clock. Sharing it lets a test move the host's time while the host is in use.
  std::shared_ptr<manualClock> clock = std::make_shared<manualClock>();
  pluginHost host{catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'),
                  testkit::manualTimings(clock)};

  // A failed ASSERT leaves only this helper; the calling test records the failure and carries on.
  void begin(const snapshot& s) { ASSERT_TRUE(host.beginCommand(s, testInstance).ok()); }

  // Makes a selection request on another thread and waits until it is
  // pending, which the next push of `s` shows by handing it out.
  std::future<Result<json::Value>> request(std::vector<std::int64_t> ids) {
    // The async policy matters: a deferred call would not start until get(), and no request would
    // ever become pending. The ids are captured by copy because the parameter is gone by the time
    // the thread reads them.
    return std::async(std::launch::async, [this, ids] { return host.selectElements(ids, testInstance); });
  }

  // Waits until the request made by request() is pending.
  void waitPending() {
    // Polls in real time, at least two seconds before giving up. The manual clock does not move
    // meanwhile, so waiting here does not age the request.
    for (int i = 0; i < 2000 && !host.pendingRequest(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(host.pendingRequest().has_value());
  }

  // Pushes `s` until its answer carries a request; returns that answer.
  json::Value pushUntilHandedOut(const snapshot& s) {
    // The requesting thread may not have registered its request yet, hence the retries. Each try
    // is a full push, so any ack in `s` is sent again every time.
    for (int i = 0; i < 2000; ++i) {
      json::Value answer = host.record(s);
      if (answer.find("action_id") != nullptr) return answer;
      std::this_thread::sleep_for(1ms);
    }
    // ASSERT macros need a function returning void, so the failure is recorded without leaving and
    // an empty value is returned.
    ADD_FAILURE() << "the request was never handed out";
    return json::Value();
  }
};

std::string text(const json::Value& v) { return json::write(v); }

TEST_F(RecordTest, IdleHostAnswersOkAndStoresNothing) {
  // No command has begun, so there is no active tab for the push to match; it is answered but
  // dropped.
  EXPECT_EQ(text(host.record(tab("tab-1", "doc", {1}))), R"({"ok":true})");
  pluginHost::editorView view = host.viewFor("");
  EXPECT_EQ(view.latest.Page, "");
  EXPECT_FALSE(view.latest.IDs.has_value());
  EXPECT_FALSE(view.seen.has_value());
}

TEST_F(RecordTest, StoresSnapshotsOfTheActiveTabOnly) {
  begin(tab("tab-1", "doc", {1}));
  clock->advance(3s);
  snapshot other = tab("tab-2", "other-doc", {5});
  EXPECT_EQ(text(host.record(other)), R"({"ok":true})");
  pluginHost::editorView view = host.viewFor(testInstance);
  EXPECT_EQ(view.latest.Page, "tab-1");
  // The time is still that of beginCommand, 3 s back: the push from tab-2 neither replaced the
  // snapshot nor refreshed its age.
  EXPECT_EQ(view.seen, clock->steady() - 3s);

  // No request is pending, so this ack and error complete nothing and are merely stored with the
  // rest.
  snapshot mine = ack(tab("tab-1", "doc", {2, 3}), "x", "e");
  mine.Name = "n";
  mine.Summary = json::Value::map().set("k", 1);
  EXPECT_EQ(text(host.record(mine)), R"({"ok":true})");
  view = host.viewFor(testInstance);
  EXPECT_EQ(view.latest.IDs, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(view.latest.Name, "n");
  EXPECT_EQ(view.latest.Ack, "x");
  EXPECT_EQ(view.latest.Error, "e");
  EXPECT_EQ(text(*view.latest.Summary), R"({"k":1})");
  EXPECT_EQ(view.seen, clock->steady());
  EXPECT_TRUE(view.instanceMatches);
  EXPECT_TRUE(view.documentMatches);
}

TEST_F(RecordTest, HandsOutARequestOnceWithItsMembersInByteOrder) {
  begin(tab("tab-1", "doc", {1}));
  auto reply = request({7, 8});
  json::Value first = pushUntilHandedOut(tab("tab-1", "doc", {1}));
  // expires_ms: the wall clock 8 s after the request, fraction dropped.
  std::int64_t expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                             (clock->wall() + 8s).time_since_epoch())
                             .count();
  EXPECT_EQ(text(first), R"({"action_id":"1","document":"doc","expires_ms":)" + std::to_string(expires) +
                             R"(,"ok":true,"select_ids":[7,8]})");
  // Once delivered, the request is not offered again, even though it is still pending and
  // unanswered.
  EXPECT_EQ(text(host.record(tab("tab-1", "doc", {1}))), R"({"ok":true})");

  // The page reports only 7 although 7 and 8 were asked for. The reply is built from the reported
  // ids, which is why the count below is 1.
  EXPECT_EQ(text(host.record(ack(tab("tab-1", "doc", {7}), "1"))), R"({"ok":true})");
  Result<json::Value> r = reply.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(text(*r), R"({"count":1,"ids":[7]})");
}

TEST_F(RecordTest, AckBeforeHandOutDoesNotCompleteTheRequest) {
  begin(tab("tab-1", "doc", {1}));
  auto reply = request({4});
  // The request's id will be "1"; an early "ack" of it is only a push.
  json::Value answer = pushUntilHandedOut(ack(tab("tab-1", "doc", {4}), "1"));
  EXPECT_EQ(answer.find("action_id")->asString(), "1");
  // A short real-time wait: the future still being unready shows that the acks pushed so far,
  // including the one on the push that delivered the request, were not taken as its answer.
  EXPECT_EQ(reply.wait_for(20ms), std::future_status::timeout);
  // The same ack counts now that the request has been delivered. An empty selection is a success
  // with count 0, not an error.
  host.record(ack(tab("tab-1", "doc", {}), "1"));
  Result<json::Value> r = reply.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text(*r), R"({"count":0,"ids":[]})");
}

TEST_F(RecordTest, AnAckWithAnErrorFailsTheRequestWithThatText) {
  begin(tab("tab-1", "doc", {1}));
  auto reply = request({4});
  pushUntilHandedOut(tab("tab-1", "doc", {1}));
  // The markup in the text checks that the page's message reaches the caller unescaped.
  host.record(ack(tab("tab-1", "doc", {1}), "1", "Элемент 4 не найден <b>"));
  Result<json::Value> r = reply.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Элемент 4 не найден <b>");
}

TEST_F(RecordTest, ADocumentChangeCancelsTheRequestWhateverTheAck) {
  begin(tab("tab-1", "doc", {1}));
  auto reply = request({4});
  pushUntilHandedOut(tab("tab-1", "doc", {1}));
  // Another tab with another document changes nothing.
  host.record(ack(tab("tab-2", "other", {4}), "1"));
  EXPECT_EQ(reply.wait_for(20ms), std::future_status::timeout);
  // The ack names the right request, yet the changed document of the active tab is considered
  // first and fails it.
  EXPECT_EQ(text(host.record(ack(tab("tab-1", "other", {4}), "1"))), R"({"ok":true})");
  Result<json::Value> r = reply.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The active document changed.");
}

TEST_F(RecordTest, ADocumentChangeBeforeHandOutCancelsToo) {
  begin(tab("tab-1", "doc", {1}));
  auto reply = request({1});
  // Waits without pushing, since a push of the same document would hand the request out and spoil
  // the case.
  waitPending();
  EXPECT_EQ(text(host.record(tab("tab-1", "doc-2", {1}))), R"({"ok":true})");
  Result<json::Value> r = reply.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The active document changed.");
  EXPECT_EQ(host.pendingRequest(), std::nullopt);
}

TEST_F(RecordTest, ARequestIsHandedOutOnlyBeforeItExpires) {
  begin(tab("tab-1", "doc", {1}));
  auto reply = request({4});
  waitPending();
  clock->advance(8s);  // exactly at `expires`: no longer "before" it
  EXPECT_EQ(text(host.record(tab("tab-1", "doc", {1}))), R"({"ok":true})");
  EXPECT_EQ(host.pendingRequest(), "1");  // only the waiter's timer withdraws it
  // Ending the command releases the waiting thread at once, so the test need not sit out the
  // waiter's real-time limit.
  host.endCommand();
  EXPECT_EQ(reply.get().error().message(), "The plugin command finished.");
}

TEST_F(RecordTest, EndOfCommandFailsThePendingRequestAndEmptiesTheState) {
  begin(tab("tab-1", "doc", {1}));
  steadyTime started = clock->steady();
  auto reply = request({4});
  pushUntilHandedOut(tab("tab-1", "doc", {1}));
  clock->advance(1s);
  host.endCommand();
  Result<json::Value> r = reply.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The plugin command finished.");

  pluginHost::editorView view = host.viewFor(testInstance);
  EXPECT_FALSE(view.instanceMatches);
  EXPECT_EQ(view.latest.Page, "");
  EXPECT_EQ(view.latest.Document, "");
  EXPECT_FALSE(view.latest.IDs.has_value());
  EXPECT_NE(view.seen, std::nullopt);  // `seen` keeps its value
  EXPECT_GE(*view.seen, started);
  EXPECT_FALSE(host.instanceMatches(testInstance));
  // With the active tab cleared, a push from the former tab is ignored again, as on a host that
  // never ran a command.
  EXPECT_EQ(text(host.record(tab("tab-1", "doc", {1}))), R"({"ok":true})");
  EXPECT_EQ(host.viewFor("").latest.Page, "");
}

TEST_F(RecordTest, OnlyOneCommandAtATime) {
  begin(tab("tab-1", "doc", {1}));
  Result<void> second = host.beginCommand(tab("tab-2", "doc", {}), "ffffffffffffffffffffffffffffffff");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Дождитесь завершения команды плагина.");
  // The refused attempt must leave the running command's token in place.
  EXPECT_TRUE(host.instanceMatches(testInstance));
  EXPECT_FALSE(host.instanceMatches("ffffffffffffffffffffffffffffffff"));
  host.endCommand();
  EXPECT_TRUE(host.beginCommand(tab("tab-2", "doc", {}), "ffffffffffffffffffffffffffffffff").ok());
  EXPECT_FALSE(host.instanceMatches(testInstance));
}

TEST_F(RecordTest, InstanceMatchesNeedsARunningCommand) {
  // An idle host has an empty token, and constantTimeEquals finds two empty strings equal, so
  // emptiness has to be ruled out separately or this would match.
  EXPECT_FALSE(host.instanceMatches(""));
  EXPECT_FALSE(host.instanceMatches(testInstance));
  begin(tab("tab-1", "doc", {}));
  EXPECT_TRUE(host.instanceMatches(testInstance));
  EXPECT_FALSE(host.instanceMatches(""));
  // One extra character tests the length check; the next line keeps the first 31 characters, so an
  // early mismatch cannot explain the refusal.
  EXPECT_FALSE(host.instanceMatches(std::string(testInstance) + "0"));
  EXPECT_FALSE(host.instanceMatches(std::string(testInstance).substr(0, 31) + "0"));
}

TEST_F(RecordTest, ViewComparesTheDocumentOnlyForTheRunningInstance) {
  begin(tab("tab-1", "doc", {}));
  // The push replaces the latest snapshot but not the document fixed by beginCommand, so the two
  // now differ while the token still matches.
  host.record(tab("tab-1", "doc-2", {}));
  pluginHost::editorView view = host.viewFor(testInstance);
  EXPECT_TRUE(view.instanceMatches);
  EXPECT_FALSE(view.documentMatches);
  view = host.viewFor("ffffffffffffffffffffffffffffffff");
  EXPECT_FALSE(view.instanceMatches);
  EXPECT_FALSE(view.documentMatches);
}

TEST(ConstantTimeEqualsTest, ComparesLengthsAndEveryByte) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "xbc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(constantTimeEquals("abc", ""));
  // The explicit length 3 keeps the bytes after the NUL. Built from plain C strings, both views
  // would be just "a" and compare equal.
  EXPECT_FALSE(constantTimeEquals(std::string_view("a\0c", 3), std::string_view("a\0d", 3)));
}

}  // namespace
}  // namespace tolmar
