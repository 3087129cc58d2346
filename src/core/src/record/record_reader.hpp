// Readers of the parameter record's encoding. Each takes bytes from the front of a RecordReader
// and moves it forward, or fails with a RecordReadError; after a failure the reader is not used
// again.
#pragma once

#include "core/src/record/model_record_item.hpp"
#include "core/src/record/payload_convert.hpp"
#include "core/src/record/record_read_error.hpp"
#include "core/src/record/record_types.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vashtralen {

class RecordReader {
  public:
    RecordReader(const std::uint8_t* data, std::size_t size) : next_(data), left_(size) {}
    explicit RecordReader(std::span<const std::uint8_t> bytes)
        : RecordReader(bytes.data(), bytes.size()) {}

    std::size_t left() const noexcept { return left_; }
    const std::uint8_t* next() const noexcept { return next_; }

    std::uint8_t peek() const noexcept { return *next_; }
    void advance(std::size_t n) noexcept {
        next_ += n;
        left_ -= n;
    }

    // A payload copy not made yet: read_record_envelope queues the large ones and makes them all
    // at once, in several threads, when the whole item has been read.
    struct PendingCopy {
        std::byte* dst;
        const std::uint8_t* src;
        std::size_t size;
    };
    void defer_copies(std::vector<PendingCopy>* queue) noexcept { pending_ = queue; }
    std::vector<PendingCopy>* deferred_copies() const noexcept { return pending_; }

  private:
    const std::uint8_t* next_;
    std::size_t left_;
    std::vector<PendingCopy>* pending_ = nullptr;
};

// Makes the queued copies and empties the queue.
void run_pending_copies(std::vector<RecordReader::PendingCopy>& queue);

RecordResult<std::uint64_t> read_var_int(RecordReader& r);
RecordResult<std::uint32_t> read_var_int32(RecordReader& r);
RecordResult<std::unique_ptr<AlignedBuffer>> read_record_bytes(RecordReader& r);
RecordResult<std::string> read_record_text(RecordReader& r);
RecordResult<std::vector<std::uint64_t>> read_shape(RecordReader& r, std::uint64_t count);
RecordResult<QuantizationScheme> read_quantization_scheme(RecordReader& r);
// The tag, and for QuantizedFloat the scheme that follows it.
RecordResult<std::pair<ElementType, std::optional<QuantizationScheme>>>
read_element_type(RecordReader& r);
RecordResult<TensorPayload> read_tensor_payload(RecordReader& r);
// read_tensor_payload, with any error rewritten into a Message that carries the format hint,
// then convert_payload_to_float32.
RecordResult<TensorPayload> read_float32_payload(RecordReader& r);
RecordResult<ParamEntry> read_param_entry(RecordReader& r);
RecordResult<ConvLayerRecord> read_conv_layer_record(RecordReader& r);
// Takes one byte when one is left, whatever its value; never fails.
void read_constant_item(RecordReader& r);

// Validates UTF-8 strictly (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<RecordReadError::BadUtf8> check_utf8(std::span<const std::uint8_t> bytes);

RecordResult<RecordMetadata> read_record_metadata(RecordReader& r);
// count: the element count the item is read with; the record has 221.
RecordResult<ModelRecordItem> read_record_item(RecordReader& r,
                                               std::uint64_t count = kModelRecordItemElements);
RecordResult<RecordEnvelope> read_record_envelope(RecordReader& r);

} // namespace vashtralen
