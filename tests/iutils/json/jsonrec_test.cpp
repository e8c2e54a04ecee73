/*
 * Tests the JSON record mapping. VEMTAR_JSON_RECORD lists a struct's fields, json::Decode fills
 * such a struct from text and returns an error string that is empty on success, and json::Encode
 * writes the struct back as compact text. Decode matches keys without regard to case, ignores
 * unknown keys, and leaves null and missing fields alone. It rejects values of the wrong type or
 * outside the field's range while still filling the other fields, and it accepts a text only if it
 * holds exactly one object. One test checks that decoding time grows linearly with the number of
 * keys.
 */
#include "iutils/json/jsonrec.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

namespace vemtar {

// Nested record, used alone in Best and in a vector in Samples.
struct Sample {
  std::string Name;
  int64_t Rssi = 0;
};
VEMTAR_JSON_RECORD(Sample, Name, Rssi)

struct Report {
  std::string Mac;
  int64_t Count = 0;
  uint32_t Flags = 0;
  int Small = 0;
  bool On = false;
  double Ratio = 0;
  std::vector<Sample> Samples;
  Sample Best;
  // Raw takes any JSON value as it is, without conversion to a field type.
  nlohmann::json Raw;
};
// Encode writes keys in the order listed here, which matches declaration order.
VEMTAR_JSON_RECORD(Report, Mac, Count, Flags, Small, On, Ratio, Samples, Best, Raw)

}  // namespace vemtar

using namespace vemtar;
using namespace std::string_literals;

namespace {

// "oN" and "COUNT" still match, the unknown key with its nested array is skipped, and the second
// sample has no rssi, so its Rssi stays 0.
TEST(JsonDecodeTest, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  Report r;
  std::string err = json::Decode(
      R"({"mac":"aa:bb","COUNT":3,"flags":7,"oN":true,"ratio":0.5,"unknown":{"x":[1,2]},
          "samples":[{"name":"ap1","rssi":-40},{"NAME":"ap2"}],"best":{"Rssi":-3},"raw":{"k":[1,"two",null]}})",
      r);
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.Mac, "aa:bb");
  EXPECT_EQ(r.Count, 3);
  EXPECT_EQ(r.Flags, 7u);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Ratio, 0.5);
  ASSERT_EQ(r.Samples.size(), 2u);
  EXPECT_EQ(r.Samples[0].Name, "ap1");
  EXPECT_EQ(r.Samples[0].Rssi, -40);
  EXPECT_EQ(r.Samples[1].Name, "ap2");
  EXPECT_EQ(r.Best.Rssi, -3);
  EXPECT_EQ(r.Raw, nlohmann::json::parse(R"({"k":[1,"two",null]})"));
}

TEST(JsonDecodeTest, LaterOfTwoKeysForOneFieldWins) {
  Report r;
  // Whichever spelling comes later in the text sets the field, whatever its case.
  EXPECT_EQ(json::Decode(R"({"MAC":"first","mac":"second"})", r), "");
  EXPECT_EQ(r.Mac, "second");
  EXPECT_EQ(json::Decode(R"({"mac":"first","Mac":"second"})", r), "");
  EXPECT_EQ(r.Mac, "second");
}

TEST(JsonDecodeTest, WrongTypeIsReportedWhileOtherFieldsAreFilled) {
  struct Case {
    const char* name;
    const char* text;
    const char* field;  // named in the error
  } cases[] = {
      {"true into an int", R"({"Count":true,"Mac":"m"})", "Count"},
      {"3.9 into an int", R"({"Count":3.9,"Mac":"m"})", "Count"},
      {"3.0 into an int", R"({"Count":3.0,"Mac":"m"})", "Count"},
      {"1e3 into an int", R"({"Count":1e3,"Mac":"m"})", "Count"},
      {"text into an int", R"({"Count":"5","Mac":"m"})", "Count"},
      {"negative into unsigned", R"({"Flags":-1,"Mac":"m"})", "Flags"},
      {"too big for uint32", R"({"Flags":4294967296,"Mac":"m"})", "Flags"},
      {"too big for int", R"({"Small":2147483648,"Mac":"m"})", "Small"},
      {"too big for int64", R"({"Count":9223372036854775808,"Mac":"m"})", "Count"},
      {"number into a text", R"({"Mac":5,"On":true})", "Mac"},
      {"number into a bool", R"({"On":1,"Mac":"m"})", "On"},
      {"object into an array", R"({"Samples":{},"Mac":"m"})", "Samples"},
      {"wrong type inside a nested record", R"({"Best":{"Rssi":"x"},"Mac":"m"})", "Rssi"},
      {"1e400 into a float", R"({"Ratio":1e400,"Mac":"m"})", "Ratio"},
      {"-1e400 into an int", R"({"Count":-1e400,"Mac":"m"})", "Count"},
      {"1e400 into a nested record's field", R"({"Best":{"Rssi":1E+400},"Mac":"m"})", "Rssi"},
      {"1e400 inside a value kept as is", R"({"Raw":{"k":[1,1e400]},"Mac":"m"})", "Raw"},
  };
  // Integer fields take only integer literals, so 3.0 and 1e3 fail though they are whole numbers.
  // The limits are 2^32 for uint32, 2^31 for int and 2^63 for int64, and 1e400 is beyond a double.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    // Count starts at 11 so that a rejected value can be seen not to be stored.
    r.Count = 11;
    r.Flags = 12;
    std::string err = json::Decode(c.text, r);
    EXPECT_NE(err.find(c.field), std::string::npos) << err;
    // Each text pairs the bad field with a good one to show decoding goes on; when Mac itself is
    // bad, On is the good field.
    if (std::string(c.field) != "Mac") {
      EXPECT_EQ(r.Mac, "m");
    } else {
      EXPECT_TRUE(r.On);
    }
    if (std::string(c.field) == "Count") {
      EXPECT_EQ(r.Count, 11);  // the bad value is not taken
    }
  }
}

TEST(JsonDecodeTest, TextMustHoldExactlyOneObject) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"one object with white space", " \n{\"Mac\":\"m\"}\t\n", true},
      {"two objects", R"({"Mac":"a"} {"Mac":"b"})", false},
      {"trailing garbage", R"({"Mac":"a"}x)", false},
      {"empty", "", false},
      {"truncated", R"({"Mac":"a")", false},
      {"array", R"([{"Mac":"a"}])", false},
      {"text", R"("Mac")", false},
      {"null", "null", false},
      {"invalid UTF-8 in a text", "{\"Mac\":\"\xff\xfe\"}", false},
      {"deep nesting", "{\"Raw\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {"NUL and junk after the object", "{\"Mac\":\"a\"}\0junk"s, false},
      {"NUL after the object", "{\"Mac\":\"a\"}\n\0"s, false},
      {"NUL inside a text", "{\"Mac\":\"a\0b\"}"s, false},
      {"numbers out of the range of a double under unknown keys",
       R"({"Mac":"m","Huge":1e400,"More":[-1E+999,{"x":"1e400","y":2e308}],"Best":{"Huge":1e400}})", true},
      {"number out of range under an unknown key, not a JSON number", R"({"Huge":01e400,"Mac":"m"})", false},
      {"number out of range under an unknown key, broken text after it", R"({"Huge":1e400,"Mac":})", false},
      {"number out of range under an unknown key, truncated", R"({"Huge":1e400)", false},
      {"number out of range under an unknown key, a second value", R"({"Huge":1e400} 1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    std::string err;
    // Decode must not throw on any case, and its error is empty exactly when the case is ok. The s
    // literals keep embedded NUL bytes, so the text goes on past them. Out-of-range numbers under
    // unknown keys are accepted, but the text around them must still be valid JSON holding a
    // single value.
    EXPECT_NO_THROW(err = json::Decode(c.text, r));
    EXPECT_EQ(err.empty(), c.ok) << err;
  }
}

// Keys are matched once each: the cost grows with the input, not with the
// square of its keys (200 000 keys took tens of seconds that way). The large
// text is timed against small ones decoded in the same run, scaled by their
// keys, on this thread's processor time, so that neither the machine's speed
// nor its load decides. A linear cost keeps the large text within a few times
// the scaled small ones (it outgrows the caches), a square one puts it about a
// hundred times over.
TEST(JsonDecodeTest, ManyKeysDecodeInTimeLinearInTheInput) {
  constexpr int kKeys = 200000, kSmallKeys = 2000, kSmallTexts = 20;
  // kSizeRatio is 200000 / (2000 × 20) = 5, so a linear decoder takes about 5 times smallTook. A
  // square one takes about 200000² / (20 × 2000²) = 500 times. The limit, 16 × 5 = 80 times, lies
  // between the two.
  constexpr double kSizeRatio = double(kKeys) / (kSmallKeys * kSmallTexts), kSlack = 16;
  // Keys and values of one length throughout, so that texts grow with their keys.
  auto keys = [](int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
      // Adding 1000000 keeps every number at seven digits, so all keys and values have one length.
      const std::string n = std::to_string(1000000 + i);
      text += "\"k" + n + "\":" + n + ",";
    }
    // The tail repeats Mac in two spellings and r inside Raw, checking that the later value still
    // wins in a large text.
    return text + "\"MAC\":\"first\",\"mac\":\"second\",\"Count\":7,\"Raw\":{\"r\":1,\"r\":[2]}}";
  };
  auto cpuTime = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const std::string small = keys(kSmallKeys), text = keys(kKeys);

  auto start = cpuTime();
  for (int i = 0; i < kSmallTexts; ++i) {
    Report s;
    ASSERT_EQ(json::Decode(small, s), "");
  }
  const std::chrono::duration<double, std::milli> smallTook = cpuTime() - start;

  Report r;
  start = cpuTime();
  EXPECT_EQ(json::Decode(text, r), "");
  const std::chrono::duration<double, std::milli> took = cpuTime() - start;
  EXPECT_LT(took.count(), kSlack * kSizeRatio * smallTook.count())
      << took.count() << " ms for " << kKeys << " keys, " << smallTook.count() << " ms for " << kSmallTexts
      << " texts of " << kSmallKeys;
  EXPECT_EQ(r.Mac, "second");
  EXPECT_EQ(r.Count, 7);
  // Of two equal keys in a value kept as is, the later one wins.
  EXPECT_EQ(r.Raw, nlohmann::json::parse(R"({"r":[2]})"));
}

// null is treated like an absent key: Mac stays "kept" and Count, not given, stays 5.
TEST(JsonDecodeTest, NullAndMissingFieldsLeaveValuesAsTheyWere) {
  Report r;
  r.Mac = "kept";
  r.Count = 5;
  EXPECT_EQ(json::Decode(R"({"Mac":null,"On":true})", r), "");
  EXPECT_EQ(r.Mac, "kept");
  EXPECT_EQ(r.Count, 5);
  EXPECT_TRUE(r.On);
}

TEST(JsonEncodeTest, CompactInDeclarationOrder) {
  Report r;
  r.Mac = "AA:BB";
  r.Count = -2;
  r.Flags = 4000000000u;
  r.On = true;
  r.Ratio = 1.5;
  r.Samples = {{"ap\"1", -40}};
  r.Best = {"b", 1};
  r.Raw = nlohmann::json::parse(R"({"z":1,"a":[true]})");
  // Raw's keys come out sorted, "a" before "z", not as parsed, while record fields follow the
  // listed order; the quote inside Name is escaped.
  EXPECT_EQ(json::Encode(r),
            R"({"Mac":"AA:BB","Count":-2,"Flags":4000000000,"Small":0,"On":true,"Ratio":1.5,)"
            R"("Samples":[{"Name":"ap\"1","Rssi":-40}],"Best":{"Name":"b","Rssi":1},"Raw":{"a":[true],"z":1}})");

  Report back;
  // Decoding the encoded text and encoding again must give the same text.
  EXPECT_EQ(json::Decode(json::Encode(r), back), "");
  EXPECT_EQ(json::Encode(back), json::Encode(r));
}

TEST(JsonEncodeTest, InvalidUtf8IsReplacedNotThrown) {
  Report r;
  r.Mac = "a\xff" "b";
  r.Raw = nlohmann::json{{"k", "\xc3"}};
  std::string out;
  ASSERT_NO_THROW(out = json::Encode(r));
  // EF BF BD is UTF-8 for U+FFFD, the replacement character, which stands in for each invalid byte
  // here, both in a field and inside Raw.
  EXPECT_NE(out.find("\"Mac\":\"a\xEF\xBF\xBD" "b\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"k\":\"\xEF\xBF\xBD\""), std::string::npos) << out;
}

}  // namespace
