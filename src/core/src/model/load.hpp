// Loading a converted parameter record into the network: one load per field, in field order.
#pragma once

#include "core/src/model/last.hpp"
#include "core/src/model/model_record.hpp"
#include "tensor/parameter.hpp"

namespace vashtralen {

// A new parameter with the record parameter's id and the record's values, and no deferred
// initialiser: on the processor its own copy of them, on a graphics adapter the record's tensor
// itself, moved to the network parameter's device when it lies on another one. A record
// parameter that is still deferred is initialised first. Both inputs are used up: the record's
// parameter goes first, then the network parameter with its initialiser, which never runs.
// Shapes are not compared.
template <class B>
Parameter<B> load_parameters(Parameter<B> network, Parameter<B> record);

// The layer with the record's weight, and a bias only when both sides have one (the other side's
// bias is released unused); the layer's settings stay as the network built them.
template <class B>
ConvLayer<B> load_parameters(ConvLayer<B> network, ConvLayerParams<B> record);

} // namespace vashtralen
