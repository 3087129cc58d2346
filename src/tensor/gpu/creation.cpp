// Creation of tensors, read-back to the host, copies and transfers between devices.
#include "tensor/gpu/kernels.hpp"

#include <cstring>

namespace vashtralen::detail {

using namespace gpu;

namespace {

// Each creation takes a client of its own and holds the device's lock while it reserves memory
// and queues the upload.
GT upload(std::shared_ptr<const void> owner, const std::byte* data, Shape shape,
          const Device<Gpu>& device) {
    DeviceClient client(device);
    // The lock comes before the recorder and stays held until the function returns, so reserving
    // the buffer, queueing the upload and submitting form one step for other holders of this lock.
    auto lock = client.lock();
    Recorder r(client.state());
    const std::int64_t n = shape_numel(shape);
    auto buffer = r.output(n);
    // The owner goes along with the raw pointer because data points into memory that the owner
    // keeps alive. The size is in bytes, so 6 values make 24.
    queue_upload(r, buffer, std::move(owner), data, static_cast<std::size_t>(n) * sizeof(float));
    r.submit();
    return make_tensor(std::move(shape), std::move(buffer), 0, device);
}

} // namespace

GT Backend<Gpu>::from_vector(std::vector<float> values, Shape shape, const Device<Gpu>& device) {
    // The values move into a shared holder that can outlive this call. The data pointer is taken
    // after that move, and moving the shared pointer later leaves the vector where it is, so the
    // pointer stays valid.
    auto holder = std::make_shared<std::vector<float>>(std::move(values));
    const auto* data = reinterpret_cast<const std::byte*>(holder->data());
    return upload(std::move(holder), data, std::move(shape), device);
}

GT Backend<Gpu>::from_buffer(std::shared_ptr<const AlignedBuffer> buffer, std::size_t offset,
                             Shape shape, const Device<Gpu>& device) {
    // Here offset counts bytes, unlike a storage offset, which counts floats. The pointer must be
    // formed before buffer is moved from in the next statement.
    const std::byte* data = buffer->data() + offset;
    return upload(std::move(buffer), data, std::move(shape), device);
}

GT Backend<Gpu>::zeros(Shape shape, const Device<Gpu>& device) {
    DeviceClient client(device);
    auto lock = client.lock();
    Recorder r(client.state());
    const std::int64_t n = shape_numel(shape);
    auto buffer = r.output(n);
    // An empty shape still clears one float (4 bytes), since Vulkan's buffer fill does not accept
    // a size of zero. This relies on the output for n = 0 having room for one float.
    r.fill_zero(buffer, static_cast<VkDeviceSize>(std::max<std::int64_t>(n, 1)) * sizeof(float));
    r.submit();
    return make_tensor(std::move(shape), std::move(buffer), 0, device);
}

GT Backend<Gpu>::uniform(Shape shape, float bound, const Device<Gpu>& device) {
    // Drawn on the host: the same draws as on the CPU backend.
    std::vector<float> v(static_cast<std::size_t>(shape_numel(shape)));
    uniform_values(v.data(), shape_numel(shape), bound);
    // The shape may be moved only here, after both element counts have been taken from it.
    return from_vector(std::move(v), std::move(shape), device);
}

std::vector<float> Backend<Gpu>::to_vector(const GT& x) {
    const auto& s = *x.storage();
    const std::int64_t n = x.numel();
    std::vector<float> out(static_cast<std::size_t>(n));
    // An empty tensor returns before any lock, allocation or submission.
    if (n == 0) return out;
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
    {
        // Values still waiting for their upload are read where they are.
        std::lock_guard lock(s.buffer->upload_mutex);
        // This path needs no submission and no wait. The copy runs under the mutex, so another
        // holder cannot change the pending pointer halfway. The offset is scaled from floats to
        // bytes: 3 becomes 12.
        if (s.buffer->pending_data) {
            std::memcpy(out.data(), s.buffer->pending_data + s.offset * sizeof(float), bytes);
            return out;
        }
    }
    DeviceState& st = state_of(x);
    auto target = allocate_buffer(st, bytes, MemoryUse::Readback, false);
    std::uint64_t serial;
    {
        Recorder r(st);
        // The upload is recorded ahead of the copy, which would otherwise read a buffer that lacks
        // its values. The barrier follows the copy, so that the host sees what was written.
        r.upload(s.buffer);
        r.copy(s.buffer, static_cast<VkDeviceSize>(s.offset) * sizeof(float), target, 0, bytes);
        r.host_barrier();
        serial = r.submit();
    }
    // The mapped memory may be read only once this submission has finished.
    st.wait_for(serial);
    std::memcpy(out.data(), target->mapped, bytes);
    return out;
}

GT Backend<Gpu>::clone(const GT& x) {
    DeviceState& st = state_of(x);
    const auto& s = *x.storage();
    Recorder r(st);
    // The result gets a buffer of just x's element count and starts at offset 0, even when x
    // begins partway into a larger buffer. Unlike to_vector, nothing here waits for the serial of
    // the submission.
    auto out = new_output(r, x.shape());
    r.upload(s.buffer);
    r.copy(s.buffer, static_cast<VkDeviceSize>(s.offset) * sizeof(float), out, 0,
           static_cast<VkDeviceSize>(x.numel()) * sizeof(float));
    r.submit();
    return make_tensor(x.shape(), std::move(out), 0, x.device());
}

GT Backend<Gpu>::to_device(const GT& x, const Device<Gpu>& device) {
    DeviceState& target = device_state(device);
    // The addresses of the states are compared, not the device values. On a match the new tensor
    // shares x's storage and no values are copied; otherwise they travel through host memory,
    // which waits for the source device unless they are still pending there.
    if (&target == &state_of(x)) // another value for the same compute state
        return GT(x.shape(), x.storage(), device);
    return from_vector(to_vector(x), x.shape(), device);
}

} // namespace vashtralen::detail
