#pragma once

#include "System/Paths/Files.h"
#include "VuzadoDudi/External/Hub/HubApi.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace VuzadoDudi {

// Brings one repository file up to date in the cache: nothing to do when its record names the hub's current
// commit, a new record when the cached bytes are the hub's current version, else a resumable transfer.
struct HubApi::HubFileDownloader {
    using ProgressHandler = std::function<void(double fraction, std::optional<double> bytesPerSecond)>;

    HubApi hub;
    Repo repo;
    std::string revision;
    std::filesystem::path repoDestination;
    std::filesystem::path repoMetadataDestination;
    std::string relativeFilename;
    std::optional<std::string> hubToken;
    std::optional<std::string> endpoint; // the default endpoint when absent
    bool backgroundSession = false;

    // The file's address on the hub: endpoint / [datasets | spaces /] id / resolve / revision / file, the
    // revision as one segment. Throws HubClientError (downloadError) when the endpoint is not an address.
    std::string source() const;
    std::filesystem::path destination() const;
    std::filesystem::path metadataPath() const;
    std::filesystem::path incompletePath(const std::string& etag) const;
    // The file whose lock a download holds, so that downloads of the file by other processes wait for it.
    std::filesystem::path lockPath() const;

    // The partial file, open, to be handed to the transfer: the one there when this download can go on with
    // it (a regular file of one name that this user may read and write), else a new, empty one. Under the
    // cache's lock, anything else there is removed first. Without it (where no lock can be had), another
    // process may be downloading into it: it stays, and EnvironmentError (fileWriteError) names it. Throws
    // std::system_error naming the file when it cannot be replaced or made.
    static System::Paths::RegularFile prepareCacheDestination(const std::filesystem::path& incompleteFile,
                                                              bool underTheLock);

    // The file's local path once it is current. Downloads of one destination take turns, in this process and
    // across the processes that share the cache.
    // Cancelling the awaiting task stops the transfer (the partial file stays for a later resume) and ends
    // with CancellationError.
    System::Concurrency::Task<std::filesystem::path> download(ProgressHandler progressHandler = {}) const;

    // Has `hook` run with the partial file's path each time a download has prepared it, before the transfer
    // takes it: the moment someone else who shares the cache could put something in its place. Nothing runs
    // after it is set to an empty function. For tests, while no download runs.
    static void setAfterPreparingForTesting(std::function<void(const std::filesystem::path&)> hook);

private:
    System::Concurrency::Task<std::filesystem::path> downloadInTurn(ProgressHandler progressHandler,
                                                                    bool underTheLock) const;
};

} // namespace VuzadoDudi
