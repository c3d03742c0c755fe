/*
 * Round-trip and error tests for StandardMethodCodec. A map holding every EncodableValue kind must
 * come back equal, with exact numeric types and its key order kept. Repeated map keys must decode
 * as one-by-one insertion would. Method calls and success and error envelopes must round trip.
 * Truncated, malformed or deeply nested bytes must throw CodecError.
 */
#include <gtest/gtest.h>

#include <limits>

#include "toolkit/standard_method_codec.h"

using namespace norvo;

namespace {

// Builds one map with every value kind, list kind and several key kinds, shared by the round-trip
// and truncation tests.
EncodableValue everyKind() {
  EncodableMap nested{{EncodableValue("k"), EncodableValue(int32_t{1})}};
  EncodableMap map;
  map.set(EncodableValue("null"), EncodableValue());
  map.set(EncodableValue("true"), EncodableValue(true));
  map.set(EncodableValue("false"), EncodableValue(false));
  map.set(EncodableValue("i32"), EncodableValue(int32_t{-7}));
  map.set(EncodableValue("i64"), EncodableValue(int64_t{1'700'000'000'123}));
  map.set(EncodableValue("f64"), EncodableValue(2.0));
  // Length 14 is passed explicitly so the embedded NUL and " world" after it are kept: é takes two
  // UTF-8 bytes, giving 6 + 1 + 1 + 6.
  map.set(EncodableValue("string"), EncodableValue(std::string("héllo \0 world", 14)));
  map.set(EncodableValue("bytes"), EncodableValue(EncodableValue::Bytes{0, 1, 255}));
  map.set(EncodableValue("i32list"), EncodableValue(EncodableValue::Int32List{1, -2, 3}));
  // The most negative int64 tests the extreme value of the list element type.
  map.set(EncodableValue("i64list"), EncodableValue(EncodableValue::Int64List{std::numeric_limits<int64_t>::min()}));
  map.set(EncodableValue("f64list"), EncodableValue(EncodableValue::Float64List{0.5, -1e300}));
  map.set(EncodableValue("list"), EncodableValue(EncodableList{EncodableValue(), EncodableValue("x"), EncodableValue(nested)}));
  // Keys of any kind, in an order that is not sorted.
  map.set(EncodableValue(int32_t{42}), EncodableValue("int key"));
  // "aaa" is set last although it would sort first, so a decoder that sorted keys would fail the
  // order check.
  map.set(EncodableValue("aaa"), EncodableValue("last"));
  return EncodableValue(map);
}

}  // namespace

TEST(StandardMethodCodec, RoundTripsEveryKindWithExactTypesAndKeyOrder) {
  const EncodableValue original = everyKind();
  const EncodableValue decoded = StandardMethodCodec::decodeValue(StandardMethodCodec::encodeValue(original));
  EXPECT_EQ(decoded, original) << decoded.debugString();

  // Checks key order position by position, in addition to whole-value equality.
  const auto& entries = decoded.get<EncodableMap>().entries();
  const auto& originalEntries = original.get<EncodableMap>().entries();
  ASSERT_EQ(entries.size(), originalEntries.size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].first, originalEntries[i].first) << i;

  // An int is not a double, an int32 is not an int64, a missing key is not a null.
  EXPECT_TRUE(decoded.field("f64")->is<double>());
  EXPECT_TRUE(decoded.field("i32")->is<int32_t>());
  EXPECT_TRUE(decoded.field("i64")->is<int64_t>());
  // Equality keeps int32, int64 and double apart even for the same number.
  EXPECT_NE(EncodableValue(int32_t{4}), EncodableValue(int64_t{4}));
  EXPECT_NE(EncodableValue(int32_t{4}), EncodableValue(4.0));
  EXPECT_TRUE(decoded.field("null")->isNull());
  // A missing key gives nullptr, while a stored null gives a pointer to a null value.
  EXPECT_EQ(decoded.field("missing"), nullptr);
}

TEST(StandardMethodCodec, RepeatedMapKeysDecodeAsInsertionWouldHaveIt) {
  // A sender may repeat keys; the decoded map is what inserting the entries
  // one by one gives: first position, last value, keys compared type-exactly.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The 17 entries include five exact repeats of earlier keys. The expected count of 11 is one
  // below the twelve keys left, so one more pair among the zero and NaN keys collapses under the
  // map's own comparison.
  const std::vector<EncodableMap::Entry> wire = {
      {EncodableValue("a"), EncodableValue(int32_t{1})},
      {EncodableValue(int32_t{1}), EncodableValue("i32")},
      {EncodableValue(int64_t{1}), EncodableValue("i64")},
      {EncodableValue(1.0), EncodableValue("f64")},
      {EncodableValue("1"), EncodableValue("text")},
      {EncodableValue(0.0), EncodableValue("zero")},
      {EncodableValue(-0.0), EncodableValue("minus zero")},
      {EncodableValue(nan), EncodableValue("nan 1")},
      {EncodableValue(nan), EncodableValue("nan 2")},
      {EncodableValue(EncodableList{EncodableValue(int32_t{1}), EncodableValue("x")}), EncodableValue("list")},
      {EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue()}}), EncodableValue("map")},
      {EncodableValue(), EncodableValue("null")},
      {EncodableValue("a"), EncodableValue(int32_t{2})},
      {EncodableValue(EncodableList{EncodableValue(int32_t{1}), EncodableValue("x")}), EncodableValue("list again")},
      {EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue()}}), EncodableValue("map again")},
      {EncodableValue(int64_t{1}), EncodableValue("i64 again")},
      {EncodableValue(), EncodableValue("null again")},
  };
  EncodableMap expected;
  // The expected map is defined by set: a repeated key keeps its first position and takes the last
  // value.
  for (const auto& [k, v] : wire) expected.set(k, v);
  const EncodableValue decoded = StandardMethodCodec::decodeValue(
      StandardMethodCodec::encodeValue(EncodableValue(EncodableMap::fromDistinctEntries(wire))));
  ASSERT_TRUE(decoded.is<EncodableMap>());
  const auto& got = decoded.get<EncodableMap>().entries();
  ASSERT_EQ(got.size(), expected.size()) << decoded.debugString();
  EXPECT_EQ(got.size(), 11u);
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& want = expected.entries()[i];
    // NaN keys equal nothing, so compare them by kind and value.
    EXPECT_EQ(got[i].first.debugString(), want.first.debugString()) << i;
    EXPECT_EQ(got[i].second, want.second) << i;
  }
}

TEST(StandardMethodCodec, LongStringsUseTheWideSizeForms) {
  for (size_t n : {253u, 254u, 65535u, 65536u}) {
    EncodableValue v(std::string(n, 'a'));
    EXPECT_EQ(StandardMethodCodec::decodeValue(StandardMethodCodec::encodeValue(v)), v) << n;
  }
}

TEST(StandardMethodCodec, MethodCallsAndEnvelopesRoundTrip) {
  MethodCall call{"startRecording", EncodableValue(EncodableMap{{EncodableValue("sessionId"), EncodableValue("abc")}})};
  MethodCall back = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
  EXPECT_EQ(back.method, "startRecording");
  EXPECT_EQ(back.arguments, call.arguments);

  // A success envelope decodes to kind success carrying the value.
  MethodResult ok = StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope(EncodableValue(true)));
  EXPECT_EQ(ok.kind, MethodResult::Kind::success);
  EXPECT_EQ(ok.value, EncodableValue(true));

  MethodResult err = StandardMethodCodec::decodeEnvelope(
      StandardMethodCodec::encodeErrorEnvelope("bad_args", "sessionId required", EncodableValue(int32_t{3})));
  EXPECT_EQ(err.kind, MethodResult::Kind::error);
  EXPECT_EQ(err.errorCode, "bad_args");
  EXPECT_EQ(err.errorMessage, "sessionId required");
  EXPECT_EQ(err.errorDetails, EncodableValue(int32_t{3}));

  // Empty envelope bytes mean notImplemented, whereas decodeValue throws on empty input.
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(QByteArray()).kind, MethodResult::Kind::notImplemented);
}

TEST(StandardMethodCodec, EveryTruncationOfAValidMessageIsADecodeError) {
  const QByteArray full = StandardMethodCodec::encodeMethodCall({"m", everyKind()});
  // Every strict prefix, from 0 bytes to one short of the whole, must throw rather than decode as
  // a shorter message.
  for (int n = 0; n < full.size(); ++n) {
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(full.left(n)), CodecError) << "prefix of " << n;
  }
}

TEST(StandardMethodCodec, MalformedInputIsADecodeError) {
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"unknown tag", QByteArray("\x63", 1)},
      {"string longer than input", QByteArray("\x07\xff\xff\xff\xff\x7f", 6)},
      {"list count beyond input", QByteArray("\x0c\xff\xff\xff\xff\x0f", 6)},
      {"map count beyond input", QByteArray("\x0d\xfe\xff\xff", 4)},
      {"int64 list beyond input", QByteArray("\x0a\x05\x01\x02", 4)},
      {"trailing bytes", QByteArray("\x00\x00", 2)},
      {"empty", QByteArray()},
  };
  // Each case must throw CodecError instead of being accepted or read past its end.
  for (const auto& c : cases) EXPECT_THROW(StandardMethodCodec::decodeValue(c.bytes), CodecError) << c.name;

  // An encoded plain value is not accepted as a method call, and a single byte is not accepted as
  // an envelope.
  EXPECT_THROW(StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeValue(EncodableValue(int32_t{1}))),
               CodecError);
  EXPECT_THROW(StandardMethodCodec::decodeEnvelope(QByteArray("\x07", 1)), CodecError);

  // Deep nesting is refused instead of exhausting the stack.
  QByteArray deep;
  // The loop builds 100000 repetitions closed by one final byte, and the decoder must throw rather
  // than recurse through them all.
  for (int i = 0; i < 100000; ++i) deep.append("\x0c\x01", 2);
  deep.append('\x00');
  EXPECT_THROW(StandardMethodCodec::decodeValue(deep), CodecError);
}
