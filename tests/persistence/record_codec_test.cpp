/*
 * Checks the binary record format of chunk and session metadata: a leading field-count byte, then
 * numbered typed fields that the adapters read by number. As a result, older bodies get defaults,
 * unknown field numbers are skipped, and malformed bodies throw BoxFormatError. chunkFields and
 * sessionFields build raw field lists that writeRecordFields encodes directly, so tests can craft
 * bodies the adapters would never write. Also checks the session duration rule and the key order
 * of the JSON and toString forms.
 */
#include <gtest/gtest.h>

#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"

namespace norvo {
namespace {

const QDateTime kT0 = QDateTime::fromMSecsSinceEpoch(1'700'000'123'456);

using Fields = std::vector<std::pair<uint8_t, BoxValue>>;

Fields chunkFields() {
  return {{0, std::string("s1_1700000000000")}, {1, std::string("s1")}, {2, std::string("/d/audio_raw/s1/x.raw")},
          {3, int64_t{16000}}, {4, toBoxInstant(kT0)}, {5, int64_t{2}}, {6, int64_t{3}}};
}

// Without later fields the list holds only numbers 0 to 5, the shape of an older session; with
// them it adds 6 to 9, where 7 holds an empty value.
Fields sessionFields(bool withLaterFields) {
  Fields f = {{0, std::string("0123456789abcdef01234567")}, {1, std::string("Voice note")}, {2, toBoxInstant(kT0)},
              {3, int64_t{7}}, {4, true}, {5, false}};
  if (withLaterFields) {
    f.push_back({6, int64_t{9}});
    f.push_back({7, std::monostate{}});
    f.push_back({8, int64_t{12}});
    f.push_back({9, int64_t{2}});
  }
  return f;
}

TEST(RecordCodec, ChunkRoundTripKeepsEveryFieldIncludingFailedStatus) {
  ChunkMetadata c("s1_1", "s1", "/p/s1_1.raw", 16000, kT0, 4);
  c.status = ChunkStatus::failed;
  const auto body = ChunkMetadataAdapter::write(c);
  EXPECT_EQ(body[0], 7);  // count byte
  EXPECT_EQ(body[1], 0);  // first field number
  const auto back = ChunkMetadataAdapter::read(body);
  EXPECT_EQ(back->toJson(), c.toJson());
  EXPECT_EQ(back->status, ChunkStatus::failed);
  EXPECT_EQ(back->createdAt, kT0);
  EXPECT_EQ(back->toString(), "ChunkMetadata(id: s1_1, session: s1, status: ChunkStatus.failed, retries: 4)");
}

TEST(RecordCodec, SessionRoundTripWithAndWithoutEndTime) {
  for (QDateTime end : {QDateTime(), kT0.addSecs(60)}) {
    SessionMetadata s("0123456789abcdef01234567", "Weekly", kT0, 7, true, false, 2, 5, end, 0);
    const auto body = SessionMetadataAdapter::write(s);
    // Ten fields whether or not endTime is set, so an unset end time is still written as a field.
    EXPECT_EQ(body[0], 10);
    const auto back = SessionMetadataAdapter::read(body);
    EXPECT_EQ(back->toJson(), s.toJson());
    EXPECT_EQ(back->endTime.isValid(), end.isValid());
  }
}

TEST(RecordCodec, ReadsOldSessionsAndSkipsUnknownFields) {
  // Written before fields 6, 8 and 9 existed.
  auto old = SessionMetadataAdapter::read(writeRecordFields(sessionFields(false)));
  // Missing later fields come back as defaults: zero counts, no end time and one channel.
  EXPECT_EQ(old->chunksStoredCount, 0);
  EXPECT_EQ(old->elapsedSeconds, 0);
  EXPECT_EQ(old->channels, 1);
  EXPECT_FALSE(old->endTime.isValid());
  EXPECT_EQ(old->totalChunks, 7);

  // Field numbers from a newer version are read past and ignored.
  Fields newer = sessionFields(true);
  newer.push_back({42, std::string("future")});
  newer.push_back({43, toBoxInstant(kT0)});
  auto s = SessionMetadataAdapter::read(writeRecordFields(newer));
  EXPECT_EQ(s->channels, 2);
  EXPECT_EQ(s->elapsedSeconds, 12);
  Fields chunk = chunkFields();
  // Field 99 sits before the size field, yet size still reads as 16000, so fields are matched by
  // number rather than by position.
  chunk.insert(chunk.begin() + 3, {99, true});
  EXPECT_EQ(ChunkMetadataAdapter::read(writeRecordFields(chunk))->sizeBytes, 16000);
}

TEST(RecordCodec, RejectsBodiesThatCannotBeRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool chunk;
  };
  auto without = [](Fields f, int number) {
    std::erase_if(f, [&](const auto& p) { return p.first == number; });
    return writeRecordFields(f);
  };
  auto replaced = [](Fields f, int number, BoxValue v) {
    for (auto& p : f)
      if (p.first == number) p.second = v;
    return writeRecordFields(f);
  };
  // This body ends three bytes short of what its count announces.
  auto truncated = writeRecordFields(chunkFields());
  truncated.resize(truncated.size() - 3);
  auto shortCount = writeRecordFields(sessionFields(true));
  shortCount[0] = 11;  // announces one more field than it holds

  // Each case breaks one rule: a required field is missing, a value has the wrong type, the status
  // is beyond the enum, the body is shorter than its count, or a value tag is unknown to the
  // reader. Status and endEventAckReceived are required, even though later session fields may be
  // absent.
  const std::vector<Case> cases = {
      {"chunk without status", without(chunkFields(), 6), true},
      {"text where size is an integer", replaced(chunkFields(), 3, std::string("16000")), true},
      {"integer where createdAt is a time", replaced(chunkFields(), 4, int64_t{5}), true},
      {"status out of range", replaced(chunkFields(), 6, int64_t{9}), true},
      {"truncated chunk", truncated, true},
      {"session without endEventAckReceived", without(sessionFields(true), 5), false},
      {"session with text channels", replaced(sessionFields(true), 9, std::string("2")), false},
      {"session announcing more fields", shortCount, false},
      {"empty body", {}, false},
      {"unknown value tag", {1, 0, 0x7f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chunk)
      EXPECT_THROW(ChunkMetadataAdapter::read(c.body), BoxFormatError);
    else
      EXPECT_THROW(SessionMetadataAdapter::read(c.body), BoxFormatError);
  }
}

TEST(RecordCodec, DurationSecondsPrefersElapsedElseHalfSecondChunks) {
  struct Case {
    int64_t elapsed, chunks, expected;
  };
  // With elapsed 0 the duration is totalChunks halved and rounded down, so 7 chunks give 3 and 1
  // gives 0; any nonzero elapsed wins, even against 1000 chunks.
  for (const Case c : {Case{0, 7, 3}, Case{0, 1, 0}, Case{0, 0, 0}, Case{12, 7, 12}, Case{12, 1000, 12}}) {
    SessionMetadata s("id", "t", kT0, c.chunks, false, false, 1, 0, {}, c.elapsed);
    EXPECT_EQ(s.durationSeconds(), c.expected) << c.elapsed << "/" << c.chunks;
  }
}

TEST(RecordCodec, TextFormsKeepTheirKeyOrder) {
  SessionMetadata s("abc", "T", kT0, 7, false, true, 1);
  std::vector<std::string> keys;
  const Json json = s.toJson();
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "title", "createdAt", "endTime", "totalChunks",
                                            "chunksStoredCount", "endEventSent", "endEventAckReceived",
                                            "elapsedSeconds", "durationSeconds", "channels"}));
  // The 3s duration is 7 chunks halved, and endTime prints as null when unset.
  EXPECT_EQ(s.toString(),
            "SessionMetadata(id: abc, title: T, chunks: 7, stored: 0, elapsed: 0s, duration: 3s, endTime: null, "
            "endAck: true)");
}

}  // namespace
}  // namespace norvo
