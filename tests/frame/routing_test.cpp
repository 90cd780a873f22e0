// The HTTP API as a client sees it, against a running skiffd: routes, the router's own
// answers, request ids, and connections that carry several requests.

#include "base/gcc_false_positives.hpp"
// std::regex's compiler holds g++'s maybe-uninitialized report (base/gcc_false_positives.hpp).
SKIFF_GCC_MAYBE_UNINITIALIZED_WARNING_OFF
#include <regex>
SKIFF_GCC_WARNING_ON
#include <set>

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "../support/http_client.hpp"
#include "../support/skiffd.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::frame::test {
namespace {

using namespace skiff::test;

// Used with regex_match, so the whole header value has to be sixteen lower-case hex digits; a
// longer or upper-case id fails.
const std::regex hexId("[0-9a-f]{16}");

// One skiffd serves the whole suite, while each connection is opened by the test that uses it. The
// rows expecting "[]" from the list hold only while no test here gets a job accepted, so a test
// that submits a working job needs a server of its own.
class Routing : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    conf_ = new TempDir;
    dest_ = new TempDir;
    port_ = freePort();
    server_ = new Skiffd(skiffdEnv(*conf_, *dest_, port_));
    // The start line is written before the port is bound, so it alone doesn't show that a
    // connection will be taken; the wait on the port after it does.
    ASSERT_TRUE(server_->waitFor("starting server on port")) << server_->log();
    ASSERT_TRUE(server_->waitListening(port_)) << server_->log();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the directories named in the server's environment outlive the
    // server object. If set-up stopped early, deleting a null pointer does nothing.
    delete server_;
    delete dest_;
    delete conf_;
  }
  static HttpConnection connect() { return HttpConnection(port_); }

  static inline TempDir* conf_ = nullptr;
  static inline TempDir* dest_ = nullptr;
  static inline unsigned short port_ = 0;
  static inline Skiffd* server_ = nullptr;
};

// Each header in `extra` has to end in its own CRLF, since the last "\r\n" here is the blank line
// that ends the header block. A body is appended by the caller, with a Content-Length that matches
// it, as in "Content-Length: 2\r\n" and then "{}".
std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: skiff\r\n" + extra + "\r\n";
}

struct Route {
  const char* what;
  std::string raw;
  int status;
  bool handled;  // reached the handler: carries a Request-Id
  // Nothing here means the body isn't compared, while "" demands an empty one; `location` follows
  // the same rule. The HEAD rows leave it out.
  std::optional<std::string> body = std::nullopt;
  std::optional<std::string> location = std::nullopt;
};

TEST_F(Routing, EveryMethodAndPath) {
  const std::vector<Route> routes = {
      {"list", request("GET", "/backup/list"), 200, true, "[]"},
      {"list with a query", request("GET", "/backup/list?a=1&b"), 200, true, "[]"},
      {"list through an encoded slash", request("GET", "/backup%2Flist"), 200, true, "[]"},
      {"list with an absolute target", request("GET", "http://skiff/backup/list"), 200, true, "[]"},
      {"list by HEAD", request("HEAD", "/backup/list"), 400, true},
      {"list by POST", request("POST", "/backup/list", "Content-Length: 2\r\n") + "{}", 400, true, ""},
      {"list by lower-case get", request("get", "/backup/list"), 400, true},
      {"status without the id header", request("GET", "/backup"), 400, true, ""},
      {"status with a body but no id header", request("GET", "/backup", "Content-Length: 4\r\n") + "abcd", 400, true, ""},
      {"status with an empty id", request("GET", "/backup", "Request-Id: \r\n"), 400, true, ""},
      {"status of an unknown id", request("GET", "/backup", "Request-Id: 0123456789abcdef\r\n"), 404, true, ""},
      {"status, header name in lower case", request("GET", "/backup", "request-id: 0123456789abcdef\r\n"), 404, true, ""},
      {"status with a query", request("GET", "/backup?x=y"), 400, true, ""},
      {"backup by HEAD", request("HEAD", "/backup"), 404, true},
      {"backup by PUT", request("PUT", "/backup", "Content-Length: 0\r\n"), 404, true, ""},
      {"cancel without the id header", request("DELETE", "/backup"), 400, true, ""},
      {"cancel with an empty id", request("DELETE", "/backup", "Request-Id: \r\n"), 400, true, ""},
      {"cancel of an unknown id", request("DELETE", "/backup", "Request-Id: 0123456789abcdef\r\n"), 404, true, ""},
      {"cancel by lower-case delete", request("delete", "/backup", "Request-Id: 0123456789abcdef\r\n"), 404, true, ""},
      {"backup by lower-case get", request("get", "/backup"), 404, true, ""},
      {"submission of a job without a name", request("POST", "/backup", "Content-Length: 11\r\n") + "{\"Name\":\"\"}", 400,
       true, ""},
      {"trailing slash", request("GET", "/backup/"), 404, true, ""},
      {"capital letters", request("GET", "/Backup"), 404, true, ""},
      {"capital list", request("GET", "/BACKUP/LIST"), 404, true, ""},
      {"root", request("GET", "/"), 404, true, ""},
      {"other path", request("GET", "/metrics"), 404, true, ""},
      {"doubled slash", request("GET", "//backup"), 301, false, std::nullopt, "/backup"},
      {"doubled slash inside, query kept", request("GET", "/backup//list?a=b"), 301, false, std::nullopt,
       "/backup/list?a=b"},
      {"dot segment", request("GET", "/backup/./list"), 301, false, std::nullopt, "/backup/list"},
      {"dot-dot segment", request("POST", "/x/../backup", "Content-Length: 0\r\n"), 301, false, std::nullopt, "/backup"},
      {"asterisk", request("GET", "*"), 400, false},
      {"asterisk with OPTIONS", request("OPTIONS", "*"), 400, false},
  };

  // Shared by all rows, so an id repeated on a later connection fails too.
  std::set<std::string> ids;
  for (const Route& r : routes) {
    SCOPED_TRACE(r.what);
    // A new connection for each row, so that an answer that closes it, or bytes left unread, can't
    // disturb the next row.
    HttpConnection c = connect();
    // A reply to HEAD may announce a Content-Length with no body behind it, so the reader has to
    // be told not to wait for one.
    Reply reply = c.exchange(r.raw, r.raw.starts_with("HEAD "));
    EXPECT_EQ(reply.status, r.status);
    auto id = reply.headers.find("Request-Id");
    if (r.handled) {
      // Has to be an ASSERT: the lines below dereference `id`, which is the end iterator when the
      // header is absent.
      ASSERT_NE(id, reply.headers.end());
      std::string text(id->value());
      EXPECT_TRUE(std::regex_match(text, hexId)) << text;
      EXPECT_TRUE(ids.insert(text).second) << "id drawn twice: " << text;
      // The lookup above ignores case, so the exact spelling on the wire is compared separately.
      EXPECT_EQ(id->name_string(), "Request-Id");
    } else {
      EXPECT_EQ(id, reply.headers.end());
    }
    if (r.body) {
      EXPECT_EQ(reply.body, *r.body);
    }
    if (r.location) {
      EXPECT_EQ(reply.header("Location"), *r.location);
    }
    // Holds for every row, redirects and HEAD included: no Content-Type, but a Content-Length,
    // without which a client on a kept connection couldn't tell where the reply ends.
    EXPECT_EQ(reply.headers.count(boost::beast::http::field::content_type), 0u);
    EXPECT_GT(reply.headers.count(boost::beast::http::field::content_length), 0u);
  }
}

TEST_F(Routing, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  HttpConnection c = connect();
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Reply reply = c.exchange(request("GET", "/backup/list"));
    EXPECT_EQ(reply.status, 200);
    ids.insert(reply.requestId());
  }
  // Five requests in one write, so later ones can arrive before the first is answered. Their
  // expected statuses, 200, 404, 404, 301, 404, show a reply that is missing or swaps places with
  // one of another status.
  c.send(request("GET", "/backup/list") + request("GET", "/nothing") + request("HEAD", "/backup") +
         request("GET", "//backup") + request("GET", "/backup", "Request-Id: 0123456789abcdef\r\n"));
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(c.read().status, 404);
  // Without `true` the reader could take the start of the 301 that follows as this reply's body.
  EXPECT_EQ(c.read(true).status, 404);
  EXPECT_EQ(c.read().status, 301);
  Reply last = c.read();
  EXPECT_EQ(last.status, 404);
  ids.insert(last.requestId());
  // Three ids from the loop and one from the last pipelined reply; the four replies between are
  // checked by status alone.
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(Routing, MalformedRequestGets400AndTheConnectionCloses) {
  // In turn: no valid request line, a broken percent escape, a target without its leading slash,
  // and a length that is no number. None gets a Request-Id, which only handled requests carry.
  for (std::string raw : {std::string("NOT HTTP AT ALL\r\n\r\n"), request("GET", "/backup%zz"),
                          request("GET", "backup/list"),
                          std::string("GET /backup/list HTTP/1.1\r\nContent-Length: x\r\n\r\n")}) {
    SCOPED_TRACE(raw);
    HttpConnection c = connect();
    Reply reply = c.exchange(raw);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.headers.find("Request-Id"), reply.headers.end());
    // The reply has to announce the close, and the next line checks that it really happens.
    EXPECT_FALSE(reply.keepAlive);
    EXPECT_TRUE(c.closedByPeer());
  }
}

// A Transfer-Encoding that does not end in "chunked" leaves the request without a length that
// a proxy in front and the server would agree on. Each row's body is a whole request of its
// own, a POST that would make a job: it must never be served, the connection ends at the 400.
// A coding that ends in "chunked" is framed by it, and the request goes on to its route.
TEST_F(Routing, TransferEncodingNotEndingInChunkedGets400AndTheConnectionCloses) {
  const std::string smuggled = request("POST", "/backup", "Content-Length: 2\r\n") + "{}";
  const std::string asChunks = "2\r\n{}\r\n0\r\n\r\n";
  auto post = [](const std::string& fields) { return request("POST", "/upload", fields); };
  struct Row {
    const char* what;
    std::string raw;
    int status;
  };
  const std::vector<Row> rows = {
      {"xchunked", post("Transfer-Encoding: xchunked\r\n") + smuggled, 400},
      {"gzip", post("Transfer-Encoding: gzip\r\n") + smuggled, 400},
      {"identity", post("Transfer-Encoding: identity\r\n") + smuggled, 400},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n") + smuggled, 400},
      {"chunked, then identity in a second field",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n") + smuggled, 400},
      {"empty", post("Transfer-Encoding: \r\n") + smuggled, 400},
      {"gzip with a Content-Length after it",
       post("Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n") + smuggled, 400},
      // HTTP/1.0 has no transfer codings: a proxy of that version would read no body.
      {"chunked in HTTP/1.0",
       "POST /upload HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + asChunks + smuggled,
       400},
      {"gzip, chunked: framed by its chunks", post("Transfer-Encoding: gzip, chunked\r\n") + asChunks, 404},
      {"chunked in capitals", post("Transfer-Encoding: CHUNKED\r\n") + asChunks, 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HttpConnection c = connect();
    Reply reply = c.exchange(row.raw);
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 400) {
      EXPECT_FALSE(reply.keepAlive);
      EXPECT_TRUE(c.closedByPeer()) << "the body was read as a request of its own";
    } else {
      EXPECT_TRUE(reply.keepAlive);
      EXPECT_EQ(c.exchange(request("GET", "/backup/list")).status, 200);
    }
  }
  // Nothing that was smuggled made a job.
  EXPECT_EQ(connect().exchange(request("GET", "/backup/list")).body, "[]");
}

// A body above the bound still reaches the handler (which refuses it), and the
// connection closes after the answer rather than read on into the rest of the body.
TEST_F(Routing, OversizedBodyReachesTheHandlerThenTheConnectionCloses) {
  HttpConnection c = connect();
  // 1,048,577 bytes, one more than 1 MiB. The text isn't JSON either, so the 400 alone doesn't
  // show that the bound was met; the close after it does.
  std::string body((1 << 20) + 1, 'x');
  Reply reply = c.exchange(request("POST", "/backup", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.headers.find("Request-Id"), reply.headers.end());
  EXPECT_FALSE(reply.keepAlive);
  EXPECT_TRUE(c.closedByPeer());
}

}  // namespace
}  // namespace skiff::frame::test
