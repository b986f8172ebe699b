/*
 * Reads and writes the safetensors weight format: an 8-byte little-endian header length, a JSON
 * header that maps each tensor name to its dtype, shape and byte offsets, then the raw tensor
 * data. open maps a file read-only and fromBytes copies a buffer. Both hand a shared Storage to
 * parse, which checks every header entry against the data region before building a SafeTensors
 * that keeps the storage alive next to a span over its data. floats and halves look tensors up by
 * name and copy or convert their bytes on each call. SafeTensorsWriter encodes entries in add, and
 * serialized lays them out 8-byte aligned behind a space-padded header, which write stores through
 * a temporary file and a rename.
 */
#include "System/ML/SafeTensors.h"

#include "System/Json/BoundedJson.h"
#include "System/ML/Half.h"
#include "System/Paths/Files.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace System::ML {

namespace {

using Json = nlohmann::json;

// Real headers are a few hundred bytes per tensor; a length beyond this is damage, not a header.
constexpr std::uint64_t kMaxHeaderBytes = 64u << 20;

// Element width in bytes: 4 for F32 and 2 for any other value, which covers F16 and BF16.
std::size_t dtypeSize(SafeTensorsDType dtype) {
    return dtype == SafeTensorsDType::F32 ? 4 : 2;
}

// Compares the header's text against dtypeName of each supported kind, so any other name, such as
// "I64", gives nullopt and parse reports it as unsupported.
std::optional<SafeTensorsDType> dtypeFromName(const std::string& name) {
    for (auto dtype : {SafeTensorsDType::F32, SafeTensorsDType::F16, SafeTensorsDType::BF16}) {
        if (dtypeName(dtype) == name) {
            return dtype;
        }
    }
    return std::nullopt;
}

// Used only in error messages: {2, 3} becomes "[2, 3]" and an empty shape becomes "[]".
std::string shapeText(const std::vector<int>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

// Keeps the float's top 16 bits. A NaN gets bit 0x40 set so that a payload held only in the low
// half cannot truncate to the infinity pattern. Otherwise 0x7FFF plus the kept low bit rounds:
// 0x3F808000 becomes 0x3F80 (tie, even), while 0x3F818000 becomes 0x3F82. Infinity 0x7F800000
// stays 0x7F80.
std::uint16_t bfloat16Bits(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) {
        return std::uint16_t((bits >> 16) | 0x40); // keep a NaN a NaN
    }
    // Round to nearest, ties to even.
    return std::uint16_t((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

} // namespace

// These strings are the header's dtype values; "?" is reached only for a value outside the three
// enumerators, and dtypeFromName never matches it.
std::string_view dtypeName(SafeTensorsDType dtype) {
    switch (dtype) {
    case SafeTensorsDType::F32:
        return "F32";
    case SafeTensorsDType::F16:
        return "F16";
    case SafeTensorsDType::BF16:
        return "BF16";
    }
    return "?";
}

// Holds the bytes a SafeTensors reads: either a read-only private mapping, unmapped with the same
// size in the destructor, or a copied vector in owned. bytes points into whichever one is used.
// Copying is deleted so that no second Storage can unmap the same mapping.
struct SafeTensors::Storage {
    const std::byte* bytes = nullptr;
    std::size_t size = 0;
    void* mapping = nullptr;
    std::vector<std::byte> owned;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        if (mapping) {
            munmap(mapping, size);
        }
    }
};

// data_ is a span into storage_, so keeping the shared_ptr here keeps every tensor's bytes valid
// for this object's lifetime.
SafeTensors::SafeTensors(std::shared_ptr<const Storage> storage, std::span<const std::byte> data,
                         std::map<std::string, SafeTensorInfo> tensors,
                         std::map<std::string, std::string> metadata)
    : storage_(std::move(storage))
    , data_(data)
    , tensors_(std::move(tensors))
    , metadata_(std::move(metadata)) {}

// A zero-length file skips mmap, which rejects a zero length, so bytes stays null with size 0 and
// parse rejects it as too short. The mapping is not tied to the open descriptor, so it outlives
// the file object created here.
SafeTensors SafeTensors::open(const std::filesystem::path& path) {
    const std::string origin = "The weights file \"" + path.string() + "\"";
    // A FIFO in a model folder would make a blocking open wait for a writer forever.
    const System::Paths::OpenAttempt opened(path, O_RDONLY, 0, System::Paths::Links::followed);
    if (opened.isIrregular()) {
        throw SafeTensorsError(origin + " is not a regular file.");
    }
    if (!opened.isOpen()) {
        throw SafeTensorsError(origin + " cannot be opened: " + std::strerror(opened.error()) + ".");
    }
    const int descriptor = opened.file().fd();
    struct stat info {};
    if (fstat(descriptor, &info) != 0) {
        throw SafeTensorsError(origin + " cannot be opened: " + std::strerror(errno) + ".");
    }
    auto storage = std::make_shared<Storage>();
    storage->size = std::size_t(info.st_size);
    if (storage->size > 0) {
        void* mapping = mmap(nullptr, storage->size, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapping == MAP_FAILED) {
            throw SafeTensorsError(origin + " cannot be mapped: " + std::strerror(errno) + ".");
        }
        storage->mapping = mapping;
        storage->bytes = static_cast<const std::byte*>(mapping);
    }
    return parse(std::move(storage), origin);
}

// The caller's bytes are copied into owned, so the result does not depend on the span staying
// alive.
SafeTensors SafeTensors::fromBytes(std::span<const std::byte> bytes) {
    auto storage = std::make_shared<Storage>();
    storage->owned.assign(bytes.begin(), bytes.end());
    storage->bytes = storage->owned.data();
    storage->size = storage->owned.size();
    return parse(std::move(storage), "The weights");
}

SafeTensors SafeTensors::parse(std::shared_ptr<const Storage> storage, const std::string& origin) {
    auto fail = [&](const std::string& problem) { return SafeTensorsError(origin + " " + problem + "."); };
    if (storage->size < 8) {
        throw fail("is too short to hold a header");
    }
    std::uint64_t headerLength = 0;
    // Little-endian: byte 7 is the most significant, so a prefix 10 01 00 00 00 00 00 00 gives
    // 0x110 = 272.
    for (int i = 7; i >= 0; --i) {
        headerLength = (headerLength << 8) | std::uint64_t(storage->bytes[i]);
    }
    // size is at least 8 here, so the subtraction cannot wrap; a 100-byte file allows at most a
    // 92-byte header.
    if (headerLength > storage->size - 8 || headerLength > kMaxHeaderBytes) {
        throw fail("has a header length of " + std::to_string(headerLength) +
                   " bytes, past the end of the file");
    }
    // Tensor offsets count from the first byte after the header, not from the start of the file.
    const std::span<const std::byte> data(storage->bytes + 8 + headerLength,
                                          storage->size - 8 - headerLength);

    Json header;
    try {
        // The view points straight into the stored bytes; JSON errors are rethrown as
        // SafeTensorsError with the same origin.
        header = System::Json::parse(
            std::string_view(reinterpret_cast<const char*>(storage->bytes + 8), std::size_t(headerLength)));
    } catch (const System::Json::JsonError& error) {
        throw fail("has a header that is not JSON: " + error.description());
    }
    if (!header.is_object()) {
        throw fail("has a header that is not a JSON object");
    }

    std::map<std::string, SafeTensorInfo> tensors;
    std::map<std::string, std::string> metadata;
    for (const auto& [name, entry] : header.items()) {
        // The one reserved key; each of its values must be text, and it describes no tensor.
        if (name == "__metadata__") {
            if (!entry.is_object()) {
                throw fail("has metadata that is not an object");
            }
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_string()) {
                    throw fail("has the metadata \"" + key + "\" that is not text");
                }
                metadata[key] = value.get<std::string>();
            }
            continue;
        }
        const std::string tensor = "the tensor \"" + name + "\"";
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
            !entry.contains("data_offsets")) {
            throw fail("describes " + tensor + " without dtype, shape and data_offsets");
        }
        SafeTensorInfo info;
        const auto dtype =
            entry["dtype"].is_string() ? dtypeFromName(entry["dtype"].get<std::string>()) : std::nullopt;
        if (!dtype) {
            throw fail("gives " + tensor + " the dtype " + entry["dtype"].dump() +
                       ", which this runtime does not read (F32, F16 and BF16 only)");
        }
        info.dtype = *dtype;
        if (!entry["shape"].is_array()) {
            throw fail("gives " + tensor + " a shape that is not a list");
        }
        // Starts at the element width and multiplies in each dimension, checking for overflow: F16
        // [3, 4] needs 2 * 3 * 4 = 24 bytes. An empty shape keeps the element width (one value),
        // and any zero dimension gives 0.
        std::size_t bytes = dtypeSize(info.dtype);
        for (const Json& dimension : entry["shape"]) {
            // Unsigned-only rejects negatives and fractions; the INT32_MAX cap lets the next line
            // read the value as int without narrowing.
            if (!dimension.is_number_unsigned() ||
                dimension.get<std::uint64_t>() > std::uint64_t(INT32_MAX)) {
                throw fail("gives " + tensor + " a dimension that is not a count");
            }
            info.shape.push_back(dimension.get<int>());
            if (__builtin_mul_overflow(bytes, std::size_t(info.shape.back()), &bytes)) {
                throw fail("gives " + tensor + " a shape too large for any file");
            }
        }
        const Json& offsets = entry["data_offsets"];
        if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
            !offsets[1].is_number_unsigned()) {
            throw fail("gives " + tensor + " data_offsets that are not two counts");
        }
        const auto begin = offsets[0].get<std::uint64_t>();
        const auto end = offsets[1].get<std::uint64_t>();
        // Offsets must lie within the data region: a tensor at 0 to 24 needs at least 24 data
        // bytes.
        if (begin > end || end > data.size()) {
            throw fail("places " + tensor + " at bytes " + std::to_string(begin) + " to " +
                       std::to_string(end) + ", outside the " + std::to_string(data.size()) +
                       " bytes of data");
        }
        // The exact match lets floats and halves take the element count from the offsets alone.
        if (end - begin != bytes) {
            throw fail("gives " + tensor + " " + std::to_string(end - begin) + " bytes, but its shape " +
                       shapeText(info.shape) + " of " + std::string(dtypeName(info.dtype)) + " needs " +
                       std::to_string(bytes));
        }
        // end is at most data.size(), so both offsets fit in size_t.
        info.begin = std::size_t(begin);
        info.end = std::size_t(end);
        tensors.emplace(name, std::move(info));
    }
    return SafeTensors(std::move(storage), data, std::move(tensors), std::move(metadata));
}

// F32 is copied with memcpy because a tensor's offset need not be 4-aligned. F16 goes through
// Half, and BF16 moves its 16 bits into the high half of a float, which reverses the truncation in
// bfloat16Bits. A count of zero skips the copy.
std::vector<float> SafeTensors::floats(const std::string& name) const {
    auto found = tensors_.find(name);
    if (found == tensors_.end()) {
        throw SafeTensorsError("The weights hold no tensor \"" + name + "\".");
    }
    const SafeTensorInfo& info = found->second;
    const std::byte* bytes = data_.data() + info.begin;
    const std::size_t count = (info.end - info.begin) / dtypeSize(info.dtype);
    std::vector<float> values(count);
    if (info.dtype == SafeTensorsDType::F32) {
        if (count) {
            std::memcpy(values.data(), bytes, count * 4);
        }
        return values;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t bits;
        std::memcpy(&bits, bytes + 2 * i, 2);
        values[i] = info.dtype == SafeTensorsDType::F16 ? float(Half::fromBitPattern(bits))
                                                        : std::bit_cast<float>(std::uint32_t(bits) << 16);
    }
    return values;
}

// The shape is checked only for a tensor that exists; a missing name falls through to floats,
// which reports it.
std::vector<float> SafeTensors::floats(const std::string& name, const std::vector<int>& shape) const {
    auto found = tensors_.find(name);
    if (found != tensors_.end() && found->second.shape != shape) {
        throw SafeTensorsError("The weights give the tensor \"" + name + "\" the shape " +
                               shapeText(found->second.shape) + ", not " + shapeText(shape) + ".");
    }
    return floats(name);
}

// Accepts only F16 with the exact shape; the 2-byte patterns are copied into the result
// unconverted.
std::vector<Half> SafeTensors::halves(const std::string& name, const std::vector<int>& shape) const {
    auto found = tensors_.find(name);
    if (found == tensors_.end()) {
        throw SafeTensorsError("The weights hold no tensor \"" + name + "\".");
    }
    const SafeTensorInfo& info = found->second;
    if (info.shape != shape) {
        throw SafeTensorsError("The weights give the tensor \"" + name + "\" the shape " +
                               shapeText(info.shape) + ", not " + shapeText(shape) + ".");
    }
    if (info.dtype != SafeTensorsDType::F16) {
        throw SafeTensorsError("The weights hold the tensor \"" + name + "\" as " +
                               std::string(dtypeName(info.dtype)) + ", not F16.");
    }
    std::vector<Half> values((info.end - info.begin) / 2);
    if (!values.empty()) {
        std::memcpy(values.data(), data_.data() + info.begin, values.size() * 2);
    }
    return values;
}

// A negative dimension counts as 0 and an empty shape as one value: [2, 3] needs 6 values, and
// [-1, 4] needs none.
void SafeTensorsWriter::add(const std::string& name, const std::vector<int>& shape,
                            std::span<const float> values, SafeTensorsDType dtype) {
    std::size_t count = 1;
    for (int dimension : shape) {
        count *= std::size_t(std::max(dimension, 0));
    }
    if (count != values.size()) {
        throw SafeTensorsError("The tensor \"" + name + "\" of shape " + shapeText(shape) + " needs " +
                               std::to_string(count) + " values, not " + std::to_string(values.size()) + ".");
    }
    // "__metadata__" would collide with the header's reserved key, and a repeated name would
    // overwrite a header entry.
    if (name == "__metadata__" || entries_.contains(name)) {
        throw SafeTensorsError("The tensor name \"" + name + "\" is taken.");
    }
    // Values are encoded now, at 4 or 2 bytes each, so serialized only copies bytes.
    Entry entry{dtype, shape, std::vector<std::byte>(count * dtypeSize(dtype))};
    for (std::size_t i = 0; i < count; ++i) {
        if (dtype == SafeTensorsDType::F32) {
            std::memcpy(entry.bytes.data() + 4 * i, &values[i], 4);
            continue;
        }
        const std::uint16_t bits =
            dtype == SafeTensorsDType::F16 ? Half(values[i]).bitPattern() : bfloat16Bits(values[i]);
        std::memcpy(entry.bytes.data() + 2 * i, &bits, 2);
    }
    entries_.emplace(name, std::move(entry));
}

// Each entry starts at the next multiple of 8: a 6-byte entry takes 0 to 6, and an 8-byte one
// after it takes 8 to 16. The second loop over the unchanged entries_ visits names in the same
// order, so starts[index] matches each entry.
std::vector<std::byte> SafeTensorsWriter::serialized() const {
    Json header = Json::object();
    if (!metadata_.empty()) {
        header["__metadata__"] = metadata_;
    }
    std::size_t offset = 0;
    std::vector<std::size_t> starts;
    for (const auto& [name, entry] : entries_) {
        offset = (offset + 7) / 8 * 8;
        starts.push_back(offset);
        header[name] = {{"dtype", std::string(dtypeName(entry.dtype))},
                        {"shape", entry.shape},
                        {"data_offsets", {offset, offset + entry.bytes.size()}}};
        offset += entry.bytes.size();
    }
    std::string text = header.dump();
    // For example, a 37-byte header gets 3 spaces, giving 40; spaces stay valid JSON whitespace.
    text.append((8 - text.size() % 8) % 8, ' '); // the data starts 8-aligned
    // Value-initialised, so the alignment gaps between entries stay zero bytes.
    std::vector<std::byte> file(8 + text.size() + offset);
    std::uint64_t length = text.size();
    // Little-endian, the order parse reads it back in.
    for (int i = 0; i < 8; ++i) {
        file[std::size_t(i)] = std::byte((length >> (8 * i)) & 0xFF);
    }
    std::memcpy(file.data() + 8, text.data(), text.size());
    std::size_t index = 0;
    for (const auto& [name, entry] : entries_) {
        // Empty tensors are skipped, so memcpy never receives an empty vector's data pointer.
        if (!entry.bytes.empty()) {
            std::memcpy(file.data() + 8 + text.size() + starts[index], entry.bytes.data(),
                        entry.bytes.size());
        }
        ++index;
    }
    return file;
}

// The temporary sits beside the target and carries the process id, so readers see either the old
// file or the whole new one after the rename. A failed write removes the temporary before
// throwing, and a failed rename throws filesystem_error.
void SafeTensorsWriter::write(const std::filesystem::path& path) const {
    const auto bytes = serialized();
    const auto temporary = path.string() + ".partial-" + std::to_string(getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!file.flush()) {
            std::filesystem::remove(temporary);
            throw SafeTensorsError("The weights file \"" + path.string() + "\" cannot be written.");
        }
    }
    std::filesystem::rename(temporary, path);
}

} // namespace System::ML
