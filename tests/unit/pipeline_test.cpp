/*
 * Sends hand-built requests straight through Pipeline::Handle and checks status, headers and body,
 * then tests the parts beneath it one by one. A request is checked for its Host, its credentials
 * and its JSON body before Router picks a handler; the answer is compressed afterwards if it
 * succeeded, is long enough and the client accepts it. Router, HttpDate, DecodeBody and
 * ChooseEncoding are driven by tables of cases. The compressor tests hold parallel output against
 * zlib or a fresh compression, and the store of remembered blocks against its byte bound and the
 * MemoryAccount it charges.
 */
#include "server/Pipeline.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/MemoryAccount.h"
#include "server/CompressedBlocks.h"
#include "server/Compression.h"
#include "server/CompressionStage.h"
#include "server/Message.h"
#include "server/Stages.h"
#include "support/HttpClient.h"

namespace korvanta {
namespace {

constexpr char kUser[] = "app";
constexpr char kPassword[] = "pw";

// A pipeline over a router whose handlers answer texts and JSON of chosen sizes, or fail.
class PipelineTest : public ::testing::Test {
 protected:
  // The routes are added after pipeline_ has been built over router_, and the pipeline still finds
  // them. Tests rely on this too when they register a route of their own.
  PipelineTest() : pipeline_(router_, Credentials(kUser, kPassword)) {
    router_.Get("v1/text/:size", [](const Request& request, Response& response) {
      response.Send(std::string(std::stoul(std::string(request.Param("size"))), 'x'));
    });
    router_.Get("v1/json/:size", [](const Request& request, Response& response) {
      // The brackets and quotes take 4 of the requested characters, so size 10 gives six y's
      // between them. A size below 4 would wrap around, as size_t has no negative values.
      const size_t size = std::stoul(std::string(request.Param("size")));
      response.SetContent(JsonArray("[\"" + std::string(size - 4, 'y') + "\"]"));
    });
    // 2000 bytes is well above the compression threshold, yet the table below expects this body
    // uncompressed even for a client that accepts gzip.
    router_.Get("v1/blank",
                [](const Request&, Response& response) { response.Send(std::string(2000, ' ')); });
    // Leaves the response untouched, to show that a handler may answer with no body at all.
    router_.Get("v1/nothing", [](const Request&, Response&) {});
    // The message alone is 3 + 1500 + 4 = 1507 characters, so the error page built from it is
    // longer than the compression threshold. Its tags also need escaping.
    router_.Get("v1/fail", [](const Request&, Response&) {
      throw std::runtime_error("<b>" + std::string(1500, 'e') + "</b>");
    });
  }

  // Builds a request that passes the checks made before routing unless the caller spoils it: one
  // Host, valid credentials, and the caller's own headers between them. With authenticate false
  // the Authorization header is left out and a 401 is to be expected.
  Response Run(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
               std::string body = {}, bool authenticate = true) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headers = std::move(headers);
    // A request must name exactly one Host, so callers must not pass one themselves: two would be
    // answered with 400.
    request.headers.emplace(request.headers.begin(), "Host", "x");
    request.body = std::move(body);
    if (authenticate) request.headers.emplace_back("Authorization", test::BasicAuth(kUser, kPassword));
    return pipeline_.Handle(request);
  }

  // Returns the first header whose name matches exactly, letter case included. An empty result
  // means either that the header is missing or that its value is empty; the tests use it for "not
  // compressed".
  static std::string Header(const Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
      if (key == name) return value;
    return {};
  }

  // Must stay declared before pipeline_: members are constructed in this order and destroyed in
  // reverse, and pipeline_ is built from router_.
  Router router_;
  Pipeline pipeline_;
};

TEST_F(PipelineTest, CompressesBodiesAboveTheThresholdOnly) {
  struct Case {
    std::string path;
    std::string accept_encoding;
    std::string expected_encoding;  // empty: sent as it is
  };
  // 1024 and 1025 sit on both sides of the threshold: a body of exactly 1024 bytes goes out as it
  // is, one byte more is compressed. Where both encodings are offered deflate is expected,
  // whichever is named first, and letter case and surrounding spaces don't matter.
  const Case cases[] = {
      {"/v1/text/1024", "gzip, deflate", ""},
      {"/v1/text/1025", "gzip, deflate", "deflate"},
      {"/v1/text/1025", "gzip", "gzip"},
      {"/v1/text/1025", "  DEFLATE  ", "deflate"},
      {"/v1/text/1025", "x-gzip;q=0", "gzip"},  // a plain substring test, quality values not read
      {"/v1/text/1025", "identity", ""},
      {"/v1/text/1025", "", ""},
      {"/v1/json/1024", "gzip", ""},
      {"/v1/json/1025", "gzip", "gzip"},
      {"/v1/json/5000", "deflate, gzip", "deflate"},
      {"/v1/blank", "gzip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.accept_encoding);
    // The same request without an Accept-Encoding header gives the reference body and content
    // type. Compression may change the bytes sent but not the type announced.
    Response plain = Run("GET", c.path, {});
    Response response = Run("GET", c.path, {{"Accept-Encoding", c.accept_encoding}});
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, plain.content_type);
    EXPECT_EQ(Header(response, "Content-Encoding"), c.expected_encoding);
    if (c.expected_encoding.empty()) {
      EXPECT_EQ(response.Body(), plain.Body());
    } else if (c.expected_encoding == "deflate") {
      EXPECT_EQ(test::Inflate(response.Body()), plain.Body());
    } else {
      EXPECT_EQ(test::Gunzip(response.Body()), plain.Body());
    }
  }
}

TEST_F(PipelineTest, RefusalsAndFailuresAreNeverCompressed) {
  // Offers both encodings, so that a successful answer of the same length would have been
  // compressed.
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip, deflate"}};
  Response failure = Run("GET", "/v1/fail", gzip);
  EXPECT_EQ(failure.status, 500);
  EXPECT_EQ(Header(failure, "Content-Encoding"), "");
  // Shows that the page is long enough to compress, so the missing Content-Encoding comes from the
  // failure and not from the size.
  EXPECT_GT(failure.Body().size(), kCompressionThreshold);

  Response unauthorized = Run("GET", "/v1/text/5000", gzip, {}, false);
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(Header(unauthorized, "Content-Encoding"), "");

  auto json_headers = gzip;
  json_headers.emplace_back("Content-Type", "application/json");
  // An array that is never closed, 3001 bytes long. The path has only a GET route, so the expected
  // 400 also shows that the JSON is checked before the method is matched to a route.
  Response invalid = Run("POST", "/v1/text/5000", json_headers, "[" + std::string(3000, ' '));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(Header(invalid, "Content-Encoding"), "");
}

TEST_F(PipelineTest, FailurePageEscapesTheMessageAndThePath) {
  router_.Get("v1/fail/:what", [](const Request& request, Response&) {
    throw std::runtime_error(std::string(request.Param("what")));
  });
  // The parameter reaches the handler decoded, as <script>&, and returns in the exception's
  // message. The page must show that message escaped, while the path appears as it was sent, with
  // its percent signs.
  Response response = Run("GET", "/v1/fail/%3Cscript%3E%26", {});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
  EXPECT_NE(response.Body().find("<title>Error 500: Internal Server Error</title>"), std::string::npos);
  EXPECT_NE(response.Body().find("&lt;script&gt;&amp;"), std::string::npos);
  EXPECT_EQ(response.Body().find("<script>"), std::string::npos);
  EXPECT_NE(response.Body().find("/v1/fail/%3Cscript%3E%26"), std::string::npos);
}

TEST_F(PipelineTest, JsonContentBecomesTheBodyWithTheJsonType) {
  Response response = Run("GET", "/v1/json/10", {});
  EXPECT_EQ(response.Body(), "[\"yyyyyy\"]");
  EXPECT_EQ(response.content_type, "application/json; charset=UTF-8");
  Response nothing = Run("GET", "/v1/nothing", {});
  EXPECT_FALSE(nothing.HasBody());
}

TEST(RouterTest, MatchesPiecesParametersAndMethods) {
  Router router;
  // Each handler stores its own number here, which tells the test which route Find has chosen.
  int called = 0;
  router.Get("v1/acesso/usuario", [&](const Request&, Response&) { called = 1; });
  router.Get("v1/acesso/usuario/:codusu", [&](const Request&, Response&) { called = 2; });
  router.Get("/v1/index", [&](const Request&, Response&) { called = 3; });
  // This pattern and the next both match /v1/a/b/c. They first differ at the third piece, where
  // the literal b is preferred to :x, so handler 5 runs with y = "c"; /v1/a/z/c is left to handler
  // 4 with x = "z".
  router.Get("v1/a/:x/c", [&](const Request&, Response&) { called = 4; });
  router.Get("v1/a/b/:y", [&](const Request&, Response&) { called = 5; });

  struct Case {
    std::string method;
    std::string path;
    Router::Match::Outcome outcome;
    int handler;
    std::string param;
  };
  // Empty pieces are dropped, so doubled, leading and trailing slashes make no difference, but
  // letter case does. Percent escapes in a parameter are decoded (a%20b%27%3B gives a b';), a lone
  // percent sign stays, and a plus is not turned into a space. A known path with another method
  // gives kMethodNotAllowed rather than kNotFound.
  const Case cases[] = {
      {"GET", "/v1/acesso/usuario", Router::Match::kFound, 1, ""},
      {"GET", "v1/acesso/usuario/", Router::Match::kFound, 1, ""},
      {"GET", "//v1//acesso/usuario", Router::Match::kFound, 1, ""},
      {"GET", "/v1/acesso/usuario/15", Router::Match::kFound, 2, "15"},
      {"GET", "/v1/acesso/usuario/a%20b%27%3B", Router::Match::kFound, 2, "a b';"},
      {"GET", "/v1/acesso/usuario/100%", Router::Match::kFound, 2, "100%"},
      {"GET", "/v1/acesso/usuario/a+b", Router::Match::kFound, 2, "a+b"},
      {"GET", "/v1/index", Router::Match::kFound, 3, ""},
      {"GET", "v1/index", Router::Match::kFound, 3, ""},
      {"GET", "/V1/INDEX", Router::Match::kNotFound, 0, ""},
      {"POST", "/v1/index", Router::Match::kMethodNotAllowed, 0, ""},
      {"DELETE", "/v1/acesso/usuario/3", Router::Match::kMethodNotAllowed, 0, ""},
      {"GET", "/v1/acesso/usuario/1/2", Router::Match::kNotFound, 0, ""},
      {"GET", "/", Router::Match::kNotFound, 0, ""},
      {"GET", "/v1/a/b/c", Router::Match::kFound, 5, "c"},  // the literal piece wins at the first difference
      {"GET", "/v1/a/z/c", Router::Match::kFound, 4, "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Router::Match match = router.Find(c.method, c.path);
    ASSERT_EQ(match.outcome, c.outcome);
    // The handler is called only for a found route; the other outcomes end their case here.
    if (match.outcome != Router::Match::kFound) continue;
    // Cleared for each case, so that the number left by an earlier handler can't pass for this
    // one's.
    called = 0;
    Request request;
    Response response;
    (*match.handler)(request, response);
    EXPECT_EQ(called, c.handler);
    if (!c.param.empty()) {
      ASSERT_EQ(match.params.size(), 1u);
      EXPECT_EQ(match.params[0].second, c.param);
    }
  }
  // The route was registered above with a leading slash. Adding it again without one must throw,
  // as both spellings mean the same route.
  EXPECT_THROW(router.Get("v1/index", [](const Request&, Response&) {}), std::logic_error);
}

// Before any stage: an HTTP/1.1 request names exactly one Host (HTTP/1.0 may name none), and two
// Authorization headers are no pair of credentials.
TEST_F(PipelineTest, HostAndAuthorizationMustBeNamedOnce) {
  const std::string credentials = test::BasicAuth(kUser, kPassword);
  struct Case {
    std::string name;
    std::string method;
    // Major version times ten plus the minor one: 11 is HTTP/1.1, 10 is HTTP/1.0.
    unsigned version;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // Header names are compared without regard to case, so "Host" and "host" count as two. The
  // request that lacks both Host and credentials expects 400 and not 401, which fixes the order:
  // Host is checked first. Two Authorization headers are refused even though both carry the right
  // credentials.
  const Case cases[] = {
      {"no Host", "GET", 11, {{"Authorization", credentials}}, 400, "Bad Request"},
      {"no Host, no credentials, broken JSON",
       "POST",
       11,
       {{"Content-Type", "application/json"}},
       400,
       "Bad Request"},
      {"two Hosts",
       "GET",
       11,
       {{"Host", "a"}, {"host", "b"}, {"Authorization", credentials}},
       400,
       "Bad Request"},
      {"HTTP/1.0 without Host", "GET", 10, {{"Authorization", credentials}}, 200, "xx"},
      {"two Authorization headers",
       "GET",
       11,
       {{"Host", "a"}, {"Authorization", credentials}, {"Authorization", credentials}},
       401,
       "Unauthorized"},
      {"one of each", "GET", 11, {{"Host", "a"}, {"Authorization", credentials}}, 200, "xx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in by hand because Run adds a Host and credentials of its own, which would hide what
    // these cases leave out.
    Request request;
    request.method = c.method;
    request.path = "/v1/text/2";
    request.version = c.version;
    request.headers = c.headers;
    if (c.method == "POST") request.body = "{";
    const Response response = pipeline_.Handle(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Body(), c.body);
  }
}

TEST(HttpDateTest, EverySecondHasItsOwnTextWhateverTheOrderOfTheCalls) {
  // The text is written once per second and kept: a kept text must never stand for another second.
  const struct {
    std::time_t at;
    const char* text;
  } calls[] = {
      {1800000000, "Fri, 15 Jan 2027 08:00:00 GMT"}, {1800000000, "Fri, 15 Jan 2027 08:00:00 GMT"},
      {1800000001, "Fri, 15 Jan 2027 08:00:01 GMT"}, {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1800000001, "Fri, 15 Jan 2027 08:00:01 GMT"},
  };
  // The order of the calls is part of the test: the same second twice, the next one, a jump back
  // to 0, then a second already asked for. A kept text returned without comparing its second would
  // fail here.
  for (const auto& call : calls)
    EXPECT_EQ(HttpDate(call.at), call.text) << call.at;
}

TEST(DecodeBodyTest, FollowsTheCharsetOfTheContentType) {
  const std::string latin1 = "a\xE7\xE3o";  // "ação" in ISO-8859-1
  const std::string utf8 = "a\xC3\xA7\xC3\xA3o";
  struct Case {
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // ISO-8859-1 bytes become two UTF-8 bytes each, E7 turning into C3 A7. Under us-ascii each byte
  // above 127 becomes a question mark, hence four of them for two letters. With no charset, or one
  // that isn't known, the bytes pass unchanged.
  const Case cases[] = {
      {"application/json", utf8, utf8},
      {"application/json; charset=utf-8", utf8, utf8},
      {"text/plain; charset=ISO-8859-1", latin1, utf8},
      {"text/plain; Charset=iso-8859-1", latin1, utf8},
      {"text/plain; charset=ansi", latin1, utf8},
      {"text/plain; charset=us-ascii", utf8, "a????o"},
      {"text/plain; charset=koi8-r", utf8, utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(DecodeBody(c.bytes, c.content_type), c.text);
  }
}

TEST(ChooseEncodingTest, DeflateWinsAndTheTestIsASubstringTest) {
  EXPECT_EQ(ChooseEncoding("gzip, deflate"), Encoding::kDeflate);
  EXPECT_EQ(ChooseEncoding("gzip"), Encoding::kGzip);
  EXPECT_EQ(ChooseEncoding("br"), Encoding::kIdentity);
  EXPECT_EQ(ChooseEncoding(""), Encoding::kIdentity);
}

// zlib at the highest level over the whole text at once: raw DEFLATE (-15) or gzip (15 + 16).
std::string ZlibWhole(std::string_view text, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the most room the stream can need, so the single deflate call with Z_FINISH
  // can reach Z_STREAM_END. It must come after deflateInit2, whose settings it takes into account.
  std::string out(deflateBound(&stream, text.size()), '\0');
  // zlib declares its input pointer without const but doesn't write through it, so the cast leaves
  // the text unchanged.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; total_out is the length really written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(ParallelCompressorTest, JoinsBlocksIntoOneStreamThatDecodesToTheText) {
  // JSON-like rows with a random part, so that matches reach back across block boundaries.
  std::mt19937 random(7);
  std::string source;
  // At least six blocks of text, so the longest size below, 6 * kBlock - 17, is not cut short by
  // substr.
  while (source.size() < 6 * ParallelCompressor::kBlock) {
    source += "{\"codpro\":" + std::to_string(random() % 100000) + ",\"nompro\":\"";
    for (int i = 0; i < 12; ++i)
      source += static_cast<char>('A' + random() % 26);
    source += "\"},";
  }
  constexpr std::size_t kBlock = ParallelCompressor::kBlock;
  // Covers empty text, both sides of a block boundary, whole blocks only, and a last block that
  // isn't full.
  const std::size_t sizes[] = {0, 1, 1500, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 6 * kBlock - 17};
  for (const Encoding encoding : {Encoding::kDeflate, Encoding::kGzip}) {
    for (const unsigned threads : {1u, 3u}) {
      for (const std::size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads, " +
                     (encoding == Encoding::kGzip ? "gzip" : "deflate"));
        const std::string_view text = std::string_view(source).substr(0, size);
        // The steps of the loop below run 1, 8, 57, 400, 2801, 9635 and so on, staying between 1
        // and 9973, so it moves on each time and its pieces don't line up with the blocks. For
        // size 0 Write isn't called, and Finish alone must still produce a valid empty stream.
        ParallelCompressor compressor(encoding, threads);
        // Pieces of changing sizes, as rows arrive.
        for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 7 % 9973 + 1)
          compressor.Write(text.substr(at, step));
        const std::string compressed = compressor.Finish();
        // (EXPECT_TRUE: a mismatch would print megabytes.)
        EXPECT_TRUE((encoding == Encoding::kGzip ? test::Gunzip(compressed) : test::Inflate(compressed)) ==
                    text);
        // One block: the same bytes as zlib over the whole text.
        if (size <= kBlock) {
          EXPECT_TRUE(compressed == ZlibWhole(text, encoding == Encoding::kGzip ? 15 + 16 : -15));
        }
      }
    }
  }
}

TEST(ParallelCompressorTest, EachBlockSeesTheTextBeforeIt) {
  // 8 KiB of noise repeated over four blocks costs little more than the noise once, as long as every
  // block is given the 32 KiB before it.
  std::mt19937 random(11);
  std::string noise(8 * 1024, '\0');
  for (char& c : noise)
    c = static_cast<char>(random());
  std::string text;
  while (text.size() < 4 * ParallelCompressor::kBlock)
    text += noise;
  const std::string compressed = Compress(text, Encoding::kDeflate);
  EXPECT_EQ(test::Inflate(compressed), text);
  // The limit is 16384 bytes. Noise hardly compresses, so one copy costs about 8192; if each of
  // the four blocks had to write it anew, the result would be about 32768 and fail.
  EXPECT_LT(compressed.size(), noise.size() + 8 * 1024);
}

// A list built again takes the blocks its text shares with the last build from the remembered ones, and
// its answer is byte for byte what a fresh compression gives, whatever changed: a block's own text, the text
// before it (its dictionary) or whether it ends the stream.
TEST(ParallelCompressorTest, RememberedBlocksGiveTheBytesAFreshCompressionGives) {
  constexpr std::size_t kBlock = ParallelCompressor::kBlock;
  std::mt19937 random(5);
  std::string first;
  // Four full blocks and a short fifth one, so cutting the text at 4 * kBlock below makes the
  // fourth block the last.
  while (first.size() < 4 * kBlock + 1000) {
    first += "{\"codpro\":" + std::to_string(random() % 100000) + ",\"nompro\":\"";
    for (int i = 0; i < 12; ++i)
      first += static_cast<char>('A' + random() % 26);
    first += "\"},";
  }
  // The same text with a change in the last 32 KiB of the second block: the third block's text is the
  // same, its dictionary is not.
  std::string changed_dictionary = first;
  // Five characters replace five, which keeps the length and so the block boundaries where they
  // were.
  changed_dictionary.replace(2 * kBlock - 100, 5, "XXXXX");
  // One block less: the fourth block, unchanged, now ends the stream.
  const std::string shorter = first.substr(0, 4 * kBlock);
  // "[changed]" has nine characters and takes the place of nine at the start of the second block,
  // so later blocks still begin at the same offsets.
  const std::string changed_text = first.substr(0, kBlock) + "[changed]" + first.substr(kBlock + 9);

  // With nullptr every block is compressed afresh, which gives the reference bytes; with a store,
  // blocks already in it are reused.
  const auto compress = [](std::string_view text, Encoding encoding, CompressedBlocks* remembered) {
    ParallelCompressor compressor(encoding, 2, remembered);
    for (std::size_t at = 0; at < text.size(); at += 10000)
      compressor.Write(text.substr(at, 10000));
    return compressor.Finish();
  };
  for (const Encoding encoding : {Encoding::kDeflate, Encoding::kGzip}) {
    SCOPED_TRACE(encoding == Encoding::kGzip ? "gzip" : "deflate");
    // Declared before the store, which charges its bytes here, so that the account is still alive
    // when the store is destroyed. Each encoding starts with an empty store.
    MemoryAccount memory;
    CompressedBlocks remembered(CompressedBlocks::kDefaultBytes, &memory);
    EXPECT_TRUE(compress(first, encoding, &remembered) == compress(first, encoding, nullptr));
    const std::size_t kept = remembered.Bytes();
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(memory.Used(), static_cast<std::int64_t>(kept));
    // Built again unchanged: every block is found, none is added.
    EXPECT_TRUE(compress(first, encoding, &remembered) == compress(first, encoding, nullptr));
    EXPECT_EQ(remembered.Bytes(), kept);
    const std::string* const texts[] = {&changed_dictionary, &shorter, &changed_text};
    for (const std::string* text : texts) {
      const std::string again = compress(*text, encoding, &remembered);
      EXPECT_TRUE(again == compress(*text, encoding, nullptr));
      EXPECT_TRUE((encoding == Encoding::kGzip ? test::Gunzip(again) : test::Inflate(again)) == *text);
    }
    // Blocks whose text, dictionary or place at the end changed are kept as new entries beside the
    // old ones, so the total must have grown.
    EXPECT_GT(remembered.Bytes(), kept);
  }
}

// The remembered blocks stay within their bound, the ones used longest ago going first, and give their
// memory back to the account.
TEST(CompressedBlocksTest, KeepsWithinItsBoundTheBlocksUsedLast) {
  // Lives outside the inner scope so that its balance can be read after the store has been
  // destroyed.
  MemoryAccount memory;
  {
    CompressedBlocks remembered(1000, &memory);
    const auto block = [](char c) {
      // 90 bytes stays under a tenth of the bound of 1000, above which a block is not kept. Twelve
      // of them make 1080, so at least one has to go.
      return std::make_shared<const CompressedBlocks::Block>(CompressedBlocks::Block{std::string(90, c), 0});
    };
    std::vector<CompressedBlocks::Key> keys;
    for (int i = 0; i < 12; ++i) {
      keys.push_back(CompressedBlocks::KeyOf("", std::to_string(i), false));
      remembered.Keep(keys.back(), block(static_cast<char>('a' + i)));
      // The first block is used all along: it stays.
      ASSERT_NE(remembered.Find(keys.front()), nullptr) << i;
    }
    EXPECT_LE(remembered.Bytes(), 1000u);
    // Find counts as a use. The first key is looked up after each Keep, which leaves the second as
    // the one used longest ago, and so the first to be dropped.
    EXPECT_EQ(remembered.Find(keys[1]), nullptr);
    ASSERT_NE(remembered.Find(keys[11]), nullptr);
    // The last block was added with i = 11, and 'a' + 11 is 'l'.
    EXPECT_EQ(remembered.Find(keys[11])->out, std::string(90, 'l'));
    EXPECT_EQ(memory.Used(), static_cast<std::int64_t>(remembered.Bytes()));
    // A block over a tenth of the bound is not kept.
    remembered.Keep(
        CompressedBlocks::KeyOf("", "large", false),
        std::make_shared<const CompressedBlocks::Block>(CompressedBlocks::Block{std::string(101, 'x'), 0}));
    EXPECT_EQ(remembered.Find(CompressedBlocks::KeyOf("", "large", false)), nullptr);
  }
  EXPECT_EQ(memory.Used(), 0);
  // What a block is made of: its text, the text before it and whether it is last, never one for the other.
  EXPECT_NE(CompressedBlocks::KeyOf("ab", "c", false), CompressedBlocks::KeyOf("a", "bc", false));
  // Here both texts agree and only the last argument differs. The pair above joins to the same
  // "abc" on both sides, so the key must also tell where one text ends and the next begins.
  EXPECT_NE(CompressedBlocks::KeyOf("a", "b", false), CompressedBlocks::KeyOf("a", "b", true));
}

}  // namespace
}  // namespace korvanta
