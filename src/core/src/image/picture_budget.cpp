/*
 * Threads find their budget through a thread-local chain of scopes, while one mutex per budget
 * guards its total and tickets.
 */
#include "core/src/image/picture_budget.hpp"

namespace vashtralen {

namespace {

thread_local PictureBudget::Scope* current_scope = nullptr;

} // namespace

std::uint64_t PictureBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

PictureBudget::Scope::Scope(PictureBudget& budget, std::uint64_t ticket)
    : budget_(budget), ticket_(ticket), outer_(current_scope) {
    {
        std::lock_guard lock(budget_.mutex_);
        budget_.tickets_.insert(ticket_);
    }
    current_scope = this;
}

PictureBudget::Scope::~Scope() {
    current_scope = outer_;
    std::lock_guard lock(budget_.mutex_);
    budget_.held_ -= held_;
    // By iterator, so one entry goes; erasing by value would drop equal tickets of other scopes.
    budget_.tickets_.erase(budget_.tickets_.find(ticket_));
    // All waiters must recheck, since the lowest ticket may have changed too.
    budget_.changed_.notify_all();
}

void PictureBudget::reserve(std::uint64_t bytes) {
    Scope* scope = current_scope;
    if (!scope || bytes == 0) return;
    PictureBudget& b = scope->budget_;
    std::unique_lock lock(b.mutex_);
    // With limit 100 and 80 held, 30 more waits unless this ticket is lowest; then held reaches
    // 110.
    b.changed_.wait(
        lock, [&] { return b.held_ + bytes <= b.limit_ || *b.tickets_.begin() == scope->ticket_; });
    b.held_ += bytes;
    scope->held_ += bytes;
}

} // namespace vashtralen
