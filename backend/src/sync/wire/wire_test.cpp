// The relay client against scripted misbehaving servers, and the frame's pure parts.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sync/keys.h"
#include "sync/wire/attachment_object.h"
#include "sync/wire/epochs.h"
#include "sync/wire/fault_server.h"
#include "sync/wire/frame.h"
#include "sync/wire/live.h"
#include "sync/wire/ops.h"
#include "sync/wire/pairing.h"

namespace velbrin::sync::wire {
namespace {

using testing::FaultServer;
using testing::response;
using testing::SeenRequest;
using testing::Step;
using namespace std::chrono_literals;

const std::string kUid = "3f2c9a4e-8b1d-4c7a-9e02-5d6f7a8b9c0d";

// The identity is generated on the first call and kept in a static, so every test in the process
// signs with the same keys.
keys::DeviceKeys device() {
  static keys::DeviceKeys d = keys::generate_device_identity();
  return d;
}

// The steps are captured by value, so the script outlives its argument and gives the same answer
// to each request, however many a test makes.
FaultServer::Script answer(std::vector<Step> steps) {
  return [steps](const SeenRequest&) { return steps; };
}

// Surrounding spaces and a leading plus are accepted; a bare sign, a negative, a fraction, a date
// and a non-ASCII byte are not. The largest 64-bit value, 18446744073709551615, still parses,
// while one more gives no value instead of wrapping or saturating.
TEST(WireFrame, RetryAfterTable) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> want;
  } cases[] = {{"120", 120},   {" 30 ", 30},  {"+30", 30},   {"", std::nullopt},
               {"+", std::nullopt}, {"-5", std::nullopt}, {"1.5", std::nullopt},
               {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"3\x80", std::nullopt},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after({{"Retry-After", c.value}}), c.want) << c.value;
  // Header names match in any letter case and the first match wins, hence 9 and not 4.
  EXPECT_EQ(parse_retry_after({{"x", "1"}, {"RETRY-AFTER", "9"}, {"retry-after", "4"}}), 9u);
}

TEST(WireFrame, TextForms) {
  EXPECT_EQ(display_wire_error(wire_error::Throttled{}), "relay throttled");
  EXPECT_EQ(display_wire_error(wire_error::Throttled{120}), "relay throttled, retry after 120s");
  EXPECT_EQ(display_wire_error(wire_error::Relay{404, "expired", "gone"}), "relay returned 404 expired: gone");
  EXPECT_EQ(display_wire_error(wire_error::RelayUnparseable{500, ""}), "relay returned 500 (unparseable body): ");
  EXPECT_EQ(enroll::display_enroll_error(enroll::enroll_error::MalformedEnroll{"x"}), "malformed enroll response: x");
  EXPECT_EQ(base_url("https://r.example/p//"), "https://r.example/p");
  // The envelope needs both members; extra members are ignored.
  EXPECT_TRUE(parse_error_envelope(R"({"error":{"code":"a","message":"b","x":1}})"));
  EXPECT_FALSE(parse_error_envelope(R"({"error":{"code":"a"}})"));
  EXPECT_FALSE(parse_error_envelope(R"({"error":"text"})"));
  // A repeated member makes the whole envelope unreadable instead of letting one of the two codes
  // win.
  EXPECT_FALSE(parse_error_envelope(R"({"error":{"code":"a","code":"b","message":"m"}})"));
}

TEST(WireRecords, ReadingRules) {
  // A missing ops list reads as a valid response, but an explicit null does not, and empty text is
  // not JSON at all.
  EXPECT_TRUE(parse_get_ops_response("{}"));
  EXPECT_FALSE(parse_get_ops_response(R"({"ops":null})"));
  EXPECT_FALSE(parse_get_ops_response(""));
  // This row also lacks stream_id and epoch, but those have defaults, so the message must name
  // device_id.
  auto no_dev = parse_get_ops_response(
      R"({"ops":[{"user_seq":1,"blob_hash":"h","blob_size":1,"doc_id_ct":"d","op_kind":"k","created_at":1}]})");
  ASSERT_FALSE(no_dev);
  EXPECT_NE(no_dev.error().message.find("device_id"), std::string::npos);
  auto defaults = parse_get_ops_response(
      R"({"ops":[[1,"h",2,"d","k",null,"dev",5]],"has_more":true} )");
  EXPECT_FALSE(defaults);  // a null stream_id is refused
  auto arr = parse_get_ops_response(R"({"ops":[{"user_seq":1,"blob_hash":"h","blob_size":2,"doc_id_ct":"d","op_kind":"k","device_id":"x","created_at":5}],"has_more":true})");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->ops[0].stream_id, 0);
  EXPECT_EQ(arr->ops[0].epoch, 0);
  EXPECT_TRUE(arr->has_more);
  // 2147483648 is 2^31, one past the largest signed 32-bit value, and is refused instead of
  // wrapping to a negative stream.
  EXPECT_FALSE(parse_get_ops_response(R"({"ops":[{"user_seq":1,"blob_hash":"h","blob_size":2,"doc_id_ct":"d","op_kind":"k","stream_id":2147483648,"device_id":"x","created_at":5}]})"));
  EXPECT_FALSE(parse_put_blob_response("{}"));
  // Records can also be read from an array by position, so the single element 7 is the user_seq.
  EXPECT_EQ(parse_put_blob_response("[7]")->user_seq, 7);
  EXPECT_EQ(write_upload_body({{std::string(64, 'a'), 3, "d", "k", 0, 1}}),
            R"({"ops":[{"blob_hash":")" + std::string(64, 'a') + R"(","blob_size":3,"doc_id_ct":"d","op_kind":"k","stream_id":0,"epoch":1}]})");
  EXPECT_EQ(ops_query(42, 100, std::nullopt), "since=42&limit=100");
  // A negative since is written as it stands, and the stream parameter appears only when a value
  // is given.
  EXPECT_EQ(ops_query(-1, 500, 3), "since=-1&limit=500&stream=3");
  EXPECT_FALSE(parse_qr_payload(R"({"relay":"r","uid":"u"})"));
  EXPECT_FALSE(parse_qr_payload(R"({"relay":"r","uid":"u","tok":"t"} x)"));
  // The bytes 01 02 encode as AQI=. The padding is required on the way back, which is why the last
  // check of this test refuses AQI.
  EXPECT_EQ(epochs::publish_body(2, {{"recovery", {1, 2}}}, {}),
            R"({"epoch":2,"wrapped_keys":[{"recipient_id":"recovery","wrapped_es":"AQI="}],"attestations":[]})");
  EXPECT_FALSE(epochs::parse_epoch_keys_response(R"({"current_epoch":3,"keys":null})"));
  EXPECT_EQ(epochs::parse_epoch_keys_response(R"([3])")->current_epoch, 3);
  EXPECT_FALSE(epochs::decode_wrapped_rows({{1, "AQI"}}));
}

// Ops calls and attachment calls turn both 429 and 503 into Throttled, whatever the body holds.
// The delay comes from the Retry-After header, so the 503 without one gives the text without a
// delay.
TEST(WireFaults, ThrottledAnswersKeepTheirDelay) {
  FaultServer s429(answer({{response(429, R"({"error":{"code":"rate_limited","message":"slow"}})", "Retry-After: 7\r\n")}}));
  auto r = get_ops(s429.url(), device(), kUid, 0, 1, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(display_wire_error(r.error()), "relay throttled, retry after 7s");
  FaultServer s503(answer({{response(503, "busy")}}));
  auto b = post_ops(s503.url(), device(), kUid, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(display_wire_error(b.error()), "relay throttled");
  // Pairing calls report every status as a relay error, so the status and code stay in the text.
  auto p = pair_status(s429.url(), kUid, kUid);
  ASSERT_FALSE(p);
  EXPECT_EQ(display_wire_error(p.error()), "relay returned 429 rate_limited: slow");
  auto o = attachment_object::get_object(s503.url(), device(), kUid, std::string(64, 'a'));
  ASSERT_FALSE(o);
  EXPECT_TRUE(std::holds_alternative<wire_error::Throttled>(o.error()));
}

TEST(WireFaults, BrokenAndLyingBodies) {
  // Cut off mid-body.
  FaultServer cut(answer({{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x')}}));
  auto blob = get_blob(cut.url(), device(), kUid, std::string(64, 'a'));
  ASSERT_FALSE(blob);
  EXPECT_TRUE(std::holds_alternative<wire_error::Transport>(blob.error())) << display_wire_error(blob.error());
  // A declared length past the cap fails before any byte is read.
  FaultServer huge(answer({{"HTTP/1.1 200 OK\r\nContent-Length: 5242880\r\n\r\n{}"}}));
  auto page = get_ops(huge.url(), device(), kUid, 0, 1, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(display_wire_error(page.error()), "malformed response: response content-length 5242880 exceeds max 4194304 bytes");
  auto obj = attachment_object::delete_object(huge.url(), device(), kUid, std::string(64, 'b'));
  ASSERT_FALSE(obj);
  EXPECT_EQ(display_wire_error(obj.error()),
            "malformed response: attachment content-length 5242880 exceeds max 65536 bytes");
  // No declared length, more bytes than the cap: stopped as they arrive.
  FaultServer flood(answer({{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(70000, ' ')}}));
  auto del = attachment_object::delete_object(flood.url(), device(), kUid, std::string(64, 'b'));
  ASSERT_FALSE(del);
  EXPECT_EQ(display_wire_error(del.error()), "malformed response: attachment body exceeded max 65536 bytes");
  // An unparseable error page is kept, but only its first few KiB.
  FaultServer html(answer({{response(500, "<html>" + std::string(100000, 'x') + "</html>")}}));
  auto e = get_ops(html.url(), device(), kUid, 0, 1, std::nullopt);
  ASSERT_FALSE(e);
  auto* u = std::get_if<wire_error::RelayUnparseable>(&e.error());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 500);
  EXPECT_EQ(u->body.rfind("<html>xxx", 0), 0u);
  EXPECT_LT(u->body.size(), kKeptErrorBodyBytes + 100);
}

TEST(WireFaults, TricklingServerRunsOutOfBudget) {
  std::vector<Step> steps{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}};
  // A hundred bytes at 50 ms each take about five seconds. The headers come at once, so send
  // succeeds and the one-second client runs out of time while reading the body.
  for (int i = 0; i < 100; ++i) steps.push_back({"x", 50ms});
  FaultServer slow(answer(steps));
  auto client = RelayClient::build({1, 5, std::nullopt, std::nullopt});
  ASSERT_TRUE(client);
  auto res = std::move(*client).send("GET", slow.url() + "/", {}, std::nullopt);
  ASSERT_TRUE(res) << res.error().message;
  auto body = read_body(*res, 1000, "response");
  ASSERT_FALSE(body);
  EXPECT_TRUE(std::holds_alternative<wire_error::Transport>(body.error())) << display_wire_error(body.error());

  // The second client has a budget of 60, far longer than the trickle, so what ends this read is
  // the 300 ms passed to read_capped.
  auto client2 = RelayClient::build({60, 5, std::nullopt, std::nullopt});
  auto res2 = std::move(*client2).send("GET", slow.url() + "/", {}, std::nullopt);
  ASSERT_TRUE(res2);
  auto capped = attachment_object::read_capped(*res2, 1000, 300ms, "object body");
  ASSERT_FALSE(capped);
  auto text = display_wire_error(capped.error());
  EXPECT_EQ(text.rfind("transport: object body stalled: ", 0), 0u) << text;
  EXPECT_NE(text.find("past the 0.3s budget (floor rate 25000 B/s)"), std::string::npos) << text;
  EXPECT_EQ(attachment_object::format_seconds(4362s + 250ms), "4362.25s");
}

TEST(WireFaults, RedirectLimits) {
  // The script needs the server's own address, which exists only once the server is built. The
  // lambda holds this pointer by reference, and it must be set before the first request arrives.
  FaultServer* self = nullptr;
  FaultServer chain([&](const SeenRequest& r) -> std::vector<Step> {
    int n = 0;
    auto at = r.head.find("/hop");
    // stoi stops at the first character that is not a digit, so a request for /hop3 gives 3 and is
    // sent on to /hop4. The first request has no hop and goes to /hop1, so the chain never ends by
    // itself.
    if (at != std::string::npos) n = std::stoi(r.head.substr(at + 4));
    return {{response(302, "", "Location: " + self->url() + "/hop" + std::to_string(n + 1) + "\r\n")}};
  });
  self = &chain;
  auto r = get_ops(chain.url(), device(), kUid, 0, 1, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<wire_error::Transport>(r.error())) << display_wire_error(r.error());
  auto reads = chain.seen().size();
  EXPECT_EQ(reads, 6u);  // the request and five redirects
  auto w = post_ops(chain.url(), device(), kUid, {});
  ASSERT_FALSE(w);
  // seen() keeps growing over the test, so the earlier reads are subtracted. The eleven requests
  // left are the first one and ten redirects, a higher limit than for reads.
  EXPECT_EQ(chain.seen().size() - reads, 11u);
}

TEST(WireFaults, SignedHeadersAreExact) {
  FaultServer s(answer({{response(200, "{}")}}));
  ASSERT_TRUE(post_ops(s.url(), device(), kUid, {}));
  auto head = s.seen().at(0).head;
  // libcurl sends an Accept header of its own unless told not to, so its absence shows that the
  // client suppresses the defaults.
  EXPECT_EQ(head.find("Accept"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos);
  EXPECT_EQ(head.find("User-Agent"), std::string::npos);
  auto ct = head.find("Content-Type: application/json");
  auto id = head.find("X-Device-Id: ");
  ASSERT_NE(ct, std::string::npos);
  ASSERT_NE(id, std::string::npos);
  EXPECT_LT(ct, id);
  EXPECT_LT(id, head.find("X-Timestamp: "));
  EXPECT_LT(head.find("X-Nonce: "), head.find("X-Sig: "));
}

TEST(WireLive, EventsAndClosedData) {
  std::string stream = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  // The stream mixes a comment line, a capitalised field name, a field with no space after its
  // colon, and both LF and CRLF line ends. The op event sets wake, and the closed event then ends
  // the read with an error.
  FaultServer s(answer({{stream + ": hi\n\nEvent: op\n\nevent:op\r\ndata: 1\r\n\r\n"},
                        {"event: closed\ndata: a\ndata:   b\n\n", 20ms}}));
  auto reader = live::connect(s.url(), device(), kUid);
  ASSERT_TRUE(reader) << reader.error().message;
  std::atomic<bool> wake{false}, stop{false};
  auto r = live::read_events(*reader, wake, stop);
  EXPECT_TRUE(wake.load());
  ASSERT_FALSE(r);
  // The data lines are joined by a newline, and all three spaces before b are dropped.
  EXPECT_EQ(r.error().message, "relay closed connection: a\nb");
  auto target = s.seen().at(0).head;
  EXPECT_NE(target.find("Accept: text/event-stream"), std::string::npos);
  EXPECT_NE(target.find("&sig="), std::string::npos);
  // The signature travels in the query string, where a bare plus could be read as a space, so
  // plus, slash and equals are percent-encoded.
  EXPECT_EQ(live::encode_sig("a+b/c=="), "a%2Bb%2Fc%3D%3D");

  FaultServer refused(answer({{response(403, "no")}}));
  auto h = live::connect(refused.url(), device(), kUid);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "sse handshake returned 403: no");
}

TEST(WireLive, StopEndsABlockedReadAndLongLinesDrop) {
  std::string stream = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  FaultServer silent(answer({{stream}, {"", 30s}}));
  auto reader = live::connect(silent.url(), device(), kUid);
  ASSERT_TRUE(reader) << reader.error().message;
  std::atomic<bool> wake{false}, stop{false};
  auto done = std::async(std::launch::async, [&] { return live::read_events(*reader, wake, stop); });
  // The pause gives the reader time to block on the silent stream, so that stop is set during a
  // read and not before it. The server stays silent for 30 seconds, so an end within the 10-second
  // bound cannot come from the server.
  std::this_thread::sleep_for(100ms);
  stop = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);  // bound only: a stop must end the read
  EXPECT_TRUE(done.get());

  FaultServer flood(answer({{stream + "data: " + std::string(100000, 'x')}}));
  auto r2 = live::connect(flood.url(), device(), kUid);
  ASSERT_TRUE(r2);
  // The first flag is still true and would end this read by itself, so the long-line case needs
  // its own.
  std::atomic<bool> stop2{false};
  EXPECT_TRUE(live::read_events(*r2, wake, stop2));  // dropped: the thread reconnects
}

// Requests made one after another reuse the kept connection to a server that keeps it open
// (Python's own HTTP/1.1 server, which counts the connections it accepted), a server that closes
// after each answer still gets every request, on fresh connections, and no thread takes another
// thread's kept connection.
TEST(WireConnections, KeptBetweenRequestsWhileTheServerKeepsThem) {
  // The server calls setup once per accepted connection and do_GET once per request, so /count
  // tells how many connections were opened. Port 0 lets the system pick a free port, which is
  // printed with a flush because output to a pipe is otherwise held back and fgets would keep
  // waiting.
  const std::string script = R"PY(
import http.server, sys, threading
accepted = 0
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        global accepted
        accepted += 1
        super().setup()
    def do_GET(self):
        body = (str(accepted) if self.path == "/count" else "ok").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        if self.path == "/close":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)
        if self.path == "/quit":
            threading.Thread(target=self.server.shutdown).start()
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";
  const auto file = std::filesystem::temp_directory_path() / ("velbrin-keepalive-" + std::to_string(::getpid()) + ".py");
  {
    // The temporary stream is closed at the end of the statement, so the script is fully on disk
    // before Python opens it.
    std::ofstream(file) << script;
  }
  FILE* server = ::popen(("python3 " + file.string()).c_str(), "r");
  ASSERT_NE(server, nullptr);
  char line[32] = {0};
  // The port is printed after the server's socket is listening, so once this line is read,
  // requests can connect.
  ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
  const std::string base = "http://127.0.0.1:" + std::string(line, std::strcspn(line, "\n"));
  // Each call builds a new client, so a reused connection must come from something that outlives
  // the client. Failures come back as text, which makes the comparisons below print them.
  auto get = [&](const std::string& path) -> std::string {
    auto client = RelayClient::build({10, 5, std::nullopt, std::nullopt});
    if (!client) return "no client";
    auto res = std::move(*client).send("GET", base + path, {}, std::nullopt);
    if (!res) return res.error().message;
    auto body = read_body(*res, 100, "response");
    return body ? *body : display_wire_error(body.error());
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/"), "ok") << i;
  EXPECT_EQ(get("/count"), "1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/close"), "ok") << i;
  // The first /close still uses connection 1, which the server then ends; the second opens 2, the
  // third opens 3, and this request opens 4.
  EXPECT_EQ(get("/count"), "4");
  // Kept connections stay with their thread (libcurl does not support one connection cache in use
  // by several threads at once): another thread opens its own and reuses it, while this thread's
  // kept connection, idle meanwhile, is not taken from it.
  std::string from_thread[2];
  std::thread([&] {
    from_thread[0] = get("/");
    from_thread[1] = get("/");
  }).join();
  EXPECT_EQ(from_thread[0], "ok");
  EXPECT_EQ(from_thread[1], "ok");
  // The other thread opened connection 5 for both its requests, and this one still travels on
  // connection 4. A reopened or taken connection would make the count 6.
  EXPECT_EQ(get("/count"), "5");
  // The server must leave serve_forever here, because pclose waits for the Python process to exit.
  EXPECT_EQ(get("/quit"), "ok");
  ::pclose(server);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace velbrin::sync::wire
