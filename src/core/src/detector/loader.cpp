#include "core/src/detector/loader.hpp"

#include "core/src/model/decode_model_record.hpp"
#include "core/src/record/model_record_bytes.hpp"

namespace vashtralen {

template <class B>
Model<B> load_model(const Device<B>& device) {
    // The record is decoded from a private copy, never in place; the copy is released inside
    // the decoding once the record is converted.
    ModelRecord<B> record = decode_model_record<B>(copy_model_record_bytes(), device);
    Model<B> model = Model<B>::create(device);
    model.load_parameters(std::move(record));
    return model;
}

template Model<Cpu> load_model<Cpu>(const Device<Cpu>&);
template Model<Gpu> load_model<Gpu>(const Device<Gpu>&);

} // namespace vashtralen
