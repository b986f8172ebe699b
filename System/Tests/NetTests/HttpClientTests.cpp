/*
 * Tests HttpClient against a LoopbackServer in the same process; the server records every request
 * it receives so the test can compare it with what was sent. Requests come from makeRequest and
 * are sent through send, a Task that blockingRun runs to the end, or through start with a
 * completion callback. The tests cover the exact bytes on the wire, header checks, the mapping of
 * curl results to TransportError codes, bounds on response size, timeouts, cancellation,
 * destroying a client with requests in flight, parallel requests, redirects, and streaming through
 * onHead and onBody. The server's Gate holds a handler in wait(), so a test can act while a
 * request is still open on the server.
 */
#include "System/Concurrency/BlockingRun.h"
#include "System/Net/HttpClient.h"
#include "System/Tests/NetTesting/LoopbackServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace System::Net;
using namespace System::Concurrency;
using System::Net::Testing::Gate;
using System::Net::Testing::LoopbackServer;

namespace {

HttpRequest makeRequest(std::string method, std::string url) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

HttpResponse sendBlocking(HttpClient& client, HttpRequest request) {
    // Returns the response; an exception from the request propagates to the caller, which is what
    // transportFailure relies on.
    return blockingRun(client.send(std::move(request)));
}

// The code of the TransportError that `request` ends with; fails the test when it ends otherwise.
TransportError::Code transportFailure(HttpClient& client, HttpRequest request) {
    try {
        sendBlocking(client, std::move(request));
    } catch (const TransportError& error) {
        return error.code();
    }
    // Only a request that succeeds reaches this point, because any other exception type escapes.
    // Returning `other` also makes the caller's EXPECT_EQ fail unless the caller expected `other`.
    ADD_FAILURE() << "the request did not fail with a TransportError";
    return TransportError::Code::other;
}

// Holds all 256 byte values, NUL, CR and LF among them, so the body must travel as raw bytes.
std::string allByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

// A loopback port on which nothing listens.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is 0 from the zero-initialisation, so the kernel picks a free port; getsockname
    // reads it back. The socket never listens and is closed at once.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Each test gets a fresh server and client. Members are destroyed in reverse order, so the client
// goes before the server.
class HttpClientTest : public testing::Test {
protected:
    LoopbackServer server;
    HttpClient client;
};

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBodyExactly) {
    server.reply("POST", "/upload", 201, "{}");
    // The query keeps %2F encoded; the target must arrive exactly as written, not decoded.
    auto request = makeRequest("POST", server.url("/upload?x=%2F1"));
    request.setHeader("Content-Type", "application/octet-stream");
    request.setHeader("Authorization", "Bearer first");
    request.setHeader("authorization", "Bearer second"); // replaces, whatever the case
    request.body = allByteValues();

    const auto response = sendBlocking(client, request);

    EXPECT_EQ(response.status, 201);
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/upload?x=%2F1");
    EXPECT_EQ(received[0].body, allByteValues());
    EXPECT_EQ(received[0].header("Content-Type"), "application/octet-stream");
    // The length of the 256-byte body.
    EXPECT_EQ(received[0].header("Content-Length"), "256");
    EXPECT_EQ(received[0].header("Authorization"), "Bearer second");
    EXPECT_EQ(received[0].headerCount("Authorization"), 1u);
    // No Expect header is sent, so the client does not wait for an interim answer before sending
    // the body.
    EXPECT_EQ(received[0].header("Expect"), std::nullopt);
}

TEST_F(HttpClientTest, PostWithoutBodyAndHeadAndGetSendNoBodyOrContentType) {
    server.reply("POST", "/devices", 200, "{}");
    server.reply("HEAD", "/ping", 204, "");
    server.reply("GET", "/version", 200, "{}");

    EXPECT_EQ(sendBlocking(client, makeRequest("POST", server.url("/devices"))).status, 200);
    EXPECT_EQ(sendBlocking(client, makeRequest("HEAD", server.url("/ping"))).status, 204);
    EXPECT_EQ(sendBlocking(client, makeRequest("GET", server.url("/version"))).status, 200);

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].method, "POST");
    // A POST with no body still states a length of 0.
    EXPECT_EQ(received[0].header("Content-Length"), "0");
    EXPECT_EQ(received[1].method, "HEAD");
    EXPECT_EQ(received[2].method, "GET");
    // No method here sends a body, a Content-Type or an Authorization header, because none was
    // set.
    for (const auto& request : received) {
        EXPECT_EQ(request.body, "");
        EXPECT_EQ(request.header("Content-Type"), std::nullopt) << request.method;
        EXPECT_EQ(request.header("Authorization"), std::nullopt) << request.method;
    }
}

// A 404 is returned as a response, not thrown. Header lookup ignores case ("x-trace"), and a body
// with a NUL inside keeps all 8 bytes.
TEST_F(HttpClientTest, ErrorStatusesAreResponsesWithHeadersAndBody) {
    server.on("GET", "/missing", [](const auto&, httplib::Response& response) {
        response.status = 404;
        response.set_header("X-Trace", "abc");
        response.set_content(std::string("no\0thing", 8), "text/plain");
    });

    const auto response = sendBlocking(client, makeRequest("GET", server.url("/missing")));

    EXPECT_EQ(response.status, 404);
    EXPECT_FALSE(response.isSuccess());
    EXPECT_EQ(response.header("x-trace"), "abc");
    EXPECT_EQ(response.header("Content-Type"), "text/plain");
    EXPECT_EQ(response.body, std::string("no\0thing", 8));
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalAddress) {
    server.on("GET", "/old", [](const auto&, httplib::Response& response) { response.set_redirect("/new"); });
    server.reply("GET", "/new", 200, "here");

    const auto response = sendBlocking(client, makeRequest("GET", server.url("/old")));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "here");
    // url reports the address reached after the redirect, not the one requested.
    EXPECT_EQ(response.url, server.url("/new"));
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
    for (const std::string& value :
         {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        HttpRequest request = makeRequest("GET", server.url("/x"));
        EXPECT_THROW(request.setHeader("Authorization", value), InvalidHeaderError);

        // Pushing straight into headers skips setHeader's check, yet send still throws
        // InvalidHeaderError.
        request.headers.emplace_back("Authorization", value); // around the setter: the client still refuses
        try {
            sendBlocking(client, request);
            ADD_FAILURE() << "sent a header with an unsafe value";
        } catch (const InvalidHeaderError& error) {
            EXPECT_EQ(error.header(), "Authorization");
            EXPECT_EQ(error.problem(), InvalidHeaderError::Problem::unsafeValue);
            EXPECT_STREQ(
                error.what(),
                "The request wasn't sent because its Authorization header would hold a line break or NUL "
                "character.");
        }
    }
    HttpRequest badName = makeRequest("GET", server.url("/x"));
    EXPECT_THROW(badName.setHeader("Bad Name", "v"), InvalidHeaderError);
    // None of the refused requests reached the server, so the check happens before any connection
    // is made.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, TransportFailuresAreKeptApartFromStatuses) {
    // A closed port gives cannotConnectToHost. An unsupported scheme and a space in the URL both
    // give badURL.
    EXPECT_EQ(transportFailure(client,
                               makeRequest("GET", "http://127.0.0.1:" + std::to_string(closedPort()) + "/")),
              TransportError::Code::cannotConnectToHost);
    EXPECT_EQ(transportFailure(client, makeRequest("GET", "ftp://127.0.0.1/")), TransportError::Code::badURL);
    EXPECT_EQ(transportFailure(client, makeRequest("GET", "http://127.0.0.1/a b")),
              TransportError::Code::badURL);
}

TEST(HttpClientErrors, TransportResultsMapToTheirFailures) {
    // Each curl result maps to one code; out of memory, which has no code of its own, maps to
    // other.
    const std::pair<CURLcode, TransportError::Code> cases[] = {
        {CURLE_REMOTE_FILE_NOT_FOUND, TransportError::Code::resourceUnavailable},
        {CURLE_COULDNT_RESOLVE_HOST, TransportError::Code::cannotFindHost},
        {CURLE_COULDNT_CONNECT, TransportError::Code::cannotConnectToHost},
        {CURLE_OPERATION_TIMEDOUT, TransportError::Code::timedOut},
        {CURLE_RECV_ERROR, TransportError::Code::networkConnectionLost},
        {CURLE_FILESIZE_EXCEEDED, TransportError::Code::responseTooLarge},
        {CURLE_OUT_OF_MEMORY, TransportError::Code::other},
    };
    for (const auto& [result, code] : cases) {
        EXPECT_EQ(HttpClient::transportErrorCode(result), code) << curl_easy_strerror(result);
    }
}

// An answer past the size a request accepts ends it as soon as it is known, however the server sends it: with
// a length announced up front, compressed to a small one, in chunks without one, or as an endless header.
TEST_F(HttpClientTest, AnAnswerLargerThanTheRequestAcceptsEndsIt) {
    constexpr std::size_t kLimit = 100000;
    // 99,000 bytes, 1,000 under the bound, so it arrives whole.
    server.reply("GET", "/fits", 200, std::string(kLimit - 1000, 'x'), "application/octet-stream");
    server.reply("GET", "/announced", 200, std::string(kLimit + 1, 'x'), "application/octet-stream");
    server.reply("GET", "/compressed", 200, std::string(kLimit + 1, 'x'), "text/plain"); // sent with gzip
    server.on("GET", "/chunked", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // Writes 4096-byte pieces with no length sent ahead until the offset passes 1,000,000.
            // The 245th piece brings it to 1,003,520, and then the provider ends.
            if (offset > 10 * kLimit) {
                sink.done();
                return true;
            }
            const std::string piece(4096, 'x');
            return sink.write(piece.data(), piece.size());
        });
    });
    server.on("GET", "/headers", [](const httplib::Request&, httplib::Response& response) {
        // 2000 headers with 100-character values come to more than 200,000 bytes of header alone,
        // with no body.
        for (int i = 0; i < 2000; ++i) {
            response.set_header("X-Filler-" + std::to_string(i), std::string(100, 'h'));
        }
    });
    const auto limited = [&](const std::string& path) {
        auto request = makeRequest("GET", server.url(path));
        request.maxResponseSize = kLimit;
        return request;
    };

    EXPECT_EQ(sendBlocking(client, limited("/fits")).body.size(), kLimit - 1000);
    for (const std::string path : {"/announced", "/compressed", "/chunked", "/headers"}) {
        EXPECT_EQ(transportFailure(client, limited(path)), TransportError::Code::responseTooLarge) << path;
    }
    // A streamed body is the receiver's to bound; only its header counts.
    auto streamed = limited("/chunked");
    std::size_t received = 0;
    streamed.onBody = [&](std::string_view piece) {
        received += piece.size();
        return true;
    };
    EXPECT_EQ(sendBlocking(client, streamed).status, 200);
    // More than 10 times the bound arrives through onBody, and the request still succeeds.
    EXPECT_GT(received, 10 * kLimit);
    // Without maxResponseSize the same 100,001-byte answer comes back whole, so the bound applies
    // only to requests that set it.
    EXPECT_EQ(sendBlocking(client, makeRequest("GET", server.url("/announced"))).body.size(), kLimit + 1);
}

// The bound is on what the client keeps. The length announced for a body that is never collected, a HEAD's
// or a followed redirect's, is no reason to fail; the final body of the same request still counts.
TEST_F(HttpClientTest, OnlyTheLengthOfABodyThatIsCollectedCountsAgainstTheBound) {
    constexpr std::size_t kLimit = 100000;
    const std::string large(kLimit + 1, 'x');
    for (const std::string method : {"HEAD", "GET"}) {
        server.reply(method, "/large", 200, large, "application/octet-stream");
    }
    server.reply("GET", "/small", 200, "small", "application/octet-stream");
    for (const std::string target : {"/small", "/large"}) {
        // Each redirect carries a 100,001-byte body of its own, which is never collected because
        // the client follows the Location.
        server.on("GET", "/moved" + target,
                  [large, target](const httplib::Request&, httplib::Response& response) {
                      response.status = 302;
                      response.set_header("Location", target);
                      response.set_content(large, "application/octet-stream");
                  });
    }
    const auto limited = [&](const std::string& method, const std::string& path) {
        auto request = makeRequest(method, server.url(path));
        request.maxResponseSize = kLimit;
        return request;
    };

    const auto head = sendBlocking(client, limited("HEAD", "/large"));
    EXPECT_EQ(head.status, 200);
    // The HEAD succeeds even though its Content-Length announces 100,001 bytes.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(large.size()));
    EXPECT_EQ(sendBlocking(client, limited("GET", "/moved/small")).body, "small");
    // The redirect itself is within bounds, but the body at its destination is over the bound, so
    // the request fails.
    EXPECT_EQ(transportFailure(client, limited("GET", "/moved/large")),
              TransportError::Code::responseTooLarge);
    EXPECT_EQ(transportFailure(client, limited("GET", "/large")), TransportError::Code::responseTooLarge);
}

TEST_F(HttpClientTest, LoopbackRequestsNeverGoThroughAProxy) {
    server.reply("GET", "/here", 200, "direct");
    struct ProxySetting {
        // Points http_proxy at a closed port for this test only and removes it again at scope
        // exit. Had the client used this proxy, the request would have failed to connect.
        explicit ProxySetting(const std::string& proxy) { setenv("http_proxy", proxy.c_str(), 1); }
        ~ProxySetting() { unsetenv("http_proxy"); }
    } deadProxy("http://127.0.0.1:" + std::to_string(closedPort()));

    EXPECT_EQ(sendBlocking(client, makeRequest("GET", server.url("/here"))).body, "direct");
}

TEST_F(HttpClientTest, ARequestWithoutProgressTimesOut) {
    Gate& gate = server.gate();
    server.on("GET", "/slow", [&](const auto&, httplib::Response& response) {
        // The handler stays blocked on the gate, so nothing arrives within the 100 ms timeout.
        gate.wait();
        response.status = 200;
    });
    auto request = makeRequest("GET", server.url("/slow"));
    request.timeout = Duration::milliseconds(100);

    EXPECT_EQ(transportFailure(client, request), TransportError::Code::timedOut);
    EXPECT_STREQ(TransportError(TransportError::Code::timedOut).what(), "The request timed out.");
}

TEST_F(HttpClientTest, TheClientTimeoutAppliesWhenTheRequestNamesNone) {
    Gate& gate = server.gate();
    server.on("GET", "/slow", [&](const auto&, httplib::Response&) { gate.wait(); });
    // The client-wide default of 100 ms applies because the request sets no timeout of its own.
    HttpClient quick(HttpClient::Configuration{Duration::milliseconds(100)});

    EXPECT_EQ(transportFailure(quick, makeRequest("GET", server.url("/slow"))),
              TransportError::Code::timedOut);
}

TEST_F(HttpClientTest, ResumesTheCallerOnItsOwnExecutor) {
    server.reply("GET", "/x", 200, "ok");
    std::thread::id completionThread;
    std::promise<void> completed;
    // start delivers the outcome through the callback on a thread other than the caller's.
    client.start(makeRequest("GET", server.url("/x")), [&](HttpClient::Outcome) {
        completionThread = std::this_thread::get_id();
        completed.set_value();
    });
    completed.get_future().wait();
    EXPECT_NE(completionThread, std::this_thread::get_id()); // the work happens off the caller's thread

    const auto caller = std::this_thread::get_id();
    // After co_await, send resumes the coroutine on the thread blockingRun runs it on, which is
    // the caller's.
    const auto resumedOn = blockingRun([&]() -> Task<std::thread::id> {
        co_await client.send(makeRequest("GET", server.url("/x")));
        co_return std::this_thread::get_id();
    }());
    EXPECT_EQ(resumedOn, caller);
}

TEST_F(HttpClientTest, CancellingTheTaskAbortsTheRequest) {
    Gate& gate = server.gate();
    server.on("GET", "/slow", [&](const auto&, httplib::Response&) { gate.wait(); });

    const bool cancelled = blockingRun([&]() -> Task<bool> {
        Executor* executor = co_await currentExecutor();
        auto handle = spawn(*executor, client.send(makeRequest("GET", server.url("/slow"))));
        // Yielding once lets the spawned task run and start its request. awaitWaiting(1) then
        // waits until the server's handler holds that request.
        co_await sleep(Duration::zero()); // lets the spawned task start its request
        gate.awaitWaiting(1);
        handle.cancel();
        try {
            // Awaiting a cancelled handle throws CancellationError, which is how the task reports
            // true.
            co_await handle.value();
        } catch (const CancellationError&) {
            co_return true;
        }
        co_return false;
    }());

    EXPECT_TRUE(cancelled);
}

TEST_F(HttpClientTest, DestroyingTheClientEndsRequestsInFlight) {
    Gate& gate = server.gate();
    server.on("GET", "/slow", [&](const auto&, httplib::Response&) { gate.wait(); });
    std::promise<HttpClient::Outcome> outcome;
    {
        // This client is destroyed while the server still holds its request, and the callback then
        // receives a TransportError with the code cancelled.
        HttpClient shortLived;
        shortLived.start(makeRequest("GET", server.url("/slow")),
                         [&](HttpClient::Outcome result) { outcome.set_value(std::move(result)); });
        gate.awaitWaiting(1);
    }
    const auto result = outcome.get_future().get();
    // Outcome is a variant; a failure arrives as an exception_ptr, not as a response.
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(result));
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(result));
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), TransportError::Code::cancelled);
    }
}

TEST_F(HttpClientTest, ServesManyRequestsAtOnce) {
    server.on("GET", "/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_param_value("n"), "text/plain");
    });

    const auto bodies = blockingRun([&]() -> Task<std::vector<std::string>> {
        Executor* executor = co_await currentExecutor();
        std::vector<TaskHandle<HttpResponse>> handles;
        // All 20 requests are spawned before any is awaited, so they are in flight together. Each
        // body must equal its own n, so no answers get mixed up.
        for (int i = 0; i < 20; ++i) {
            handles.push_back(spawn(
                *executor, client.send(makeRequest("GET", server.url("/echo?n=" + std::to_string(i))))));
        }
        std::vector<std::string> result;
        for (auto& handle : handles) {
            result.push_back((co_await handle.value()).body);
        }
        co_return result;
    }());

    ASSERT_EQ(bodies.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(bodies[i], std::to_string(i));
    }
}

} // namespace

namespace {

TEST_F(HttpClientTest, RedirectsComeBackUnfollowedWhenAsked) {
    server.on("GET", "/from", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/to");
    });
    server.reply("GET", "/to", 200, "arrived");
    auto request = makeRequest("GET", server.url("/from"));
    // With following turned off, the 302 itself comes back and /to is never requested.
    request.followRedirects = false;

    const auto response = sendBlocking(client, request);

    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), "/to");
    EXPECT_TRUE(server.requests("GET", "/to").empty());
}

// A streamed answer: the final header (after a followed redirect) first, then the body in pieces that add up
// to the whole, and nothing collected in the response.
TEST_F(HttpClientTest, StreamsTheFinalAnswerHeaderThenItsBody) {
    // A 300,000-byte body behind a 307 redirect, large enough to arrive in several pieces.
    const std::string body(300000, 'x');
    server.on("GET", "/from", [](const httplib::Request&, httplib::Response& response) {
        response.status = 307;
        response.set_header("Location", "/big");
    });
    server.on("GET", "/big", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_header("X-Kind", "big");
        response.set_content(body, "application/octet-stream");
    });
    std::vector<int> heads;
    std::string received;
    auto request = makeRequest("GET", server.url("/from"));
    // onHead is called once, with the final 200 and not the 307, and before any body piece.
    request.onHead = [&](const HttpResponse& head) {
        EXPECT_TRUE(received.empty());
        EXPECT_EQ(head.header("X-Kind"), "big");
        heads.push_back(head.status);
        return true;
    };
    request.onBody = [&](std::string_view piece) {
        received.append(piece);
        return true;
    };

    const auto response = sendBlocking(client, request);

    EXPECT_EQ(response.status, 200);
    // The streamed body went to onBody, so nothing is kept in the response.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(heads, std::vector<int>{200});
    EXPECT_EQ(received, body);
}

TEST_F(HttpClientTest, AReceiverThatStopsEndsTheTransferAsCancelled) {
    server.reply("GET", "/big", 200, std::string(300000, 'x'), "application/octet-stream");
    // inHead true stops in onHead; false accepts the header, and onBody stops at the first piece.
    // Both ways end as cancelled.
    const auto stopAt = [&](bool inHead) {
        auto request = makeRequest("GET", server.url("/big"));
        request.onHead = [inHead](const HttpResponse&) { return !inHead; };
        request.onBody = [](std::string_view) { return false; };
        return transportFailure(client, request);
    };
    EXPECT_EQ(stopAt(true), TransportError::Code::cancelled);
    EXPECT_EQ(stopAt(false), TransportError::Code::cancelled);
}

TEST_F(HttpClientTest, AnEmptyStreamedAnswerStillDeliversItsHeader) {
    server.reply("GET", "/empty", 204, "");
    std::vector<int> heads;
    auto request = makeRequest("GET", server.url("/empty"));
    request.onHead = [&](const HttpResponse& head) {
        heads.push_back(head.status);
        return true;
    };
    // A 204 has no body, yet onHead is still called once with its status.
    request.onBody = [](std::string_view) { return true; };

    EXPECT_EQ(sendBlocking(client, request).status, 204);
    EXPECT_EQ(heads, std::vector<int>{204});
}

} // namespace
