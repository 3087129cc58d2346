/*
 * Walks a serialized parameter record from front to back and builds the decoded envelope from it.
 * The readers share one RecordReader cursor, so fields have to be read in their stored order, and
 * the first error is handed up through the callers. The envelope reader takes the metadata and
 * then the item, whose parameters come down to texts, byte blocks, shapes and variable-length
 * integers. During that walk large payloads are only queued, and run_pending_copies fills their
 * buffers at the end, or earlier when a payload has to be converted. The source bytes must stay in
 * place until then.
 */
#include "core/src/record/record_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>

namespace vashtralen {

namespace {

// Payloads of at least this many bytes are copied in the parallel pass of read_record_envelope.
constexpr std::size_t kDeferredCopy = std::size_t{64} << 10;

// Goes from the last byte down, so the first byte ends up lowest: 2c 01 gives 0x012c, which is
// 300.
std::uint64_t read_le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// A first byte below 251 is the value itself; 251, 252 and 253 announce a little-endian value of
// 2, 4 or 8 bytes. The bytes 251, 44, 1 therefore read as 300. On an error the cursor has not
// moved. A small value in a long form is accepted.
RecordResult<std::uint64_t> read_var_int_of(RecordReader& r, unsigned width) {
    if (r.left() == 0) return std::unexpected(RecordReadError::truncated(1));
    const std::uint8_t b = r.peek();
    if (b == 254 || b == 255 || (b == 253 && width == 32))
        return std::unexpected(RecordReadError{RecordReadError::BadIntegerMarker{width, b}});
    if (b < 251) {
        r.advance(1);
        return b;
    }
    const std::size_t payload = b == 251 ? 2 : b == 252 ? 4 : 8;
    const std::size_t need = payload + 1;
    // Reports how many bytes are lacking: marker 253 needs 9 bytes in all, so with 3 left the
    // error says 6.
    if (r.left() < need) return std::unexpected(RecordReadError::truncated(need - r.left()));
    const std::uint64_t v = read_le(r.next() + 1, static_cast<int>(payload));
    r.advance(need);
    return v;
}

RecordReadError invalid_value(std::uint64_t index, std::uint32_t bound) {
    return RecordReadError::message("invalid value: integer `" + std::to_string(index) +
                                    "`, expected variant index 0 <= i < " + std::to_string(bound));
}

// A VarInt32 enumeration index below bound.
RecordResult<std::uint32_t> read_index(RecordReader& r, std::uint32_t bound) {
    auto v = read_var_int32(r);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v >= bound) return std::unexpected(invalid_value(*v, bound));
    return *v;
}

// Unlike a VarInt, this takes values from 251 to 255 as they are.
RecordResult<std::uint8_t> read_raw_byte(RecordReader& r) {
    if (r.left() == 0) return std::unexpected(RecordReadError::truncated(1));
    const std::uint8_t b = r.peek();
    r.advance(1);
    return b;
}

constexpr const char* kPayloadHint =
    "The data format of stored tensors changed in an earlier version of the tensor library.\n"
    "A record saved by an older version has to be loaded once with the library's backward "
    "compatibility option enabled and saved again in the new format.";

} // namespace

RecordResult<std::uint64_t> read_var_int(RecordReader& r) {
    return read_var_int_of(r, 64);
}

RecordResult<std::uint32_t> read_var_int32(RecordReader& r) {
    auto v = read_var_int_of(r, 32);
    if (!v) return std::unexpected(std::move(v.error()));
    // 253 is refused above, so at most four value bytes were read.
    return static_cast<std::uint32_t>(*v);
}

// Reads a length and that many bytes. With deferred copies on, a returned buffer of kDeferredCopy
// bytes or more is still unset, and nobody may read it before run_pending_copies has run.
RecordResult<std::unique_ptr<AlignedBuffer>> read_record_bytes(RecordReader& r) {
    auto n = read_var_int(r);
    if (!n) return std::unexpected(std::move(n.error()));
    // Nothing is allocated on the strength of the length before it is known to be there.
    if (*n > r.left()) return std::unexpected(RecordReadError::truncated(*n - r.left()));
    const auto size = static_cast<std::size_t>(*n);
    auto buffer = std::make_unique<AlignedBuffer>(size, AlignedBuffer::Uninitialised{});
    // The queue keeps raw pointers into the new buffer and the source. Moving the unique_ptr
    // leaves them valid, but the buffer has to live until the queue is run or dropped.
    if (r.deferred_copies() && size >= kDeferredCopy)
        r.deferred_copies()->push_back({buffer->data(), r.next(), size});
    else if (size != 0)
        std::memcpy(buffer->data(), r.next(), size);
    // The cursor passes the bytes even if their copy is still queued, so the walk goes on at the
    // next field.
    r.advance(size);
    return buffer;
}

// Splits the work by bytes and not by payload, so one very large payload is still shared between
// the threads.
void run_pending_copies(std::vector<RecordReader::PendingCopy>& queue) {
    std::size_t total = 0;
    for (const auto& c : queue)
        total += c.size;
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // Thread t copies the bytes [t * total / threads, (t + 1) * total / threads) of the queue
    // taken as one run.
    auto part = [&](std::size_t t) {
        // Neighbouring parts use the same formula for their common bound, so rounding leaves no
        // gap or overlap. With 100 bytes and 8 threads, part 1 is [12, 25) and part 2 starts at
        // 25.
        const std::size_t begin = total * t / threads;
        const std::size_t end = total * (t + 1) / threads;
        std::size_t at = 0;
        for (const auto& c : queue) {
            // Cuts the part down to this payload, which covers [at, at + c.size) of the run. For
            // the part [12, 25) and payloads of 10 and 30 bytes, the first is skipped and the
            // second gives 13 bytes from its offset 2.
            const std::size_t lo = std::max(begin, at);
            const std::size_t hi = std::min(end, at + c.size);
            if (lo < hi) std::memcpy(c.dst + (lo - at), c.src + (lo - at), hi - lo);
            at += c.size;
            if (at >= end) break;
        }
    };
    // Below 16 MiB the calling thread does all parts in turn, with the same result and no threads
    // started.
    if (threads == 1 || total < (std::size_t{16} << 20)) {
        part(0);
        for (std::size_t t = 1; t < threads; ++t)
            part(t);
    } else {
        // The workers' copies of part refer to the queue and to locals of this function, so they
        // must be joined before the queue is cleared or the function returns.
        std::vector<std::thread> workers;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(part, t);
        part(0);
        for (auto& w : workers)
            w.join();
    }
    // The queue can be run several times in one walk. An entry left here would be copied again,
    // perhaps into a buffer that a conversion has since replaced.
    queue.clear();
}

// Finds the first bad sequence. valid_up_to is the offset where that sequence starts, not the
// offset of the byte that broke it.
std::optional<RecordReadError::BadUtf8> check_utf8(std::span<const std::uint8_t> s) {
    const std::size_t n = s.size();
    auto cont = [](std::uint8_t c) { return (c & 0xc0u) == 0x80u; };
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        using E = RecordReadError::BadUtf8;
        // c0 and c1 are left out because they could only start overlong forms of ASCII characters.
        if (b >= 0xc2 && b <= 0xdf) {
            if (i + 1 >= n) return E{i, std::nullopt};
            if (!cont(s[i + 1])) return E{i, 1};
            i += 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            if (i + 1 >= n) return E{i, std::nullopt};
            const std::uint8_t c = s[i + 1];
            // After e0 a lower second byte would be an overlong form; after ed a higher one would
            // be a surrogate. So ed a0 80 is refused with error_len 1.
            const bool ok = b == 0xe0   ? (c >= 0xa0 && c <= 0xbf)
                            : b == 0xed ? (c >= 0x80 && c <= 0x9f)
                                        : cont(c);
            if (!ok) return E{i, 1};
            // The text ends after a good beginning: e2 82 alone gives valid_up_to 0 and no
            // error_len.
            if (i + 2 >= n) return E{i, std::nullopt};
            if (!cont(s[i + 2])) return E{i, 2};
            i += 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            if (i + 1 >= n) return E{i, std::nullopt};
            const std::uint8_t c = s[i + 1];
            // After f0 a lower second byte would be an overlong form; after f4 a higher one would
            // pass U+10FFFF.
            const bool ok = b == 0xf0   ? (c >= 0x90 && c <= 0xbf)
                            : b == 0xf4 ? (c >= 0x80 && c <= 0x8f)
                                        : cont(c);
            if (!ok) return E{i, 1};
            if (i + 2 >= n) return E{i, std::nullopt};
            if (!cont(s[i + 2])) return E{i, 2};
            if (i + 3 >= n) return E{i, std::nullopt};
            if (!cont(s[i + 3])) return E{i, 3};
            i += 4;
        } else {
            // Left over are a continuation byte with no lead, c0, c1, and f5 to ff.
            return E{i, 1};
        }
    }
    return std::nullopt;
}

// The length counts bytes, not characters. A text that fails the check leaves the cursor after the
// length, at the first text byte.
RecordResult<std::string> read_record_text(RecordReader& r) {
    auto n = read_var_int(r);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > r.left()) return std::unexpected(RecordReadError::truncated(*n - r.left()));
    const auto size = static_cast<std::size_t>(*n);
    std::span<const std::uint8_t> bytes(r.next(), size);
    if (auto bad = check_utf8(bytes)) return std::unexpected(RecordReadError{*bad});
    std::string text(reinterpret_cast<const char*>(bytes.data()), size);
    r.advance(size);
    return text;
}

RecordResult<std::vector<std::uint64_t>> read_shape(RecordReader& r, std::uint64_t count) {
    std::vector<std::uint64_t> shape;
    // The count comes from the input unchecked, so the reservation is capped at 131072 entries, or
    // 1 MiB. A larger true count still works, as the vector grows; a false one runs into the end
    // of the input, since each dimension takes at least one byte.
    shape.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 131072)));
    for (std::uint64_t i = 0; i < count; ++i) {
        auto d = read_var_int(r);
        if (!d) return std::unexpected(std::move(d.error()));
        shape.push_back(*d);
    }
    return shape;
}

// Reads value, param, store, level and mode in that order. read_index refuses an index at or above
// its bound before it is cast to the enumeration.
RecordResult<QuantizationScheme> read_quantization_scheme(RecordReader& r) {
    QuantizationScheme q;
    auto value = read_index(r, 9);
    if (!value) return std::unexpected(std::move(value.error()));
    q.value = static_cast<QuantizationScheme::Value>(*value);
    auto param = read_index(r, 5);
    if (!param) return std::unexpected(std::move(param.error()));
    q.param = static_cast<QuantizationScheme::Param>(*param);
    auto store = read_index(r, 2);
    if (!store) return std::unexpected(std::move(store.error()));
    q.store = static_cast<QuantizationScheme::Store>(*store);
    auto level = read_index(r, 2);
    if (!level) return std::unexpected(std::move(level.error()));
    // Only level 1 is followed by data: the raw storage bytes and then the length byte. Level 0
    // leaves q.level at its defaults.
    if (*level == 1) {
        q.level.per_block = true;
        for (auto& dim : q.level.storage) {
            auto b = read_raw_byte(r);
            if (!b) return std::unexpected(std::move(b.error()));
            dim = *b;
        }
        auto len = read_raw_byte(r);
        if (!len) return std::unexpected(std::move(len.error()));
        q.level.len = *len;
    }
    // With a bound of 1 only index 0 passes, so the mode needs no cast.
    auto mode = read_index(r, 1);
    if (!mode) return std::unexpected(std::move(mode.error()));
    q.mode = QuantizationScheme::Mode::Symmetric;
    return q;
}

RecordResult<std::pair<ElementType, std::optional<QuantizationScheme>>>
read_element_type(RecordReader& r) {
    auto tag = read_index(r, kElementTypeCount);
    if (!tag) return std::unexpected(std::move(tag.error()));
    const auto type = static_cast<ElementType>(*tag);
    std::optional<QuantizationScheme> scheme;
    // A scheme is stored only behind this tag; reading one for another type would eat the bytes of
    // the next field.
    if (type == ElementType::QuantizedFloat) {
        auto q = read_quantization_scheme(r);
        if (!q) return std::unexpected(std::move(q.error()));
        scheme = *q;
    }
    return std::pair{type, scheme};
}

// The stored order is bytes, number of dimensions, dimensions, element type. As the type comes
// last, it is not yet known when the bytes are read or queued whether they need converting.
RecordResult<TensorPayload> read_tensor_payload(RecordReader& r) {
    TensorPayload p;
    auto bytes = read_record_bytes(r);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    p.bytes = std::move(*bytes);
    auto count = read_var_int(r);
    if (!count) return std::unexpected(std::move(count.error()));
    auto shape = read_shape(r, *count);
    if (!shape) return std::unexpected(std::move(shape.error()));
    p.shape = std::move(*shape);
    auto dtype = read_element_type(r);
    if (!dtype) return std::unexpected(std::move(dtype.error()));
    p.dtype = dtype->first;
    p.scheme = dtype->second;
    return p;
}

// An error while reading the payload is turned into a Message with the hint added, so callers can
// no longer test for its first kind, such as TruncatedInput. An error of the conversion is passed
// on without the hint.
RecordResult<TensorPayload> read_float32_payload(RecordReader& r) {
    auto p = read_tensor_payload(r);
    if (!p)
        return std::unexpected(
            RecordReadError::message(p.error().describe() + "\n\n" + kPayloadHint));
    // A payload to convert needs its bytes now.
    const bool converted = p->dtype != ElementType::Float32 &&
                           p->dtype != ElementType::RelaxedFloat32 &&
                           p->dtype != ElementType::QuantizedFloat;
    // This runs the whole queue, earlier payloads included, and leaves it empty for the ones that
    // follow.
    if (converted && r.deferred_copies()) run_pending_copies(*r.deferred_copies());
    return convert_payload_to_float32(std::move(*p));
}

RecordResult<ParamEntry> read_param_entry(RecordReader& r) {
    auto id = read_record_text(r);
    if (!id) return std::unexpected(std::move(id.error()));
    auto tensor = read_float32_payload(r);
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    return ParamEntry{std::move(*id), std::move(*tensor)};
}

// Skips one byte without looking at its value. At the end of the input it does nothing, so an
// absent constant is no error.
void read_constant_item(RecordReader& r) {
    if (r.left() > 0) r.advance(1);
}

RecordResult<ConvLayerRecord> read_conv_layer_record(RecordReader& r) {
    auto weight = read_param_entry(r);
    if (!weight) return std::unexpected(std::move(weight.error()));
    ConvLayerRecord layer{std::move(*weight), std::nullopt};
    auto tag = read_raw_byte(r);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The option tag is a raw byte: 1 is followed by a bias entry, 0 by nothing, and any other
    // value is refused.
    if (*tag == 1) {
        auto bias = read_param_entry(r);
        if (!bias) return std::unexpected(std::move(bias.error()));
        layer.bias = std::move(*bias);
    } else if (*tag != 0) {
        return std::unexpected(RecordReadError{RecordReadError::BadOptionTag{*tag, 0, 1}});
    }
    // stride, kernel_size, dilation (pairs), groups, padding.
    for (int i = 0; i < 8; ++i)
        read_constant_item(r);
    return layer;
}

RecordResult<RecordMetadata> read_record_metadata(RecordReader& r) {
    RecordMetadata m;
    // The order of this list is the order in which the texts are stored.
    for (std::string* field :
         {&m.float_type, &m.int_type, &m.writer_format, &m.writer_version, &m.precision}) {
        auto text = read_record_text(r);
        if (!text) return std::unexpected(std::move(text.error()));
        *field = std::move(*text);
    }
    return m;
}

// Reads the elements in their fixed order and fails once count is used up. With a count of 3, the
// first three parameters are read and the error "invalid length 3" comes before anchor_points_rb.
RecordResult<ModelRecordItem> read_record_item(RecordReader& r, std::uint64_t count) {
    ModelRecordItem item;
    std::uint64_t index = 0;
    // Before each element: the structure's element count must not be used up.
    auto take = [&]() -> std::optional<RecordReadError> {
        if (index == count)
            return RecordReadError::message("invalid length " + std::to_string(index) +
                                            ", expected struct ModelRecordItem with " +
                                            std::to_string(kModelRecordItemElements) + " elements");
        ++index;
        return std::nullopt;
    };
    const std::array constants{&item.stage3_scale, &item.stage4_scale, &item.anchor_points_lt,
                               &item.anchor_points_rb, &item.anchor_strides};
    static_assert(std::tuple_size_v<decltype(constants)> == kRecordConstantCount);
    for (ParamEntry* e : constants) {
        if (auto err = take()) return std::unexpected(std::move(*err));
        auto entry = read_param_entry(r);
        if (!entry) return std::unexpected(std::move(entry.error()));
        *e = std::move(*entry);
    }
    // A convolution per conv entry of the list; an upsampler carries nothing.
    for (const LastLayer& layer : kLastLayers) {
        if (auto err = take()) return std::unexpected(std::move(*err));
        // An upsampler counts as an element and takes one byte, but nothing is stored for it in
        // item.
        if (layer.kind == LastLayer::Kind::Upsample) {
            read_constant_item(r);
            continue;
        }
        auto conv = read_conv_layer_record(r);
        if (!conv) return std::unexpected(std::move(conv.error()));
        // Layer numbers start at 1, so convolution 1 goes to conv[0].
        item.conv[static_cast<std::size_t>(layer.number - 1)] = std::move(*conv);
    }
    for (std::uint64_t i = 0; i < kRecordTrailerCount; ++i) { // backend, device
        if (auto err = take()) return std::unexpected(std::move(*err));
        read_constant_item(r);
    }
    return item;
}

RecordResult<RecordEnvelope> read_record_envelope(RecordReader& r) {
    // The payload bytes are copied once the whole item is known to be there: the walk itself is
    // sequential, the copies are not.
    std::vector<RecordReader::PendingCopy> pending;
    // Gives the reader its former queue back on every return path. It is declared after pending
    // and so is destroyed first, which keeps the reader from being left with a pointer to a dead
    // vector.
    struct Queue {
        RecordReader& r;
        std::vector<RecordReader::PendingCopy>* outer;
        ~Queue() { r.defer_copies(outer); }
    } queue{r, r.deferred_copies()};
    r.defer_copies(&pending);
    auto metadata = read_record_metadata(r);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // The count is the constant and is not read from the input, so the length check in
    // read_record_item does not fail here.
    auto item = read_record_item(r, kModelRecordItemElements);
    if (!item) return std::unexpected(std::move(item.error()));
    // The large buffers are unset until this call, so it has to come before the envelope is
    // returned. After an earlier error the queued copies are dropped together with their buffers.
    run_pending_copies(pending);
    // The third element is empty; bytes after the item are not looked at.
    return RecordEnvelope{std::move(*metadata), std::move(*item)};
}

} // namespace vashtralen
