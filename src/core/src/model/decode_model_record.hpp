// The record-loading step: a private copy of the record's bytes becomes a ModelRecord on one
// device. Every failure is a panic; no error value reaches the caller.
#pragma once

#include "base/panic.hpp"
#include "core/src/model/convert.hpp"
#include "core/src/record/model_record_bytes.hpp"
#include "core/src/record/record_reader.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace vashtralen {

template <class B>
ModelRecord<B> decode_model_record(RecordBytes bytes, const Device<B>& device) {
    RecordReader reader(bytes.data(), bytes.size());
    auto envelope = read_record_envelope(reader);
    if (!envelope)
        panic("called `Result::unwrap()` on an `Err` value: " + envelope.error().describe());
    ModelRecord<B> record = convert_record_item<B>(std::move(envelope->item), device);
    // The metadata goes first, then the bytes (also when the conversion panics: the locals
    // unwind in that order).
    envelope->metadata = RecordMetadata{};
    RecordBytes().swap(bytes);
    return record;
}

} // namespace vashtralen
