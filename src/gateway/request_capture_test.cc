#include "gateway/request_capture.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "client/soc_cgi_mwsp_client.h"
#include "gateway/cgi_io.h"
#include "gateway/front_end.h"
#include "gtest/gtest.h"
#include "testing/allocation_probe.h"
#include "testing/fake_cgi_io.h"
#include "testing/scoped_env.h"

namespace {

// The body wherever it lies, in memory or in its spool.
std::string BodyOf(const RequestRecord* request) {
  std::string bytes;
  EXPECT_TRUE(request->ReadBody([&bytes](const char* piece, uint32_t count) {
    bytes.append(piece, count);
    return true;
  }));
  return bytes;
}

// Bytes that do not repeat in step with any piece size.
std::string Patterned(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  }
  return bytes;
}

std::string FieldOf(RequestRecord* request, int index) {
  return request->RequestFieldAt(index)->Value().cStr();
}

class CaptureTest : public ::testing::Test {
 protected:
  // Start-up reads the spool's settings; the capture alone does not.
  CaptureTest() { spoolSettings = ReadSpoolSettings(); }
  RequestRecord* Capture(const char* commandLine = "/cgi-bin/shop") {
    request_ = CaptureRequest(&client_, commandLine);
    return request_;
  }
  void TearDown() override {
    if (request_ != nullptr) {
      EXPECT_TRUE(FreeRequest(&client_, request_));
    }
  }

  SocCGIMwspClient client_;
  FakeCgiIo io_;
  ScopedCgiIo scope_{&io_};
  RequestRecord* request_ = nullptr;
};

// Bodies that are captured: exactly CONTENT_LENGTH bytes, none without a
// number, whatever bytes they hold and however the reads come.
TEST_F(CaptureTest, BodiesAreReadAsContentLengthSays) {
  struct Case {
    const char* what;
    const char* contentLength;  // set when not null
    std::string input;
    size_t maxRead = SIZE_MAX;
    std::deque<int> readErrors = {};
    std::string body;
    const char* field;  // CONTENT_LENGTH as the request holds it
    size_t consumed;    // the input read; the rest stays unread
  };
  const Case kCases[] = {
      {.what = "no CONTENT_LENGTH: no body, field 0",
       .contentLength = nullptr,
       .input = "unread",
       .body = "",
       .field = "0",
       .consumed = 0},
      {.what = "a non-numeric CONTENT_LENGTH reads no body, keeps its text",
       .contentLength = "abc",
       .input = "abc",
       .body = "",
       .field = "abc",
       .consumed = 0},
      {.what = "exactly CONTENT_LENGTH bytes are read",
       .contentLength = "10",
       .input = "0123456789ABCDE",
       .body = "0123456789",
       .field = "10",
       .consumed = 10},
      {.what = "a body with NUL bytes is kept whole",
       .contentLength = "6",
       .input = std::string("a\0b\0\0c", 6),
       .body = std::string("a\0b\0\0c", 6),
       .field = "6",
       .consumed = 6},
      {.what = "interrupted reads are repeated",
       .contentLength = "8",
       .input = "abcdefgh",
       .maxRead = 3,
       .readErrors = {EINTR, 0, EINTR, EINTR, 0},
       .body = "abcdefgh",
       .field = "8",
       .consumed = 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    if (c.contentLength != nullptr) io.env["CONTENT_LENGTH"] = c.contentLength;
    io.input = c.input;
    io.maxRead = c.maxRead;
    io.readErrors = c.readErrors;
    RequestRecord* request = CaptureRequest(&client_, "/cgi-bin/shop");
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(c.body, BodyOf(request));
    if (c.body.empty()) {
      EXPECT_EQ(0u, request->body.storedLength());
      EXPECT_EQ(0, io.readCalls);
    }
    EXPECT_EQ(c.field, FieldOf(request, RequestRecord::kContentLength));
    EXPECT_EQ(c.consumed, io.inputPos);
    EXPECT_TRUE(FreeRequest(&client_, request));
  }
}

// Every one of these must fail the capture and give the record back (the
// sanitizer build reports a record that is not).
TEST_F(CaptureTest, BadBodiesFailCapture) {
  struct Case {
    const char* contentLength;
    const char* input;
    int readError;
  };
  const Case kCases[] = {
      {"10", "four", 0},       // input ends early
      {"-5", "12345", 0},      // negative length
      {"2147483648", "x", 0},  // beyond the 32-bit range
      {"99999999999999999999", "x", 0},
      {"4", "abcd", EIO},  // read error
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.contentLength);
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    io.env["CONTENT_LENGTH"] = c.contentLength;
    io.input = c.input;
    if (c.readError != 0) io.readErrors = {c.readError};
    EXPECT_EQ(nullptr, CaptureRequest(&client_, "x"));
  }
}

TEST_F(CaptureTest, BodyThatCannotBeStoredFailsCapture) {
  io_.env["CONTENT_LENGTH"] = "900000";
  io_.input = std::string(900000, 'b');
  AllocationProbe probe;
  probe.refuseFrom(500000);
  EXPECT_EQ(nullptr, CaptureRequest(&client_, "x"));
  EXPECT_EQ(0, io_.readCalls);
}

TEST_F(CaptureTest, InvalidClientGivesNull) {
  EXPECT_EQ(nullptr, CaptureRequest(nullptr, "x"));
}

TEST_F(CaptureTest, FieldsComeFromTheirVariables) {
  for (int i = 0; i < RequestRecord::kFieldCount; ++i) {
    io_.env[kRequestFieldNames[i]] = std::string("v-") + kRequestFieldNames[i];
  }
  io_.env["CONTENT_LENGTH"] = "0";
  io_.env["HTTP_COOKIE"] = "a=1; b=2";
  io_.env["PATH_INFO"] = "";  // set but empty: the field stays empty
  ASSERT_NE(nullptr, Capture("/usr/lib/cgi-bin/shop"));

  for (int i = 0; i < RequestRecord::kFieldCount; ++i) {
    SCOPED_TRACE(kRequestFieldNames[i]);
    std::string want = std::string("v-") + kRequestFieldNames[i];
    switch (i) {
      case RequestRecord::kPathInfo:
      case RequestRecord::kRemotePasswd:  // never captured
      case RequestRecord::kHttpCookie:    // written by the request assembly
      case RequestRecord::kFullHeader:
        want = "";
        break;
      case RequestRecord::kContentLength:
        want = "0";
        break;
      case RequestRecord::kCommandLine:
        want = "/usr/lib/cgi-bin/shop";
        break;
      default:
        break;
    }
    EXPECT_EQ(want, FieldOf(request_, i));
    EXPECT_STREQ(kRequestFieldNames[i],
                 request_->RequestFieldAt(i)->Name().cStr());
  }
  EXPECT_STREQ(
      "a=1; b=2",
      request_->CookieFieldAt(RequestRecord::kCookieIncoming)->Value().cStr());
  EXPECT_STREQ(
      "",
      request_->CookieFieldAt(RequestRecord::kCookiePrepend)->Value().cStr());
}

TEST_F(CaptureTest, MissingCommandLineGivesEmptyField) {
  ASSERT_NE(nullptr, Capture(""));
  EXPECT_EQ("", FieldOf(request_, RequestRecord::kCommandLine));
  ASSERT_TRUE(FreeRequest(&client_, request_));
  ASSERT_NE(nullptr, Capture(nullptr));
  EXPECT_EQ("", FieldOf(request_, RequestRecord::kCommandLine));
}

TEST_F(CaptureTest, ShortBodyKeepsWhatArrived) {
  io_.env["CONTENT_LENGTH"] = "10";
  io_.input = "four";
  RequestRecord record;
  EXPECT_FALSE(ReadRequestBody(&record));
  EXPECT_EQ("four", BodyOf(&record));
}

// A body above the memory limit goes to a spool, in pieces; the bytes must
// come out whole and in order across piece boundaries, and a body that ends
// early must still fail with what arrived. At the limit it stays in memory.
TEST_F(CaptureTest, LargeBodiesArriveWholeAcrossPieces) {
  struct Case {
    size_t declared;
    size_t delivered;
    bool complete;
    bool spooled;
  };
  const size_t kLimit = RequestRecord::kBodyMemoryLimit;
  for (const Case& c : {Case{(20u << 20) + 5, (20u << 20) + 5, true, true},
                        Case{kLimit + 1, kLimit + 1, true, true},
                        Case{kLimit, kLimit, true, false},
                        Case{20u << 20, (9u << 20) + 1, false, true}}) {
    SCOPED_TRACE(testing::Message()
                 << c.declared << " declared, " << c.delivered << " delivered");
    io_.env["CONTENT_LENGTH"] = std::to_string(c.declared);
    io_.input = Patterned(c.delivered);
    io_.inputPos = 0;
    io_.maxRead = 1000003;  // reads that never line up with the pieces
    RequestRecord record;
    EXPECT_EQ(c.complete, ReadRequestBody(&record));
    EXPECT_EQ(c.spooled, record.spool.isOpen());
    // A spooled body takes no memory of its own.
    if (c.spooled) {
      EXPECT_EQ(0u, record.body.capacity());
    }
    ASSERT_EQ(c.delivered, record.BodyLength());
    EXPECT_TRUE(BodyOf(&record) == io_.input) << "the bytes differ";
  }
}

// Asked to, the capture searches a spooled body for a user reference on
// its way, wherever the reference lies (across the pieces in which it is
// read, across the end of what a body of unknown length keeps in memory),
// and finds what the search of the whole body finds; a body in memory is
// left to be searched when needed.
TEST_F(CaptureTest, SpooledBodyIsSearchedForAReferenceOnItsWay) {
  const std::string reference = "b0b00123456789abcdef01234567";
  const std::string item = "&_UserReference=" + reference + "&";
  const size_t kPiece = RequestRecord::kBodyPiece;
  const size_t kLimit = RequestRecord::kBodyMemoryLimit;
  struct Case {
    const char* name;
    size_t size;
    size_t at;  // where the item begins; SIZE_MAX: no item
    bool chunked;
    bool searched;
    const char* want;
  };
  const Case kCases[] = {
      {"across a piece", 3 * kPiece + kLimit, kLimit + kPiece - 10, false, true,
       reference.c_str()},
      {"at the start", 3u << 20, 0, false, true, reference.c_str()},
      {"at the end", 3u << 20, (3u << 20) - item.size(), false, true,
       reference.c_str()},
      {"none", 3u << 20, SIZE_MAX, false, true, ""},
      {"chunked, across the memory part", 3u << 20, kLimit - 20, true, true,
       reference.c_str()},
      {"chunked, in the spooled part", 3u << 20, 2u << 20, true, true,
       reference.c_str()},
      {"in memory", kLimit, 100, false, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    io.input = std::string(c.size, 'x');
    if (c.at != SIZE_MAX) io.input.replace(c.at, item.size(), item);
    if (c.chunked) {
      io.env["HTTP_TRANSFER_ENCODING"] = "chunked";
    } else {
      io.env["CONTENT_LENGTH"] = std::to_string(c.size);
    }
    io.maxRead = 70001;
    RequestRecord record;
    ASSERT_TRUE(ReadRequestBody(&record, true));
    EXPECT_TRUE(BodyOf(&record) == io.input) << "the bytes differ";
    const RequestRecord::BodyReference& found = record.bodyReference;
    EXPECT_EQ(c.searched, found.searched);
    EXPECT_EQ(c.want, std::string(found.value, found.kept));
    EXPECT_EQ(std::string(c.want).size(), found.length);
  }
  // Not asked, nothing is searched.
  FakeCgiIo io;
  ScopedCgiIo scope(&io);
  io.input = std::string(3u << 20, 'x');
  io.env["CONTENT_LENGTH"] = std::to_string(io.input.size());
  RequestRecord record;
  ASSERT_TRUE(ReadRequestBody(&record));
  EXPECT_FALSE(record.bodyReference.searched);
}

// A body over the memory limit that no spool can take fails, with or
// without CONTENT_LENGTH, rather than grow in memory: a full or missing
// temporary directory must not turn into exhausted memory.
TEST_F(CaptureTest, LargeBodyWithoutASpoolFails) {
  spoolSettings = SpoolSettings{"/nonexistent/spool", "/nonexistent/tmp"};
  const size_t kLimit = RequestRecord::kBodyMemoryLimit;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "CONTENT_LENGTH");
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    io.input = Patterned(3u << 20);
    if (chunked) {
      io.env["HTTP_TRANSFER_ENCODING"] = "chunked";
    } else {
      io.env["CONTENT_LENGTH"] = std::to_string(io.input.size());
    }
    errorState.SetError(200, nullptr);
    RequestRecord record;
    EXPECT_FALSE(ReadRequestBody(&record));
    EXPECT_FALSE(record.spool.isOpen());
    // Memory holds no more than the memory limit and the byte that tells.
    EXPECT_LE(record.body.storedLength(), kLimit + 1);
    EXPECT_LT(record.body.capacity(), 2 * kLimit);
    // Nothing past what memory may hold is read.
    EXPECT_LE(io.inputPos, chunked ? kLimit + 1 : 0);
    EXPECT_NE(std::string::npos,
              std::string(errorState.detail.cStr()).find("temporary file"))
        << errorState.detail.cStr();
    // At the memory limit no spool is needed.
    FakeCgiIo small;
    ScopedCgiIo smallScope(&small);
    small.input = Patterned(kLimit);
    if (chunked) {
      small.env["HTTP_TRANSFER_ENCODING"] = "chunked";
    } else {
      small.env["CONTENT_LENGTH"] = std::to_string(kLimit);
    }
    RequestRecord fits;
    EXPECT_TRUE(ReadRequestBody(&fits));
    EXPECT_TRUE(BodyOf(&fits) == small.input);
  }
}

// The client's limit on the body: a CONTENT_LENGTH above it fails before a
// byte is read; a chunked body fails at the first byte past it, in memory
// or in the spool; a body at the limit passes. Both failures say why.
TEST_F(CaptureTest, BodyOverTheClientsLimitFails) {
  const uint64_t kOverMemory = RequestRecord::kBodyMemoryLimit + 100u;
  struct Case {
    uint64_t limit;
    size_t size;
    bool chunked;
    bool ok;
  };
  const Case kCases[] = {
      {100, 100, false, true},
      {100, 101, false, false},
      {100, 100, true, true},
      {100, 101, true, false},
      {0, 0, false, true},
      {0, 1, true, false},
      {kOverMemory, kOverMemory, false, true},
      {kOverMemory, kOverMemory + 1, false, false},
      {kOverMemory, kOverMemory, true, true},
      {kOverMemory, kOverMemory + 1, true, false},
      {RequestRecord::kBodyMemoryLimit, RequestRecord::kBodyMemoryLimit + 1,
       true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit
                                    << (c.chunked ? ", chunked" : ""));
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    io.input = Patterned(c.size);
    if (c.chunked) {
      io.env["HTTP_TRANSFER_ENCODING"] = "chunked";
    } else {
      io.env["CONTENT_LENGTH"] = std::to_string(c.size);
    }
    io.maxRead = 70001;
    errorState.SetError(200, nullptr);
    RequestRecord record;
    EXPECT_EQ(c.ok, ReadRequestBody(&record, false, c.limit));
    if (c.ok) {
      EXPECT_TRUE(BodyOf(&record) == io.input) << "the bytes differ";
      EXPECT_STREQ("", errorState.detail.cStr());
      continue;
    }
    if (!c.chunked) {
      EXPECT_EQ(0, io.readCalls);
    } else {
      // One byte past the limit tells; no more is held.
      EXPECT_LE(record.BodyLength(), c.limit + 1);
    }
    EXPECT_EQ("The request body is larger than " + std::to_string(c.limit) +
                  " bytes, the most this client takes (MAXREQUESTBODY).",
              errorState.detail.cStr());
  }
}

// Without CONTENT_LENGTH a chunked body runs to the end of input, and the
// server is told its length; any other coding, or none, means no body.
TEST_F(CaptureTest, ChunkedBodyRunsToTheEndOfInput) {
  struct Case {
    const char* contentLength;  // null: not set
    const char* coding;         // null: not set
    std::string input;
    std::string wantBody;
    const char* wantField;
  };
  const std::string big = Patterned((3u << 20) + 7);
  const Case kCases[] = {
      {nullptr, "chunked", "a=1&b=2", "a=1&b=2", "7"},
      {nullptr, "chunked", "", "", "0"},
      {nullptr, "gzip, Chunked ", "xyz", "xyz", "3"},
      {nullptr, "CHUNKED", big, big, "3145735"},
      {nullptr, "chunked-ish", "xyz", "", "0"},
      {nullptr, "identity", "xyz", "", "0"},
      {nullptr, nullptr, "xyz", "", "0"},
      {"2", "chunked", "xyz", "xy", "2"},  // a length, when given, counts
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << (c.coding != nullptr ? c.coding : "(no coding)") << ", "
                 << c.input.size() << " bytes");
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    if (c.contentLength != nullptr) io.env["CONTENT_LENGTH"] = c.contentLength;
    if (c.coding != nullptr) io.env["HTTP_TRANSFER_ENCODING"] = c.coding;
    io.input = c.input;
    io.maxRead = 70001;
    RequestRecord* request = CaptureRequest(&client_, "x");
    ASSERT_NE(nullptr, request);
    EXPECT_TRUE(BodyOf(request) == c.wantBody) << "the bytes differ";
    EXPECT_EQ(c.wantField, FieldOf(request, RequestRecord::kContentLength));
    EXPECT_TRUE(FreeRequest(&client_, request));
  }
}

// A body of unknown length is held to a limit: one byte more fails, in
// memory and in the spool alike.
TEST_F(CaptureTest, BodyReadToTheEndIsHeldToTheLimit) {
  const uint64_t kOverMemory = RequestRecord::kBodyMemoryLimit + 100u;
  struct Case {
    uint64_t limit;
    size_t size;
    bool ok;
  };
  for (const Case& c :
       {Case{100, 100, true}, Case{100, 101, false}, Case{100, 0, true},
        Case{kOverMemory, kOverMemory, true},
        Case{kOverMemory, kOverMemory + 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    io.input = Patterned(c.size);
    RequestRecord record;
    EXPECT_EQ(c.ok, ReadBodyToEnd(&record, c.limit));
    if (c.ok) {
      EXPECT_TRUE(BodyOf(&record) == io.input);
      EXPECT_EQ(c.size > RequestRecord::kBodyMemoryLimit,
                record.spool.isOpen());
    }
  }
}

TEST_F(CaptureTest, ReadErrorFailsABodyReadToTheEnd) {
  for (size_t size : {size_t{10}, size_t{(2u << 20) + 1}}) {
    SCOPED_TRACE(size);
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    io.env["HTTP_TRANSFER_ENCODING"] = "chunked";
    io.input = Patterned(size);
    io.maxRead = size / 2 + 1;
    io.readErrors = {0, EINTR, 0, EIO};
    EXPECT_EQ(nullptr, CaptureRequest(&client_, "x"));
  }
}

TEST_F(CaptureTest, ReadErrorLeavesBodyAsItWas) {
  io_.env["CONTENT_LENGTH"] = "4";
  io_.input = "abcd";
  io_.readErrors = {0, EIO};
  io_.maxRead = 2;
  RequestRecord record;
  EXPECT_FALSE(ReadRequestBody(&record));
  EXPECT_EQ(0u, record.body.storedLength());
}

TEST(ParseContentLength, ReadsLikeAtoiWithinRange) {
  struct Case {
    const char* in;
    bool ok;
    int32_t want;
  };
  const Case kCases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {" \t\n42", true, 42},
      {"+7", true, 7},
      {"-5", true, -5},
      {"12abc", true, 12},
      {"abc", true, 0},
      {"", true, 0},
      {"- 3", true, 0},
      {"00000000000000000000012", true, 12},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    int32_t got = -1;
    EXPECT_EQ(c.ok, ParseContentLength(c.in, &got));
    if (c.ok) {
      EXPECT_EQ(c.want, got);
    }
  }
}

TEST(ReadFully, StopsAtSizeAndAtEndOfInput) {
  FakeCgiIo io;
  io.input = "abcdef";
  io.maxRead = 4;
  char buffer[16] = {};
  EXPECT_EQ(5, ReadFully(io, buffer, 5));
  EXPECT_EQ(5u, io.inputPos);
  EXPECT_EQ(1, ReadFully(io, buffer, 10));  // input ends
  EXPECT_EQ('f', buffer[0]);
}

TEST(ReadFully, ErrorOtherThanInterruptFailsWholeCall) {
  FakeCgiIo io;
  io.input = "abcdef";
  io.maxRead = 2;
  io.readErrors = {0, EINTR, EAGAIN};
  char buffer[16] = {};
  EXPECT_EQ(-1, ReadFully(io, buffer, 6));
}

TEST(RequestHandles, OutOfRangeIndexesAreRefused) {
  RequestRecord record;
  EXPECT_FALSE(SetRequestField(&record, 25, "x"));
  EXPECT_FALSE(SetRequestField(&record, -1, "x"));
  EXPECT_FALSE(SetCookieField(&record, 2, "x"));
  EXPECT_EQ(nullptr, record.CookieFieldAt(2));
  EXPECT_EQ(nullptr, record.CookieFieldAt(-1));
  EXPECT_EQ(nullptr, record.RequestFieldAt(25));

  EXPECT_TRUE(SetRequestField(&record, 24, "last"));
  EXPECT_STREQ("last", record.RequestFieldAt(24)->Value().cStr());
  EXPECT_TRUE(SetCookieField(&record, 1, "c"));
  EXPECT_STREQ("c", record.CookieFieldAt(1)->Value().cStr());
}

TEST(RequestHandles, NullValueChangesNothing) {
  RequestRecord record;
  ASSERT_TRUE(SetRequestField(&record, 3, "GET"));
  EXPECT_TRUE(SetRequestField(&record, 3, nullptr));
  EXPECT_STREQ("GET", record.RequestFieldAt(3)->Value().cStr());
  EXPECT_TRUE(SetRequestField(&record, 3, ""));
  EXPECT_STREQ("", record.RequestFieldAt(3)->Value().cStr());
}

TEST(RequestHandles, RecordWithWrongTagIsRefused) {
  SocCGIMwspClient client;
  RequestRecord record;
  ASSERT_TRUE(SetRequestField(&record, 0, "q=1"));
  ASSERT_TRUE(SetCookieField(&record, 0, "c=1"));
  record.tag = 1213;
  EXPECT_FALSE(SetRequestField(&record, 0, "changed"));
  EXPECT_FALSE(SetCookieField(&record, 0, "changed"));
  EXPECT_EQ(nullptr, ReserveBody(&record, 10));
  EXPECT_FALSE(SetBodyLength(&record, 0));
  EXPECT_FALSE(FreeRequest(&client, &record));
  EXPECT_FALSE(FreeRequest(&client, nullptr));
  EXPECT_FALSE(ConnectClient(&client, &record));
  EXPECT_FALSE(SendClientRequest(&client, &record));
  record.tag = RequestRecord::kTag;
  EXPECT_STREQ("q=1", record.RequestFieldAt(0)->Value().cStr());
  EXPECT_STREQ("c=1", record.CookieFieldAt(0)->Value().cStr());
}

TEST(RequestHandles, ReserveBodyAndSetBodyLength) {
  RequestRecord record;
  EXPECT_EQ(nullptr, ReserveBody(&record, -1));
  char* storage = ReserveBody(&record, 100);
  ASSERT_NE(nullptr, storage);
  EXPECT_GE(record.body.capacity(), 100u);
  std::memcpy(storage, "hello", 5);
  EXPECT_TRUE(SetBodyLength(&record, 5));
  EXPECT_EQ("hello", BodyOf(&record));
  EXPECT_FALSE(SetBodyLength(&record, record.body.capacity() + 1));
}

}  // namespace
