/*
 * Talks to a model hub over HTTP and keeps its local cache in order. The constructor settles the
 * token, the endpoint and the download folder, and every request then carries them. getFilenames
 * lists a repository with a size-bounded GET and checks each name. getFileMetadata reads a file's
 * commit, etag, size and location from a HEAD that follows only relative redirects. A three-line
 * record per download stores the commit, the etag and the time; a damaged record is logged and
 * removed rather than thrown. All requests share one static HttpClient and one static serial queue
 * for background work.
 */
#include "VuzadoDudi/External/Hub/HubApi.h"

#include "System/Concurrency/SerialQueue.h"
#include "System/Crypto/Sha256.h"
#include "System/Json/BoundedJson.h"
#include "System/Log/Logger.h"
#include "System/Net/HttpClient.h"
#include "System/Net/Url.h"
#include "System/Paths/Files.h"
#include "System/Paths/Paths.h"
#include "VuzadoDudi/FoundationExtensions.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#ifndef PARLINDO_HUB_ENDPOINT
// A build may define PARLINDO_HUB_ENDPOINT; at run time HUB_ENDPOINT overrides either one through
// hubEndpointFromEnv.
#define PARLINDO_HUB_ENDPOINT "https://hub.invalid"
#endif

namespace fs = std::filesystem;
using System::Concurrency::Task;
using System::Net::HttpRequest;
using System::Net::HttpResponse;
using VuzadoDudi::Hub::HubClientError;

namespace VuzadoDudi {

namespace {

const System::Log::Logger& logger() {
    static const System::Log::Logger log{"com.tessarin.Tessarin", "HubApi"};
    return log;
}

// httpHead follows at most this many relative redirects: the request at hop 10 that redirects
// again throws tooManyRedirects, so ten are followed.
constexpr int kMaxHeadRedirects = 10;
const auto kRequestTimeout = System::Concurrency::Duration::seconds(std::int64_t{60});

// Tells an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Only ASCII white space; a multi-byte space such as U+00A0 is kept by trimmed.
bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && isWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isWhiteSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Strict UTF-8 check: rejects stray continuation bytes, truncated sequences, overlong forms,
// surrogates and code points above U+10FFFF. For example, C0 80 decodes to 0, which is below the
// two-byte minimum 0x80, so it is refused.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t minimum = 0;
        std::uint32_t code = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1, minimum = 0x80, code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2, minimum = 0x800, code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3, minimum = 0x10000, code = byte & 0x07;
        } else {
            return false;
        }
        // The sequence's last byte sits at i + extra, so it must be below the size; a lead byte
        // too near the end fails here.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong encodings; the range D800–DFFF holds UTF-16 surrogates,
        // which UTF-8 may not carry.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// "~" and "~/..." name the home folder.
std::optional<fs::path> expandingTilde(const std::string& path) {
    // "~" yields the home folder itself (substr(1) of "~" is empty); "~user" forms are not
    // expanded and pass through as plain paths.
    if (path == "~" || path.starts_with("~/")) {
        try {
            // homeDirectory can throw when no home is known; that becomes nullopt, so the caller
            // skips this source instead of failing.
            return System::Paths::homeDirectory() / path.substr(std::min<std::size_t>(2, path.size()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return fs::path(path);
}

// A token file's text without surrounding white space; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> tokenFromFile(const std::optional<fs::path>& path) {
    if (!path) {
        return std::nullopt;
    }
    try {
        const auto contents = System::Paths::readFile(*path);
        // A missing file and a non-UTF-8 one are treated alike: no token from here, and
        // hubTokenFromEnv moves on to the next source.
        if (!contents || !isValidUtf8(*contents)) {
            return std::nullopt;
        }
        return trimmed(*contents);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A '%' whose next two characters from_chars reads wholly as a base-16 number becomes that one
// byte; any other '%', such as one in the last two positions, is copied as is. "b%20c" gives "b
// c".
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int value = 0;
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            decoded.push_back(static_cast<char>(value));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// The last component of a URL's path, percent-decoded: what a 404 names.
std::string lastPathComponent(const std::string& url) {
    std::string_view path = url;
    if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
        const auto slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    // Trailing slashes are dropped so "/a/b/" still names "b"; a URL with no path at all reports
    // "/".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path.empty() || path == "/") {
        return "/";
    }
    return percentDecoded(path.substr(path.rfind('/') + 1));
}

// Empty segments are dropped: "a//b/" gives ["a", "b"], and "" or "/" gives nothing. The loop runs
// while start <= size so the text after the last slash is taken too.
std::vector<std::string_view> splitOnSlash(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('/', start), text.size());
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// lastSuccess sets the top of the accepted range: 299 for GET, 399 for HEAD, whose 3xx answers
// carry the metadata. 401 and 403 both mean authorization is needed; anything else outside the
// range becomes a bare status error.
void mapStatus(const HttpResponse& response, const std::string& url, int lastSuccess) {
    const int status = response.status;
    if (status >= 200 && status <= lastSuccess) {
        return;
    }
    if (status == 401 || status == 403) {
        throw HubClientError::authorizationRequired();
    }
    if (status == 404) {
        throw HubClientError::fileNotFound(lastPathComponent(url));
    }
    throw HubClientError::httpStatusCode(status);
}

HttpRequest makeRequest(std::string url, const std::optional<std::string>& token) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = kRequestTimeout;
    // Bounds what is held in memory: a listing, and the header lines of every answer. The length a HEAD's
    // answer announces for a file is no body and does not count.
    request.maxResponseSize = HubApi::maxJsonAnswerSize;
    // authorization throws InvalidTokenError for a token with control characters, so building the
    // request fails before anything is sent.
    if (auto value = HubApi::authorization(token)) {
        request.setHeader("Authorization", std::move(*value));
    }
    return request;
}

bool matchesHex(std::string_view text, std::size_t length) {
    // Lower-case digits only: an upper-case hash does not match, so callers must hold the
    // lower-case form.
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

// --- repository types and errors
// ------------------------------------------------------------------------------

std::string_view HubApi::rawValue(RepoType type) {
    // An out-of-range enum value falls through to "models" below rather than yielding an empty
    // string.
    switch (type) {
    case RepoType::models:
        return "models";
    case RepoType::datasets:
        return "datasets";
    case RepoType::spaces:
        return "spaces";
    }
    return "models";
}

std::optional<HubApi::RepoType> HubApi::repoTypeFromRawValue(std::string_view text) {
    // Inverse of rawValue; the match is exact and case-sensitive, so "Models" gives nullopt and
    // decodeRepo throws.
    for (const auto type : {RepoType::models, RepoType::datasets, RepoType::spaces}) {
        if (rawValue(type) == text) {
            return type;
        }
    }
    return std::nullopt;
}

nlohmann::json HubApi::encode(const Repo& repo) {
    return {{"id", repo.id}, {"type", rawValue(repo.type)}};
}

HubApi::Repo HubApi::decodeRepo(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw HubClientError::parse();
    }
    const auto id = json.find("id");
    const auto type = json.find("type");
    // Both fields must be strings; a missing or mistyped one makes the whole repo a parse error
    // rather than a partial value.
    if (id == json.end() || !id->is_string() || type == json.end() || !type->is_string()) {
        throw HubClientError::parse();
    }
    const auto repoType = repoTypeFromRawValue(type->get_ref<const std::string&>());
    if (!repoType) {
        throw HubClientError::parse();
    }
    return Repo{id->get<std::string>(), *repoType};
}

HubApi::SiblingsResponse HubApi::decodeSiblingsResponse(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw HubClientError::parse();
    }
    const auto siblings = json.find("siblings");
    if (siblings == json.end() || !siblings->is_array()) {
        throw HubClientError::parse();
    }
    SiblingsResponse response;
    response.siblings.reserve(siblings->size());
    // One malformed sibling fails the whole listing; nothing partial is returned.
    for (const auto& sibling : *siblings) {
        if (!sibling.is_object()) {
            throw HubClientError::parse();
        }
        const auto name = sibling.find("rfilename");
        if (name == sibling.end() || !name->is_string()) {
            throw HubClientError::parse();
        }
        response.siblings.push_back(Sibling{name->get<std::string>()});
    }
    return response;
}

nlohmann::json HubApi::encode(const SiblingsResponse& response) {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& sibling : response.siblings) {
        siblings.push_back({{"rfilename", sibling.rfilename}});
    }
    return {{"siblings", std::move(siblings)}};
}

// The description joins prefix and message, while message_ keeps the message alone, without the
// kind's prefix.
HubApi::EnvironmentError::EnvironmentError(Kind kind, std::string_view prefix, std::string message)
    : DescribedError(std::string(prefix) + message)
    , kind_(kind)
    , message_(std::move(message)) {}

HubApi::EnvironmentError HubApi::EnvironmentError::invalidMetadataError(std::string message) {
    return EnvironmentError(Kind::invalidMetadataError, "Invalid metadata: ", std::move(message));
}
HubApi::EnvironmentError HubApi::EnvironmentError::offlineModeError(std::string message) {
    return EnvironmentError(Kind::offlineModeError, "Offline mode error: ", std::move(message));
}
HubApi::EnvironmentError HubApi::EnvironmentError::fileIntegrityError(std::string message) {
    return EnvironmentError(Kind::fileIntegrityError, "File integrity check failed: ", std::move(message));
}
HubApi::EnvironmentError HubApi::EnvironmentError::fileWriteError(std::string message) {
    return EnvironmentError(Kind::fileWriteError, "Failed to write file: ", std::move(message));
}

HubApi::InvalidTokenError::InvalidTokenError()
    : DescribedError("The model hub token holds control characters, so it was not sent. Check HUB_TOKEN, "
                     "MODEL_HUB_TOKEN and the token file.") {}

// --- construction
// ---------------------------------------------------------------------------------------------

HubApi::HubApi(std::optional<fs::path> downloadBase, std::optional<std::string> hubToken,
               std::optional<std::string> endpoint, bool useBackgroundSession,
               std::optional<bool> useOfflineMode)
    : hubToken(hubToken ? std::move(hubToken) : hubTokenFromEnv())
    , useBackgroundSession(useBackgroundSession)
    , useOfflineMode(useOfflineMode)
    // One monitor serves every client: a client's own would only watch the same kernel tables again.
    , networkMonitor(NetworkMonitor::shared()) {
    // Only when CI_DISABLE_NETWORK_MONITOR is exactly "1" does it print whether a token was found,
    // never the token itself.
    if (environment("CI_DISABLE_NETWORK_MONITOR") == "1") {
        std::fputs(this->hubToken ? "✅ got token\n" : "🔴 NO TOKEN **\n", stdout);
        std::fflush(stdout);
    }
    // With no base given, downloads land in the documents folder under "modelhub";
    // documentsDirectory may throw, which fails construction.
    if (downloadBase) {
        this->downloadBase = std::move(*downloadBase);
    } else {
        this->downloadBase = System::Paths::documentsDirectory() / "modelhub";
    }
    this->endpoint = endpoint ? std::move(*endpoint) : hubEndpointFromEnv();
    // The monitor is shared, so starting it here affects every client that holds it.
    networkMonitor->startMonitoring();
}

// Sources in order of precedence: HUB_TOKEN, MODEL_HUB_TOKEN, the file named by HUB_TOKEN_PATH,
// "token" inside HUB_HOME, then two fixed files under the home folder. Each value is trimmed, and
// an empty or whitespace-only one falls through to the next source instead of ending the search.
std::optional<std::string> HubApi::hubTokenFromEnv() {
    const auto nonEmpty = [](std::optional<std::string> token) -> std::optional<std::string> {
        if (token) {
            token = trimmed(*token);
        }
        return token && !token->empty() ? token : std::nullopt;
    };
    if (auto token = nonEmpty(environment("HUB_TOKEN"))) {
        return token;
    }
    if (auto token = nonEmpty(environment("MODEL_HUB_TOKEN"))) {
        return token;
    }
    if (const auto path = environment("HUB_TOKEN_PATH")) {
        if (auto token = nonEmpty(tokenFromFile(expandingTilde(*path)))) {
            return token;
        }
    }
    if (const auto home = environment("HUB_HOME")) {
        if (const auto folder = expandingTilde(*home)) {
            if (auto token = nonEmpty(tokenFromFile(*folder / "token"))) {
                return token;
            }
        }
    }
    // homeDirectory is called inside the try, so a missing home only skips these last two sources.
    for (const char* fallback : {".cache/modelhub/token", ".modelhub/token"}) {
        try {
            if (auto token = nonEmpty(tokenFromFile(System::Paths::homeDirectory() / fallback))) {
                return token;
            }
        } catch (const std::exception&) {
            // No home folder: no fallback files either.
        }
    }
    return std::nullopt;
}

std::string HubApi::defaultEndpoint() {
    return PARLINDO_HUB_ENDPOINT;
}

std::string HubApi::hubEndpointFromEnv() {
    return environment("HUB_ENDPOINT").value_or(defaultEndpoint());
}

// relative_path drops any root, so an id of "/org/m" still lands under the base:
// base/models/org/m.
fs::path HubApi::localRepoLocation(const Repo& repo) const {
    return downloadBase / rawValue(repo.type) / fs::path(repo.id).relative_path();
}

fs::path HubApi::metadataLocation(const Repo& repo) const {
    return localRepoLocation(repo) / ".cache" / "modelhub" / "download";
}

// Rejects bytes below 0x20 and DEL; bytes of 0x80 and above pass, so a UTF-8 token is sent
// unchanged. An empty token sends no header at all.
std::optional<std::string> HubApi::authorization(const std::optional<std::string>& token) {
    if (!token || token->empty()) {
        return std::nullopt;
    }
    for (const char c : *token) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            throw InvalidTokenError();
        }
    }
    return "Bearer " + *token;
}

// Function-local statics: built on first use, thread-safely by the language, and shared by every
// HubApi and caller in the process.
System::Net::HttpClient& HubApi::httpClient() {
    static System::Net::HttpClient client;
    return client;
}

System::Concurrency::Executor& HubApi::backgroundExecutor() {
    static System::Concurrency::SerialQueue queue("HubApi.background");
    return queue;
}

// Each segment is encoded on its own so the slashes between them survive; empty segments are
// dropped, so "org//m" gives the same path as "org/m".
std::string HubApi::encodedPath(std::string_view path) {
    std::string encoded;
    for (const auto segment : splitOnSlash(path)) {
        encoded += (encoded.empty() ? "" : "/") + System::Net::percentEncode(segment);
    }
    return encoded;
}

// --- requests
// -------------------------------------------------------------------------------------------------

Task<HttpResponse> HubApi::httpGet(std::string url) const {
    auto request = makeRequest(url, hubToken);
    std::exception_ptr failure;
    try {
        auto response = co_await httpClient().send(std::move(request));
        // A 2xx answer is returned with its body; 401, 403 and 404 become their own HubClientError
        // kinds.
        mapStatus(response, url, 299);
        co_return response;
    } catch (const HubClientError&) {
        throw;
    } catch (const System::Net::TransportError& error) {
        // The size limit comes from makeRequest; shifting by 20 gives whole MiB, so a limit of
        // 8388608 bytes reads as 8.
        if (error.code() == System::Net::TransportError::Code::responseTooLarge) {
            throw HubClientError::downloadError("the hub's answer is larger than " +
                                                std::to_string(maxJsonAnswerSize >> 20) +
                                                " MiB, far more than any listing holds");
        }
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Every failure other than a HubClientError, including a transport error of another kind,
    // reaches the caller as a downloadError carrying its description.
    throw HubClientError::downloadError(System::Log::errorDescription(failure));
}

Task<HttpResponse> HubApi::httpHead(std::string url) const {
    // initial keeps the untouched request so each hop starts again from it and headers never pile
    // up across redirects.
    const auto initial = makeRequest(url, hubToken);
    auto request = initial;
    request.method = "HEAD";
    request.setHeader("Accept-Encoding", "identity");
    // Redirects are handled by hand: an absolute Location stops the loop, so the caller reads that
    // 3xx answer and its linked headers.
    request.followRedirects = false;
    HttpResponse response;
    for (int hop = 0;; ++hop) {
        response = co_await httpClient().send(request);
        const auto location = response.header("Location");
        // A non-3xx status, or a 3xx without Location, is the final answer; mapStatus with 399
        // then lets 3xx through as success.
        if (response.status < 300 || response.status > 399 || !location) {
            break;
        }
        // The hub sends file requests on to another host; that answer, with its linked headers, is what the
        // caller reads. Only a relative redirect (a renamed repository, say) is followed here, and with HEAD.
        const bool hasHost = location->starts_with("//") || System::Net::isAbsoluteURL(*location);
        const auto resolved = hasHost ? std::nullopt : System::Net::resolvingReference(url, *location);
        if (!resolved) {
            break;
        }
        if (hop == kMaxHeadRedirects) {
            throw System::Net::TransportError(System::Net::TransportError::Code::tooManyRedirects,
                                              "more than " + std::to_string(kMaxHeadRedirects) +
                                                  " relative redirects");
        }
        request = initial;
        request.method = "HEAD";
        request.url = *resolved;
        request.setHeader("Accept-Encoding", "identity");
        request.setHeader("Location", *resolved);
        request.followRedirects = false;
    }
    // Errors are reported against the URL first asked for, so a 404 names its last path component.
    mapStatus(response, url, 399);
    co_return response;
}

Task<std::vector<std::string>> HubApi::getFilenames(Repo repo, std::string revision,
                                                    std::vector<std::string> globs) const {
    // Path: endpoint/api/<type>/<encoded id>/revision/<encoded revision>; appendingPath gives
    // nothing when the endpoint is not an absolute URL.
    const auto url = System::Net::appendingPath(endpoint, "api/" + std::string(rawValue(repo.type)) + "/" +
                                                              encodedPath(repo.id) + "/revision/" +
                                                              System::Net::percentEncode(revision));
    if (!url) {
        throw HubClientError::downloadError("the hub address \"" + endpoint + "\" is not an absolute URL");
    }
    const auto response = co_await httpGet(*url);
    auto names = decodeListing(response.body);
    // With no globs the listing comes back exactly as decoded, unfiltered.
    if (globs.empty()) {
        co_return names;
    }
    // Each wanted name once, in the listing's order.
    std::unordered_set<std::string> wanted;
    for (const auto& glob : globs) {
        // A name matched by several globs is inserted once into the set, so overlapping globs add
        // nothing twice.
        for (auto& name : matching(names, glob)) {
            wanted.insert(std::move(name));
        }
    }
    std::vector<std::string> result;
    for (auto& name : orderedSet(names)) {
        if (wanted.contains(name)) {
            result.push_back(std::move(name));
        }
    }
    co_return result;
}

std::vector<std::string> HubApi::decodeListing(std::string_view body) {
    const auto document = System::Json::tryParse(body);
    if (!document) {
        throw HubClientError::parse();
    }
    auto response = decodeSiblingsResponse(*document);
    std::vector<std::string> names;
    names.reserve(response.siblings.size());
    for (auto& sibling : response.siblings) {
        // A single name that would escape the repository folder fails the whole listing before any
        // name is returned.
        checkRelativeName(sibling.rfilename);
        names.push_back(std::move(sibling.rfilename));
    }
    return names;
}

bool HubApi::isSha256(std::string_view text) {
    return matchesHex(text, 64);
}

bool HubApi::isCommitHash(std::string_view text) {
    return matchesHex(text, 40);
}

// Rejects an empty name, an absolute one, any ".." segment and embedded NUL bytes. "a/../b" fails
// while "a/..b" passes, because only whole segments are compared. The message cuts the name at its
// first NUL.
void HubApi::checkRelativeName(std::string_view name) {
    bool climbs = false;
    for (const auto part : splitOnSlash(name)) {
        climbs = climbs || part == "..";
    }
    if (name.empty() || name.front() == '/' || climbs || name.find('\0') != std::string_view::npos) {
        throw HubClientError::parseError("the hub named a file that would be stored outside its repository "
                                         "folder: \"" +
                                         std::string(name.substr(0, name.find('\0'))) + "\"");
    }
}

void HubApi::checkEtag(std::string_view etag, std::string_view filename) {
    // The etag becomes part of a partial file's name, so a slash could point into another folder
    // and a NUL would cut the name short.
    if (etag.find('/') != std::string_view::npos || etag.find('\0') != std::string_view::npos) {
        throw EnvironmentError::invalidMetadataError("the hub's etag for " + std::string(filename) +
                                                     " holds a \"/\", so it cannot name a partial file");
    }
}

// --- configuration files
// ------------------------------------------------------------------------------------

Config HubApi::configuration(const fs::path& file) {
    const auto bytes = System::Paths::readFile(file);
    if (!bytes) {
        // A missing or unreadable file is reported as a system_error with
        // no_such_file_or_directory rather than as a hub error.
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "Couldn't read " + file.string());
    }
    Config parsed;
    try {
        parsed = Config::parseJSON(*bytes);
    } catch (const ConfigError&) {
        // Parse failures are reported with a file URL built from the absolute path, so the message
        // names the file wherever the process runs.
        const std::string url = "file://" + fs::absolute(file).string();
        throw HubClientError::jsonSerialization(url, "JSON Serialization failed for " + url +
                                                         ". Please verify that you have set the HUB_TOKEN "
                                                         "environment variable.");
    }
    // Valid JSON that is not an object, such as an array or a number, is still rejected as a parse
    // error.
    if (parsed.kind() != Config::Kind::dictionary) {
        throw HubClientError::parse();
    }
    return parsed;
}

// --- metadata
// -------------------------------------------------------------------------------------------------

Task<HubApi::FileMetadata> HubApi::getFileMetadata(std::string url) const {
    const auto response = co_await httpHead(url);
    co_return fileMetadata(response, url);
}

std::optional<std::string> HubApi::normalizeEtag(std::optional<std::string> etag) {
    if (!etag) {
        return std::nullopt;
    }
    std::string_view text = *etag;
    // Example: W/"abc" loses the weak marker and then every surrounding quote, giving abc. An etag
    // made only of quotes becomes empty, not nullopt.
    if (text.starts_with("W/")) {
        text.remove_prefix(2);
    }
    while (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '"') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

HubApi::FileMetadata HubApi::fileMetadata(const HttpResponse& response, const std::string& requestedUrl) {
    std::optional<std::string> location;
    // Only a 302 takes its location from the Location header; any other answer uses the response's
    // final URL, and an empty one falls back to the URL asked for.
    if (response.status == 302) {
        location = response.header("Location");
    } else if (!response.url.empty()) {
        location = response.url;
    }
    FileMetadata metadata;
    metadata.commitHash = response.header("X-Repo-Commit");
    // The linked headers describe the file itself when the answer is a redirect; present but empty still
    // wins.
    auto etag = response.header("X-Linked-Etag");
    // The linked etag wins whenever the header exists, even empty, since it describes the file
    // behind a redirect.
    metadata.etag = normalizeEtag(etag ? etag : response.header("ETag"));
    metadata.location = location.value_or(requestedUrl);
    auto sizeText = response.header("X-Linked-Size");
    if (!sizeText) {
        sizeText = response.header("Content-Length");
    }
    const std::string sizeValue = sizeText.value_or("");
    std::string_view digits = sizeValue;
    // from_chars for an unsigned type takes no sign, so the sign is stripped by hand first. A
    // negative value may reach one past the int64 maximum in magnitude, so the int64 minimum still
    // parses.
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('+') || negative) {
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const auto limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    // Text that is empty, non-numeric, has trailing characters or is out of range leaves size
    // unset instead of giving zero.
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() &&
        magnitude <= limit) {
        metadata.size =
            negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    }
    return metadata;
}

HubApi::LocalDownloadFileMetadata HubApi::parseDownloadMetadata(std::string_view text,
                                                                const std::string& filename) {
    // Every newline code point separates, so a carriage return before a line feed leaves an empty line.
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t newline = 0;
        // Also splits on U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9), skipping the rest of
        // their bytes so none land in a line.
        if (byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f') {
            newline = 1;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            newline = 2;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            newline = 3;
        }
        if (newline > 0) {
            lines.emplace_back();
            i += newline - 1;
        } else {
            lines.back().push_back(text[i]);
        }
    }
    // Lines: commit hash, etag, timestamp. Any line after the third, such as the empty one left by
    // a final newline, is ignored.
    if (lines.size() < 3) {
        throw EnvironmentError::invalidMetadataError("Metadata file is missing required fields");
    }
    const std::string timestampText = trimmed(lines[2]);
    double seconds = 0;
    const auto [end, error] =
        std::from_chars(timestampText.data(), timestampText.data() + timestampText.size(), seconds);
    // Beyond a few centuries either way the time cannot be held; such a record is as damaged as a word.
    if (timestampText.empty() || error != std::errc() || end != timestampText.data() + timestampText.size() ||
        !std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) {
        throw EnvironmentError::invalidMetadataError("Invalid timestamp format");
    }
    LocalDownloadFileMetadata record;
    record.commitHash = trimmed(lines[0]);
    record.etag = trimmed(lines[1]);
    record.filename = filename;
    // Every ".metadata" anywhere in the name is removed, not just a suffix: "model.bin.metadata"
    // gives "model.bin".
    for (std::size_t at; (at = record.filename.find(".metadata")) != std::string::npos;) {
        record.filename.erase(at, 9);
    }
    record.timestamp =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
    return record;
}

std::optional<HubApi::LocalDownloadFileMetadata> HubApi::readDownloadMetadata(const fs::path& metadataPath) {
    std::error_code missing;
    // An error from exists is treated as absence; the caller then downloads as if no record
    // existed.
    if (!fs::exists(metadataPath, missing)) {
        return std::nullopt;
    }
    try {
        // Others who share the cache could have put a link to a file of their choosing in the record's place;
        // it is not followed, and is removed below like a damaged record.
        const auto text = System::Paths::readRegularFile(metadataPath);
        if (!text) {
            // A record that readRegularFile returns nothing for is left on disk; only a damaged or
            // unreadable one is removed below.
            return std::nullopt;
        }
        if (!isValidUtf8(*text)) {
            // Thrown so the std::exception handler below logs it and removes the file like any
            // other unreadable record.
            throw std::runtime_error("The file is not UTF-8 text.");
        }
        try {
            return parseDownloadMetadata(*text, metadataPath.filename().string());
        } catch (const EnvironmentError& damaged) {
            logger().error("Invalid metadata file {}: {}. Removing it from disk and continuing.",
                           System::Log::Public(metadataPath.string()),
                           System::Log::Public(damaged.description()));
        }
    } catch (const EnvironmentError&) {
        // An EnvironmentError from reading itself, outside the parse, propagates unchanged instead
        // of causing a removal.
        throw;
    } catch (const std::exception& unreadable) {
        logger().error("Error reading metadata file {}: {}. Removing it from disk and continuing.",
                       System::Log::Public(metadataPath.string()),
                       System::Log::Public(std::string(unreadable.what())));
    }
    std::error_code removal;
    // remove returns false without an error when the file is already gone; only a real removal
    // failure throws.
    if (!fs::remove(metadataPath, removal) && removal) {
        throw EnvironmentError::invalidMetadataError("Could not remove corrupted metadata file: " +
                                                     removal.message());
    }
    return std::nullopt;
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const fs::path& metadataPath) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char buffer[64];
    // Fixed notation keeps the number plain so parseDownloadMetadata's from_chars reads it back;
    // should to_chars fail, the string is empty and only ".0" remains.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, now, std::chars_format::fixed);
    std::string seconds(buffer, error == std::errc() ? end : buffer);
    if (seconds.find('.') == std::string::npos) {
        seconds += ".0";
    }
    // The three lines match the order that parseDownloadMetadata reads; the final newline only
    // adds an empty fourth line.
    const std::string text = commitHash + "\n" + etag + "\n" + seconds + "\n";
    try {
        fs::create_directories(metadataPath.parent_path());
        // Written atomically, so a reader sees either the old record or the new one, never half of
        // one.
        System::Paths::writeFileAtomically(metadataPath, text, 0666, System::Paths::Umask::applied);
    } catch (const std::exception& failure) {
        throw EnvironmentError::fileWriteError("Failed to write metadata to " + metadataPath.string() + ": " +
                                               failure.what());
    }
}

System::Paths::RegularFile HubApi::openCachedFile(const fs::path& file) {
    // Links are followed here, unlike for the metadata record, so a cached file may be a link to
    // the real one.
    System::Paths::OpenAttempt opened(file, O_RDONLY, 0, System::Paths::Links::followed);
    if (!opened.isOpen()) {
        // Only ENOENT counts as not found, reported under the bare filename; any other open error
        // is wrapped as a file-system error.
        if (opened.error() == ENOENT) {
            throw HubClientError::fileNotFound(file.filename().string());
        }
        throw HubClientError::fileSystemError(std::make_exception_ptr(opened.failure("Couldn't read")));
    }
    return std::move(opened).take("Couldn't read");
}

std::string HubApi::computeFileHash(const fs::path& file) {
    return computeFileHash(openCachedFile(file));
}

std::string HubApi::computeFileHash(const System::Paths::RegularFile& file) {
    System::Crypto::Sha256 hash;
    std::string buffer(1 << 20, '\0');
    // pread at an explicit offset leaves the descriptor's file position untouched, so hashing does
    // not disturb other users of the same descriptor.
    for (off_t offset = 0;;) {
        const ssize_t count = pread(file.fd(), buffer.data(), buffer.size(), offset);
        // An interrupted read is retried at the same offset; nothing is lost or counted twice.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // A hash of part of the file would pass for the hash of a file that is not there.
            throw HubClientError::fileSystemError(std::make_exception_ptr(
                std::system_error(errno, std::generic_category(), "Couldn't read " + file.path().string())));
        }
        // A zero-byte read marks the end of the file; an empty file yields the digest of empty
        // input.
        if (count == 0) {
            break;
        }
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        offset += count;
    }
    // Returned as hex text so it can be compared directly with an expected digest string.
    return System::Crypto::Sha256::hex(hash.finish());
}

} // namespace VuzadoDudi
