#include "HubTestSupport.h"

#include "System/Crypto/Sha256.h"
#include "System/Net/NetErrors.h"

#include <nlohmann/json.hpp>

namespace VuzadoDudi::HubTests {
namespace {

using HubTesting::FileBehaviour;
using Kind = HubClientError::Kind;

class HubRequestTest : public HubFixture {};

// A space in the repository id becomes %20 in each path segment while the slash between them
// stays. The revision is encoded as one segment, its slashes becoming %2F.
TEST_F(HubRequestTest, TheListingRequestEncodesEachSegmentAndTheRevisionAsOne) {
    addRemoteFile("config.json", "{}");
    hub.serve("own er/mo del", remote.path());

    const auto names =
        blockingRun(client().getFilenames({"own er/mo del", HubApi::RepoType::models}, "refs/pr/1"));

    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
    const auto gets = hub.requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].target, "/api/models/own%20er/mo%20del/revision/refs%2Fpr%2F1");
    EXPECT_EQ(gets[0].header("Authorization"), "Bearer secret-token");
}

TEST_F(HubRequestTest, AuthorizationIsSentOnlyWithANonEmptyToken) {
    addRemoteFile("a.bin", "x");
    // Neither an absent token nor an empty one may add Authorization, on listing and HEAD requests
    // alike.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        const auto api = HubApi(cache.path(), token, hub.endpoint(), false, false);
        blockingRun(api.getFilenames(repo, "main"));
        blockingRun(api.httpHead(resolveUrl("a.bin")));
    }
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.headerCount("Authorization"), 0u) << request.method << " " << request.target;
    }
}

// HEAD asks for the identity encoding, so any length the hub announces refers to the unencoded
// bytes.
TEST_F(HubRequestTest, HeadAsksForTheUnencodedBodyAndCarriesTheToken) {
    addRemoteFile("a.bin", "x");
    blockingRun(client().httpHead(resolveUrl("a.bin")));
    const auto heads = hub.requests("HEAD");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(heads[0].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(heads[0].target, "/owner/model/resolve/main/a.bin");
}

// A token containing a newline is refused with InvalidTokenError by both calls, and the hub
// records no request at all.
TEST_F(HubRequestTest, AnInvalidTokenRefusesTheRequestBeforeAnythingIsSent) {
    const auto api = HubApi(cache.path(), std::string("tok\n"), hub.endpoint(), false, false);
    EXPECT_THROW(blockingRun(api.getFilenames(repo, "main")), HubApi::InvalidTokenError);
    EXPECT_THROW(blockingRun(api.httpHead(resolveUrl("a.bin"))), HubApi::InvalidTokenError);
    EXPECT_TRUE(hub.requests().empty());
}

// Each status is applied to the listing and to the file at once. 401 and 403 both give
// authorizationRequired, 404 gives fileNotFound, and 409 and 500 give httpStatusCode.
TEST_F(HubRequestTest, StatusesMapToTheSameErrorsForGetAndHead) {
    addRemoteFile("a.bin", "x");
    const struct {
        int status;
        Kind kind;
    } cases[] = {
        {401, Kind::authorizationRequired}, {403, Kind::authorizationRequired}, {404, Kind::fileNotFound},
        {500, Kind::httpStatusCode},        {409, Kind::httpStatusCode},
    };
    for (const auto& c : cases) {
        hub.refuseListing(c.status);
        FileBehaviour refused;
        refused.refuseWith = c.status;
        hub.setBehaviour(repoId, "a.bin", refused);

        const auto get = hubErrorOf([&] { blockingRun(client().getFilenames(repo, "v1.0")); });
        const auto head = hubErrorOf([&] { blockingRun(client().httpHead(resolveUrl("a.bin"))); });

        ASSERT_TRUE(get && head) << c.status;
        EXPECT_EQ(get->kind(), c.kind) << c.status;
        EXPECT_EQ(head->kind(), c.kind) << c.status;
        if (c.kind == Kind::fileNotFound) {
            EXPECT_EQ(get->payload(), "v1.0"); // the last path component of the request
            EXPECT_EQ(head->payload(), "a.bin");
        }
        if (c.kind == Kind::httpStatusCode) {
            EXPECT_EQ(get->statusCode(), c.status);
            // The GET error exposes the status directly; the HEAD error is checked through its
            // description text.
            EXPECT_EQ(head->description(), "HTTP error with status code: " + std::to_string(c.status));
        }
    }
}

// A 302 with no Location header is returned as it is by HEAD, while a GET that ends on it fails
// with status 302.
TEST_F(HubRequestTest, RedirectStatusesSucceedForHeadButNotForAFinalGet) {
    hub.server().on("GET", "/stuck", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302; // no Location: nothing to follow
    });
    hub.server().on("HEAD", "/stuck",
                    [](const httplib::Request&, httplib::Response& response) { response.status = 302; });
    const auto get = hubErrorOf([&] { blockingRun(client().httpGet(hub.endpoint() + "/stuck")); });
    ASSERT_TRUE(get);
    EXPECT_EQ(get->statusCode(), 302);
    EXPECT_EQ(blockingRun(client().httpHead(hub.endpoint() + "/stuck")).status, 302);
}

// The endpoint points at an address where no hub answers. The listing wraps the failure as
// downloadError, while HEAD throws the TransportError unchanged.
TEST_F(HubRequestTest, TransportFailuresWrapForGetAndPassThroughForHead) {
    const auto api = HubApi(cache.path(), std::nullopt, "http://127.0.0.1:1", false, false);
    const auto get = hubErrorOf([&] { blockingRun(api.getFilenames(repo, "main")); });
    ASSERT_TRUE(get);
    EXPECT_EQ(get->kind(), Kind::downloadError);
    EXPECT_THROW(blockingRun(api.httpHead("http://127.0.0.1:1/x")), System::Net::TransportError);
}

// An empty endpoint string must give a HubClientError of kind downloadError from the listing, not
// some other exception.
TEST_F(HubRequestTest, AnEndpointThatIsNoAddressFailsTheListingClearly) {
    const auto api = HubApi(cache.path(), std::nullopt, std::string(""), false, false);
    const auto error = hubErrorOf([&] { blockingRun(api.getFilenames(repo, "main")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::downloadError);
}

// The listing holds a duplicate z.json plus nested and hidden names. No globs return everything in
// order, duplicates included. With globs, a name is kept if any pattern matches, in listing order,
// and z.json appears once. "*.json" also matches sub/config.json and .hidden.json, a pattern that
// matches nothing adds nothing, and "m?del.bin" matches one character.
TEST_F(HubRequestTest, ListingKeepsOrderAndFiltersWithPatterns) {
    addRemoteFile("x", "");
    hub.setListing(repoId,
                   {"z.json", "config.json", "sub/config.json", ".hidden.json", "model.bin", "z.json"});
    const struct {
        std::vector<std::string> globs;
        std::vector<std::string> names;
    } cases[] = {
        {{}, {"z.json", "config.json", "sub/config.json", ".hidden.json", "model.bin", "z.json"}},
        {{"*.json", "config.json"}, {"z.json", "config.json", "sub/config.json", ".hidden.json"}},
        {{"config.json"}, {"config.json"}},
        {{"sub/*"}, {"sub/config.json"}},
        {{"m?del.bin", "nothing"}, {"model.bin"}},
        {{"nothing"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blockingRun(client().getFilenames(repo, "main", c.globs)), c.names)
            << testing::PrintToString(c.globs);
    }
}

TEST_F(HubRequestTest, ListingDecoderRefusesWhatIsNoListing) {
    // Empty text, a bare array, an object without siblings, siblings that are not an array,
    // entries without rfilename, a non-string rfilename and a non-object entry all give a parse
    // error; extra keys such as size and sha are ignored.
    for (const std::string& body : {"", "[]", "{}", R"({"siblings": {}})", R"({"siblings": [{"name": "a"}]})",
                                    R"({"siblings": [{"rfilename": 3}]})", R"({"siblings": [1]})"}) {
        const auto error = hubErrorOf([&] { HubApi::decodeListing(body); });
        ASSERT_TRUE(error) << body;
        EXPECT_EQ(error->kind(), Kind::parse) << body;
    }
    EXPECT_EQ(HubApi::decodeListing(R"({"siblings": [{"rfilename": "a", "size": 1}], "sha": "x"})"),
              std::vector<std::string>{"a"});
}

// Decoding keeps only rfilename from each sibling, encoding writes just that key, and decoding the
// encoded form gives back an equal value. A null rfilename or a top-level array is refused with a
// parse error.
TEST_F(HubRequestTest, SiblingsCodeWithTheirOwnKeysOnly) {
    const auto decoded = HubApi::decodeSiblingsResponse(
        nlohmann::json::parse(R"({"siblings": [{"rfilename": "a/b.json", "size": 3}], "sha": "x"})"));
    EXPECT_EQ(decoded, (HubApi::SiblingsResponse{{HubApi::Sibling{"a/b.json"}}}));
    EXPECT_EQ(HubApi::encode(decoded), nlohmann::json::parse(R"({"siblings": [{"rfilename": "a/b.json"}]})"));
    EXPECT_EQ(HubApi::decodeSiblingsResponse(HubApi::encode(decoded)), decoded);
    for (const char* bad : {R"({})", R"({"siblings": {}})", R"({"siblings": [{"name": "a"}]})",
                            R"({"siblings": [{"rfilename": null}]})", R"([])"}) {
        const auto error = hubErrorOf([&] { HubApi::decodeSiblingsResponse(nlohmann::json::parse(bad)); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind(), Kind::parse) << bad;
    }
}

// A listing is small: an answer past a generous bound is refused as it arrives instead of filling memory.
TEST_F(HubRequestTest, AnAnswerLargerThanAnyListingIsRefused) {
    // Valid JSON once whole, sent in pieces without an announced length.
    hub.server().on("GET", "/api/models/owner/model/revision/huge",
                    [](const httplib::Request&, httplib::Response& response) {
                        response.set_chunked_content_provider(
                            "application/json", [](std::size_t offset, httplib::DataSink& sink) {
                                static const std::string open = R"({"siblings": [)";
                                static const std::string padding(64 * 1024, ' ');
                                // offset counts the bytes already sent: the first call sends the
                                // opening, later calls send 64 KiB of spaces, and the closing
                                // brackets go out only once the bound is passed, so the answer
                                // would parse if read whole.
                                if (offset == 0) {
                                    return sink.write(open.data(), open.size());
                                }
                                if (offset > HubApi::maxJsonAnswerSize) {
                                    sink.write("]}", 2);
                                    sink.done();
                                    return true;
                                }
                                return sink.write(padding.data(), padding.size());
                            });
                    });

    const auto error = hubErrorOf([&] { blockingRun(client().getFilenames(repo, "huge")); });

    ASSERT_TRUE(error);
    // The refusal comes as a downloadError whose description gives the bound in MiB.
    EXPECT_EQ(error->kind(), Kind::downloadError);
    EXPECT_NE(error->description().find("64 MiB"), std::string::npos) << error->description();
}

TEST_F(HubRequestTest, ListedNamesThatLeaveTheRepositoryFolderAreRefused) {
    // Names that climb out of the folder, absolute paths, an empty name and ".." (alone or as a
    // final segment) each fail the whole listing with parseError, even beside a good name.
    for (const std::string& name : {"../escape", "sub/../../escape", "/etc/passwd", "..", "", "a/.."}) {
        hub.setListing(repoId, {"fine.json", name});
        const auto error = hubErrorOf([&] { blockingRun(client().getFilenames(repo, "main")); });
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->kind(), Kind::parseError) << name;
    }
    // Dots inside a segment, as in "a..b/..c" and "dots.../x", do not count as going up and are
    // accepted.
    hub.setListing(repoId, {"a..b/..c", "dots.../x"});
    EXPECT_EQ(blockingRun(client().getFilenames(repo, "main")).size(), 2u);
}

// A relative redirect is followed by a second HEAD to the resolved path, with the first request's
// Authorization and Accept-Encoding. No GET is ever made, and fileMetadata reports the absolute
// URL as the location.
TEST_F(HubRequestTest, HeadFollowsARelativeRedirectWithHeadAndTheFirstRequestsHeaders) {
    addRemoteFile("a.bin", "abc");
    FileBehaviour relative;
    relative.redirect = FileBehaviour::Redirect::relative;
    hub.setBehaviour(repoId, "a.bin", relative);

    const auto response = blockingRun(client().httpHead(resolveUrl("a.bin")));

    EXPECT_EQ(response.status, 200);
    const auto heads = hub.requests("HEAD");
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[1].target, "/cdn/models/owner/model/a.bin");
    EXPECT_EQ(heads[1].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(heads[1].header("Accept-Encoding"), "identity");
    EXPECT_EQ(heads[1].header("Location"), hub.endpoint() + "/cdn/models/owner/model/a.bin");
    EXPECT_TRUE(hub.requests("GET").empty()); // never a body download
    const auto metadata = HubApi::fileMetadata(response, resolveUrl("a.bin"));
    EXPECT_EQ(metadata.location, hub.endpoint() + "/cdn/models/owner/model/a.bin");
}

// A redirect to another host is not followed: only one HEAD is sent. The metadata takes its
// location from the redirect, and still reports the linked etag, the size and the commit.
TEST_F(HubRequestTest, HeadLeavesARedirectToAnotherHostForTheCaller) {
    addRemoteFile("a.bin", "abc");
    FileBehaviour elsewhere;
    elsewhere.redirect = FileBehaviour::Redirect::anotherHost;
    hub.setBehaviour(repoId, "a.bin", elsewhere);

    const auto metadata = blockingRun(client().getFileMetadata(resolveUrl("a.bin")));

    EXPECT_EQ(hub.requests("HEAD").size(), 1u);
    EXPECT_TRUE(metadata.location.starts_with("http://localhost:")) << metadata.location;
    EXPECT_EQ(metadata.etag, System::Crypto::Sha256::hexDigest("abc")); // the linked etag, not the blob's
    EXPECT_EQ(metadata.size, 3);
    EXPECT_EQ(metadata.commitHash, hub.commit(repoId));
}

// The bound on a listing is about memory: a HEAD brings no body, so the length it announces for a model file,
// far past that bound, is only the file's size. The hub answers with the header alone and sends no bytes.
TEST_F(HubRequestTest, TheMetadataOfAFileLargerThanAnyListingGivesItsSize) {
    const std::string commit = hub.commit(repoId);
    // Sizes of 80 MiB and 5,000,000,000 bytes, the second beyond 32 bits, must come back exactly
    // from the announced length. The provider returns false, so a request for the bytes would drop
    // the connection.
    for (const std::int64_t size : {std::int64_t{80} << 20, std::int64_t{5'000'000'000}}) {
        const std::string name = "model-" + std::to_string(size) + ".bin";
        hub.server().on("HEAD", "/owner/model/resolve/main/" + name,
                        [commit, size](const httplib::Request&, httplib::Response& response) {
                            response.set_header("X-Repo-Commit", commit);
                            response.set_header("ETag", "\"" + std::string(64, 'e') + "\"");
                            // The length is announced; asking for the bytes drops the connection.
                            response.set_content_provider(
                                static_cast<std::size_t>(size), "application/octet-stream",
                                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                        });

        const auto metadata = blockingRun(client().getFileMetadata(resolveUrl(name)));

        EXPECT_EQ(metadata.size, size) << name;
        // The quotes around the ETag header value are removed in the metadata.
        EXPECT_EQ(metadata.etag, std::string(64, 'e')) << name;
        EXPECT_EQ(metadata.commitHash, commit) << name;
    }
    EXPECT_EQ(hub.requests("HEAD").size(), 2u);
    EXPECT_TRUE(hub.requests("GET").empty());
}

// The handler redirects every HEAD to itself. The client stops with tooManyRedirects after 11
// HEADs: the first request plus ten followed redirects.
TEST_F(HubRequestTest, ARelativeRedirectLoopIsBounded) {
    hub.server().on("HEAD", "/loop", [](const httplib::Request&, httplib::Response& response) {
        response.status = 307;
        response.set_header("Location", "/loop?again");
    });
    try {
        blockingRun(client().httpHead(hub.endpoint() + "/loop"));
        FAIL() << "a redirect loop ended";
    } catch (const System::Net::TransportError& error) {
        EXPECT_EQ(error.code(), System::Net::TransportError::Code::tooManyRedirects);
    }
    EXPECT_EQ(hub.requests("HEAD").size(), 11u);
}

// A Location without a query replaces the first request's query, so the second HEAD goes to
// /second without q=1.
TEST_F(HubRequestTest, ARelativeRedirectWithoutAQueryDropsTheFirstQuery) {
    hub.server().on("HEAD", "/first", [](const httplib::Request&, httplib::Response& response) {
        response.status = 301;
        response.set_header("Location", "/second");
    });
    hub.server().on("HEAD", "/second",
                    [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    EXPECT_EQ(blockingRun(client().httpHead(hub.endpoint() + "/first?q=1")).status, 200);
    const auto heads = hub.requests("HEAD");
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[1].target, "/second");
}

} // namespace
} // namespace VuzadoDudi::HubTests
