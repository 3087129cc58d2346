// Conversion of the decoded parameter record into tensors on one device: identifiers parsed,
// payloads brought to f32 and adopted without a copy, ranks tested. Every failure is a panic.
#pragma once

#include "core/src/model/convert_id.hpp"
#include "core/src/model/model_record.hpp"
#include "core/src/record/model_record_item.hpp"
#include "tensor/parameter.hpp"

#include <string_view>

namespace vashtralen {

// One stored entry as a parameter of rank Rank on the device.
template <class B, int Rank>
Parameter<B> convert_param_entry(ParamEntry entry, const Device<B>& device);

template <class B>
ConvLayerParams<B> convert_conv_layer_record(ConvLayerRecord record, const Device<B>& device);

template <class B>
ModelRecord<B> convert_record_item(ModelRecordItem item, const Device<B>& device);

// The report of a failed creation-rank test ("From Data"), four lines.
std::string rank_error_report(int rank, const std::vector<std::uint64_t>& shape);

} // namespace vashtralen
